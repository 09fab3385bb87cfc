#include <AudioFile/Control.h>
#include <dirent.h>

#include <cstring>
#include <fstream>

#include "file_test_support.h"
#include "media_pipeline/audio_file_source.h"

using namespace norva_meetings;
using files_test::CollectingSink;
using files_test::FinishRecorder;
using files_test::LogCapture;

namespace {

// 24-bit stereo at 16 kHz whose frame i holds the values 2i and 2i + 1, so every delivered byte
// says where in the file it came from.
std::string indexedWav24(const std::filesystem::path& dir, int64_t frames) {
  std::vector<uint8_t> data;
  for (int64_t i = 0; i < frames * 2; ++i) {
    for (int b = 0; b < 3; ++b) data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(i) >> (8 * b)));
  }
  const auto path = dir / "indexed24.wav";
  files_test::writeWav(path, 16000, 2, 24, false, data);
  return path.string();
}

// The first sample index that `bytes` holds, checking that the rest follow on one by one.
int64_t firstIndex(const std::vector<uint8_t>& bytes) {
  auto at = [&](size_t sample) {
    return static_cast<int64_t>(bytes[3 * sample] | bytes[3 * sample + 1] << 8 | bytes[3 * sample + 2] << 16);
  };
  const int64_t first = at(0);
  for (size_t s = 1; s < bytes.size() / 3; ++s) {
    if (at(s) != first + static_cast<int64_t>(s)) {
      ADD_FAILURE() << "sample " << s << " holds " << at(s);
      break;
    }
  }
  return first;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class AudioFileSourceTest : public files_test::FileElementsTest {
 protected:
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  FinishRecorder finishes;
};

// A seek and a duration turn into whole frames: delivery starts and ends exactly there, in
// packets of whole frames (4092 bytes: 4096 is not a multiple of 6).
TEST_F(AudioFileSourceTest, SeekAndDurationOnTwentyFourBitStereo) {
  const std::string path = indexedWav24(dir.path(), 16000);
  struct Case {
    int64_t seekMicros, durationMicros;
    int64_t firstFrame, frames;
  };
  const Case cases[] = {
      {12345, 250000, 197, 4000},    // 197.52 frames -> 197; 4000 frames
      {0, 0, 0, 16000},              // no duration: to the end
      {0, -5, 0, 16000},             // a duration below 1 is none
      {1, 1, 0, 16000},              // 1 us is 0 frames at 16 kHz: no seek, no budget
      {990000, 500000, 15840, 160},  // the budget runs past the end: the end wins
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<CollectingSink>();
    AudioFileSource source(path, recorder, globals, 3);
    const auto d = source.config();
    EXPECT_EQ(d.mediaType, MediaType::wav);
    EXPECT_EQ(d.audioDesc.sampleRate, 16000);
    EXPECT_EQ(d.audioDesc.channels, 2);
    EXPECT_EQ(d.audioDesc.bitsPerSample, 24);
    EXPECT_EQ(d.audioDesc.sampleFormat, 1);
    EXPECT_EQ(source.getDataDurationMicros(), 1000000u);
    source.seekToTimestamp(c.seekMicros);
    source.setDurationToRead(c.durationMicros);
    EXPECT_EQ(files_test::runSource(source), std::vector<int>{0}) << c.seekMicros;
    const auto bytes = recorder->bytes();
    ASSERT_EQ(bytes.size(), static_cast<size_t>(c.frames) * 6) << c.seekMicros;
    EXPECT_EQ(firstIndex(bytes), c.firstFrame * 2) << c.seekMicros;
    for (const auto& p : recorder->packets()) {
      EXPECT_EQ(p.streamId, 3);
      EXPECT_EQ(p.timestamp, 0);
      EXPECT_EQ(p.size % 6, 0u);
      EXPECT_LE(p.size, 4092u);
    }
  }
}

TEST_F(AudioFileSourceTest, SeekPastTheEndDeliversNothingAndSucceeds) {
  AudioFileSource source(files_test::constantWav(dir.path(), "a.wav", 16000, 1, 1600, 5), sink, globals, 0);
  source.config();
  source.seekToTimestamp(100000);  // exactly the end
  EXPECT_EQ(files_test::runSource(source), std::vector<int>{0});
  EXPECT_EQ(sink->totalBytes(), 0u);
}

// Files the source cannot take: the status it reports first, then the exception's text.
TEST_F(AudioFileSourceTest, FilesItRefuses) {
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path(name);
  };
  std::vector<uint8_t> adpcm = {'R', 'I', 'F', 'F', 0,    0,   0,   0,   'W',  'A',  'V', 'E', 'f', 'm', 't', ' ',
                                16,  0,   0,   0,   0x11, 0,   1,   0,   0x40, 0x1F, 0,   0,   0,   0,   0,   0,
                                0,   1,   4,   0,   'd',  'a', 't', 'a', 4,    0,    0,   0,   1,   2,   3,   4};
  std::vector<uint8_t> eightBit = adpcm;
  eightBit[20] = 1;  // integer PCM
  eightBit[34] = 8;  // 8 bits
  std::vector<uint8_t> cut(adpcm.begin(), adpcm.begin() + 30);
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {path("missing.wav"), 2, "Failed to open audio file URL OSStatus failed: 0xffffffd5, -43"},
      {put("adpcm.wav", adpcm), 8, "Audio file is not in WAV format"},
      {put("eight.wav", eightBit), 8, "Audio file holds unsigned 8-bit samples, which are not supported"},
      {put("cut.wav", cut), 2, "Failed to open audio file URL OSStatus failed: 0x6474613f, 1685348671"},
  };
  const int descriptors = openDescriptors();
  for (const Case& c : cases) {
    AudioFileSource source(c.path, sink, globals, 0);
    FinishRecorder recorder;
    source.setFilterFinishStatusCallback(recorder.callback());
    try {
      source.config();
      ADD_FAILURE() << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(recorder.statuses(), std::vector<int>{c.status}) << c.path;
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

// A file cut inside its data would pass for a shorter recording: refused (2) with the frames its
// header declares and those it holds. A header that declares no length (0xFFFFFFFF, as streaming
// writers leave it, or 0, as a writer leaves it until it finishes) promises nothing: the file plays
// what it holds, in whole frames.
TEST_F(AudioFileSourceTest, CutDataIsRefusedWhereTheHeaderDeclaresMore) {
  const std::string cut = files_test::constantWav(dir.path(), "cut.wav", 16000, 2, 1000, 9);
  std::filesystem::resize_file(cut, 44 + 2001);  // 500 frames and a quarter
  FinishRecorder recorder;
  AudioFileSource refused(cut, sink, globals, 0);
  refused.setFilterFinishStatusCallback(recorder.callback());
  try {
    refused.config();
    ADD_FAILURE() << "a cut file was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Audio file is cut short: its header declares 1000 frames, it holds 500");
  }
  EXPECT_EQ(recorder.statuses(), std::vector<int>{2});

  for (const uint32_t noLength : {0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(noLength);
    const std::string streamed = files_test::constantWav(dir.path(), "streamed.wav", 16000, 2, 1000, 9);
    std::filesystem::resize_file(streamed, 44 + 2001);
    {
      std::fstream header(streamed, std::ios::binary | std::ios::in | std::ios::out);
      header.seekp(40);
      header.write(reinterpret_cast<const char*>(&noLength), 4);
    }
    auto played = std::make_shared<CollectingSink>();
    AudioFileSource source(streamed, played, globals, 0);
    source.config();
    EXPECT_EQ(source.getDataDurationMicros(), 31250u);
    EXPECT_EQ(files_test::runSource(source), std::vector<int>{0});
    EXPECT_EQ(played->totalBytes(), 2000u);
  }
}

TEST_F(AudioFileSourceTest, FloatFilesAreDescribedAsFloat) {
  std::vector<uint8_t> data(400);
  files_test::writeWav(dir.path() / "f.wav", 48000, 1, 32, true, data);
  AudioFileSource source(path("f.wav"), sink, globals, 0);
  const auto d = source.config();
  EXPECT_EQ(d.audioDesc.sampleFormat, 0);
  EXPECT_EQ(d.audioDesc.bitsPerSample, 32);
}

// A read that fails part way: what came before stays delivered, the source reports 2 and logs.
TEST_F(AudioFileSourceTest, ReadFailureMidFile) {
  LogCapture logs;
  AudioFileSource source(files_test::constantWav(dir.path(), "a.wav", 16000, 1, 16000, 3), sink, globals, 0);
  source.config();
  audiofile_sim::failReadsFrom(10000, kAudioFileUnspecifiedError);
  const auto statuses = files_test::runSource(source);
  audiofile_sim::clearFailures();
  EXPECT_EQ(statuses, std::vector<int>{2});
  EXPECT_EQ(sink->totalBytes(), 8192u);  // two whole blocks before byte 10000
  EXPECT_TRUE(logs.contains(el::Level::Error, "Failed to read audio file bytes OSStatus failed: 0x7768743f"));
}

// A failing sink ends the run with the status of its error.
TEST_F(AudioFileSourceTest, SinkFailuresBecomeStatuses) {
  const std::string p = files_test::constantWav(dir.path(), "a.wav", 16000, 1, 16000, 3);
  for (const auto& failure : files_test::sinkFailures()) {
    auto failing = std::make_shared<CollectingSink>();
    failing->onPush([&](int) { failure.thrower(); });
    AudioFileSource source(p, failing, globals, 0);
    source.config();
    EXPECT_EQ(files_test::runSource(source), std::vector<int>{failure.status});
  }
}

// stop during a run returns after the block being pushed; the run still ends with 0.
TEST_F(AudioFileSourceTest, StopDuringARun) {
  AudioFileSource source(files_test::constantWav(dir.path(), "a.wav", 16000, 1, 160000, 3), sink, globals, 0);
  source.config();
  source.setFilterFinishStatusCallback(finishes.callback());
  sink->closeGate();
  source.start();
  sink->waitUntilHeld();
  source.stopNoThread();  // what stop does before it joins, without a race against the open gate
  sink->open();
  source.stop();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{0});
  EXPECT_EQ(sink->packets().size(), 1u);
  EXPECT_EQ(sink->totalBytes(), 4096u);
}

// A source that was configured but never run gives its file back when it goes.
TEST_F(AudioFileSourceTest, ClosesItsFileWhenNeverRun) {
  const std::string p = files_test::constantWav(dir.path(), "a.wav", 16000, 1, 100, 3);
  const int before = openDescriptors();
  {
    AudioFileSource source(p, sink, globals, 0);
    source.config();
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(AudioFileSourceTest, CallsBeforeConfig) {
  AudioFileSource source(path("a.wav"), sink, globals, 0);
  for (auto call : {std::function<void()>([&] { source.seekToTimestamp(1); }),
                    std::function<void()>([&] { source.setDurationToRead(1); })}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Audio file is not open.");
    }
  }
}

}  // namespace
