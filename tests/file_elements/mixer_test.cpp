/*
 * Tests the mixing path. This covers PcmMixer's sample arithmetic and format checks, AudioBuffer's
 * discard, AudioMixerTransform fed by producer threads into a CollectingSink, and
 * ParallelExtAudioFileSourceAggregator running several file sources into one sink. Producers push
 * packets per stream and end each stream with a zero-size packet. The mixer forwards one mixed
 * stream, and FinishRecorder collects any statuses, which these tests expect only on failure or at
 * the aggregator's end. CollectingSink hooks make the sink throw or block, to force failure and
 * ordering cases.
 */
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "file_test_support.h"
#include "media_pipeline/audio_buffer.h"
#include "media_pipeline/audio_mixer_transform.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/parallel_ext_audio_file_source_aggregator.h"
#include "media_pipeline/pcm_mixer.h"

using namespace norva_meetings;
using files_test::CollectingSink;
using files_test::FinishRecorder;
using files_test::LogCapture;

namespace {

// 44.1 kHz, two channels, 16 bits: 4 bytes per frame, so half a second is 88200 bytes.
const AudioDescription kStereo44{44100, 2, 16, 1, 0, 0};

// Runs a mono 16-bit signed PcmMixer over `bytes` bytes of each input. The output starts filled
// with 0x5A5A so that samples the mixer doesn't write stay visible; with no inputs, it has four
// samples.
std::vector<int16_t> mix(std::vector<std::vector<int16_t>> inputs, std::vector<float> gains, size_t bytes) {
  PcmMixer mixer(1, 16, true, std::move(gains));
  std::vector<char*> pointers;
  for (auto& in : inputs) pointers.push_back(reinterpret_cast<char*>(in.data()));
  std::vector<int16_t> out(inputs.empty() ? 4 : inputs[0].size(), 0x5A5A);
  mixer.mixSamples(pointers, static_cast<unsigned>(bytes), reinterpret_cast<char*>(out.data()));
  return out;
}

TEST(PcmMixer, SumsTruncatedTermsAndSaturates) {
  // 30000+10000 clamps to 32767 and the negative sum to -32768. A gain of 0.5 on ±3 gives ±1.5,
  // truncated toward zero to ±1.
  EXPECT_EQ(mix({{30000, -30000}, {10000, -10000}}, {1.0f, 1.0f}, 4), (std::vector<int16_t>{32767, -32768}));
  EXPECT_EQ(mix({{3, -3}}, {0.5f}, 4), (std::vector<int16_t>{1, -1}));
  // With no inputs, all eight bytes are written as zero.
  EXPECT_EQ(mix({}, {}, 8), (std::vector<int16_t>{0, 0, 0, 0}));
  // Five bytes: two samples mixed, the fifth byte left as it was.
  const auto partial = mix({{1, 2, 3}}, {1.0f}, 5);
  EXPECT_EQ(partial[0], 1);
  EXPECT_EQ(partial[1], 2);
  EXPECT_EQ(partial[2], 0x5A5A);
}

TEST(PcmMixer, RefusesFormatsItCannotMix) {
  struct Case {
    uint16_t channels;
    uint8_t bits;
    bool isSigned;
    const char* message;
  };
  const Case cases[] = {
      {6, 16, true, "PcmMixer: unsupported number of channels: 6"},
      {2, 24, true, "PcmMixer: unsupported sample size: 24"},
      {0, 8, true, "PcmMixer: unsupported number of channels: 0"},
      {1, 16, false, "PcmMixer: unsupported sample type: unsigned"},
  };
  for (const Case& c : cases) {
    try {
      PcmMixer mixer(c.channels, c.bits, c.isSigned, {1.0f});
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AudioBuffer, DiscardMovesTheRestToTheFront) {
  norva_meetings::AudioBuffer buffer(1000);
  std::vector<char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  char* raw = buffer.getRawBuffer();
  buffer.append(data.data(), 100);
  // Discarding 40 of 100 bytes moves the other 60 to the front of the same storage, so the raw
  // pointer is unchanged and the write capacity is 1000 - 60 = 940.
  buffer.discardData(40);
  EXPECT_EQ(buffer.getRawBuffer(), raw);
  EXPECT_EQ(buffer.getBytesInBuffer(), 60u);
  EXPECT_EQ(buffer.getAvailableBufferWriteCapacity(), 940u);
  EXPECT_EQ(raw[0], 40);
  EXPECT_EQ(raw[59], 99);
}

// The packet points into samples without owning them, so the vector must live while the packet is
// in use. count is clamped to what follows from: 88200 samples in steps of 2205 give 40 full
// packets, and the default takes the rest.
std::shared_ptr<MediaPacketSample> packetOf(std::vector<int16_t>& samples, size_t from = 0, size_t count = SIZE_MAX) {
  auto p = std::make_shared<MediaPacketSample>();
  count = std::min(count, samples.size() - from);
  p->data = reinterpret_cast<uint8_t*>(samples.data() + from);
  p->size = count * 2;
  return p;
}

// A zero-size packet ends its stream.
std::shared_ptr<MediaPacketSample> endOfStream() { return std::make_shared<MediaPacketSample>(); }

class MixerTest : public files_test::FileElementsTest {
 protected:
  // Pushes `samples` in packets of `packetSamples` and then the end of the stream.
  static void produce(AudioMixerTransform& mixer, int stream, std::vector<int16_t> samples, size_t packetSamples) {
    for (size_t at = 0; at < samples.size(); at += packetSamples)
      mixer.push(stream, packetOf(samples, at, packetSamples));
    mixer.push(stream, endOfStream());
  }
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  FinishRecorder finishes;
};

// Two producers of unequal length: while both run, their saturated sum; after the shorter one
// ends, the longer alone at full level. Timestamps follow the mixed output.
TEST_F(MixerTest, MixesStreamsOfUnequalLength) {
  AudioMixerTransform mixer(sink, {0, 1}, kStereo44, globals);
  mixer.setFilterFinishStatusCallback(finishes.callback());
  mixer.start();
  // Stream 0 has 88200 samples, 44100 stereo frames or one second; stream 1 has half a second. So
  // for the first 44100 samples, 30000+10000 clamps to 32767, and after that, stream 0 plays alone
  // at 30000.
  std::thread a(produce, std::ref(mixer), 0, std::vector<int16_t>(88200, 30000), 2205);  // 1 s
  std::thread b(produce, std::ref(mixer), 1, std::vector<int16_t>(44100, 10000), 882);   // 0.5 s
  a.join();
  b.join();
  mixer.stop();
  EXPECT_TRUE(finishes.statuses().empty());  // a normal end is not reported
  const auto out = files_test::toSamples16(sink->bytes());
  ASSERT_EQ(out.size(), 88200u);
  for (size_t i = 0; i < 44100; i += 1001) EXPECT_EQ(out[i], 32767) << i;
  for (size_t i = 44100; i < 88200; i += 1001) EXPECT_EQ(out[i], 30000) << i;
  // Timestamps are in 100 ns units: a packet's bytes / 4 frames times 10^7 / 44100. A 2205-frame
  // packet adds 500000, and each step truncates separately.
  int64_t expected = 0;
  for (const auto& p : sink->packets()) {
    EXPECT_EQ(p.timestamp, expected);
    expected += static_cast<int64_t>(p.size / 4) * 10000000 / 44100;
  }
}

TEST_F(MixerTest, PacketChecks) {
  AudioMixerTransform mixer(sink, {0, 1}, kStereo44, globals);
  // 44101 samples hold 88202 bytes, so a claimed 88201 stays inside the vector while being one
  // byte over half a second of this format.
  std::vector<int16_t> big(88200 / 2 + 1);
  auto packet = packetOf(big);
  packet->size = 88201;
  struct Case {
    int stream;
    std::shared_ptr<MediaPacketSample> packet;
    const char* message;
  };
  const Case cases[] = {
      {0, packet, "Too big buffer received in audio mixer"},
      {7, packetOf(big, 0, 10), "push received in AudioMixerTransform for an unknown or ended stream: 7"},
  };
  for (const Case& c : cases) {
    try {
      mixer.push(c.stream, c.packet);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  for (const auto& [format, message] : std::vector<std::pair<AudioDescription, std::string>>{
           {{44100, 3, 16, 1, 0, 0}, "PcmMixer: unsupported number of channels: 3"},
           {{44100, 65538, 16, 1, 0, 0}, "PcmMixer: unsupported number of channels: 65535"},
           {{50, 1, 16, 1, 0, 0}, "AudioMixerTransform: unsupported sample rate: 50"}}) {
    try {
      AudioMixerTransform m(sink, {0}, format, globals);
      ADD_FAILURE() << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  try {
    // An empty stream list is refused with invalid_argument rather than runtime_error.
    AudioMixerTransform m(sink, {}, kStereo44, globals);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AudioMixerTransform: At least one input stream is required.");
  }
}

// After the last stream ends the mixing thread stops by itself; later data is refused.
TEST_F(MixerTest, EndsAfterTheLastStream) {
  AudioMixerTransform mixer(sink, {0}, kStereo44, globals);
  mixer.start();
  std::vector<int16_t> samples(100, 5);
  mixer.push(0, packetOf(samples));
  mixer.push(0, endOfStream());
  mixer.stop();  // returns once the thread has mixed the 200 bytes and stopped
  // 100 samples of 2 bytes each.
  EXPECT_EQ(sink->totalBytes(), 200u);
  try {
    mixer.push(0, packetOf(samples));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "push received in AudioMixerTransform while it's stopped");
  }
}

// A sink that fails ends the mixing thread with the failure's status; producers waiting for room
// are let go, and what they push afterwards is refused.
TEST_F(MixerTest, AFailingSinkEndsTheMixWithItsStatus) {
  struct Case {
    std::function<void()> thrower;
    int status;
  };
  const Case cases[] = {
      {[] { throw FileWriteDiskFullError("/out.m4a", "Failed to write to M4A file"); }, 512},
      {[] { throw std::runtime_error("encoder gone"); }, 2},
  };
  for (const Case& c : cases) {
    auto failing = std::make_shared<CollectingSink>();
    // The sink throws at its first data packet. The hook captures c by reference, which lives for
    // this iteration.
    failing->onPush([&](int) { c.thrower(); });
    AudioMixerTransform mixer(failing, {0, 1}, kStereo44, globals);
    FinishRecorder done;
    mixer.setFilterFinishStatusCallback(done.callback());
    mixer.start();
    std::atomic<int> refused{0};
    // Each producer pushes up to 200 packets of 2205 samples and stops at its first refused push,
    // so the two together count exactly 2 refusals.
    auto producer = [&](int stream) {
      std::vector<int16_t> samples(2205, 1);
      try {
        for (int i = 0; i < 200; ++i) mixer.push(stream, packetOf(samples));
      } catch (const std::runtime_error&) {
        ++refused;
      }
    };
    std::thread a(producer, 0);
    std::thread b(producer, 1);
    a.join();
    b.join();
    mixer.stop();
    // Exactly one status, the failure's, with no normal-end report.
    EXPECT_EQ(done.statuses(), std::vector<int>{c.status});
    EXPECT_EQ(refused.load(), 2);
  }
}

// A pipeline whose start failed after the mixer started stops it without waiting for streams
// that will never end; a mixer nobody stopped is joined by its destructor.
TEST_F(MixerTest, StopAfterAFailedStart) {
  LogCapture logs;
  {
    AudioMixerTransform mixer(sink, {0, 1}, kStereo44, globals);
    mixer.start();
    std::vector<int16_t> samples(100, 5);
    // Stream 1 never sends an end packet, so stop must not wait for it and logs the warning
    // instead.
    mixer.push(0, packetOf(samples));
    EXPECT_NO_THROW(mixer.stop());
  }
  EXPECT_TRUE(logs.contains(el::Level::Warning, "Stopping AudioMixerTransform before every stream has reached EOS"));
  {
    // Never stopped: leaving the block runs the destructor, which must end the mixing thread.
    AudioMixerTransform mixer(sink, {0}, kStereo44, globals);
    mixer.start();
  }  // no stop: the destructor ends the thread
}

// Parallel sources: each source's end becomes its stream's end-of-stream packet; the pipeline
// hears 0 once, after the last.
TEST_F(MixerTest, ParallelSourcesFinishOnceAfterTheLast) {
  LogCapture logs;
  ParallelExtAudioFileSourceAggregator aggregator(sink, globals);
  const MediaTypeDescription mono{MediaType::pcm, {16000, 1, 16, 1, 0, 0}};
  for (int k = 0; k < 3; ++k) {
    const char name[] = {'p', static_cast<char>('0' + k), '.', 'w', 'a', 'v', '\0'};
    // Stream k's file has 5000·(k+1) mono 16-bit frames, giving 10000, 20000 and 30000 bytes.
    aggregator.addSource(k)->config(files_test::constantWav(dir.path(), name, 16000, 1, 5000 * (k + 1), 1), mono);
  }
  aggregator.setFilterFinishStatusCallback(finishes.callback());
  aggregator.start();
  ASSERT_TRUE(finishes.waitFor(1));
  aggregator.stop();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{0});
  std::map<int, uint64_t> bytes;
  std::set<int> ended;
  // Each stream must get exactly one end packet and no data after it, and its byte total must
  // match its file.
  for (const auto& p : sink->packets()) {
    if (p.size == 0) {
      EXPECT_TRUE(ended.insert(p.streamId).second);
    } else {
      EXPECT_EQ(ended.count(p.streamId), 0u) << "data after the end of stream " << p.streamId;
      bytes[p.streamId] += p.size;
    }
  }
  EXPECT_EQ(ended, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(bytes, (std::map<int, uint64_t>{{0, 10000}, {1, 20000}, {2, 30000}}));
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(logs.contains(
        el::Level::Info, "Source with stream ID " + std::to_string(k) + " completed. Sending end-of-stream packet."));
  }
}

// A failing source ends its stream and reports its status at once; the others run on until stop.
TEST_F(MixerTest, AFailingParallelSourceReportsAtOnce) {
  ParallelExtAudioFileSourceAggregator aggregator(sink, globals);
  const MediaTypeDescription mono{MediaType::pcm, {16000, 1, 16, 1, 0, 0}};
  for (int k = 0; k < 2; ++k) {
    const char name[] = {'p', static_cast<char>('0' + k), '.', 'w', 'a', 'v', '\0'};
    // 160000 frames, ten seconds each, so stream 0 can't run out before the failure.
    aggregator.addSource(k)->config(files_test::constantWav(dir.path(), name, 16000, 1, 160000, 1), mono);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Stream 1 throws at its first data packet. Stream 0 blocks in the hook on the shared future, so
  // it can't finish before the failure's status 2 is recorded.
  sink->onPush([&](int stream) {
    if (stream == 1) throw std::runtime_error("the mixer refused stream 1");
    released.wait();  // stream 0 waits after its first packet until the failure has been seen
  });
  aggregator.setFilterFinishStatusCallback(finishes.callback());
  aggregator.start();
  EXPECT_TRUE(finishes.waitFor(1));
  EXPECT_EQ(finishes.statuses(), std::vector<int>{2});
  release.set_value();
  aggregator.stop();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{2});  // no 0 follows: one source failed
  int ends1 = 0;
  // The packet whose hook threw is not recorded, but the zero-size end packet skips the hook, so
  // stream 1 shows exactly one end.
  for (const auto& p : sink->packets()) ends1 += p.streamId == 1 && p.size == 0;
  EXPECT_EQ(ends1, 1);
}

}  // namespace
