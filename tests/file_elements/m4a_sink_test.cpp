/*
 * Drives M4AFileSink alone and behind ExtAudioFileSource in a pipeline, then inspects the output
 * with ffprobe and ffmpeg. The tests cover the codec, rate, channels and duration after a round
 * trip; that samples are encoded as 16-bit integers; that stop finalises once; and the errors that
 * start and stop throw. probe and field turn ffprobe's key=value output into numbers for the
 * checks. The disk-full case returns early where a small disk can't be set up.
 */
#include <cmath>

#include "../support/disk_full.h"
#include "file_test_support.h"
#include "media_pipeline/ext_audio_file_source.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/m4a_file_sink.h"

using namespace norva_meetings;
using files_test::LogCapture;

namespace {

class M4ASinkTest : public files_test::FileElementsTest {
 protected:
  // Shared with the pipeline: runPipeline waits on cv under this mutex until the pipeline reports
  // finished.
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// Prints one key=value line per requested stream and format entry, with no section wrappers, for
// field to search.
std::string probe(const std::string& path) {
  return files_test::run(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels:"
      "format=duration -of default=noprint_wrappers=1 '" +
      path + "'");
}

// Returns -1 when the key is absent, which matches no rate, channel count or duration checked.
// std::stod reads the number after '=' and stops at the newline.
double field(const std::string& probe, const std::string& name) {
  const auto at = probe.find(name + "=");
  return at == std::string::npos ? -1 : std::stod(probe.substr(at + name.size() + 1));
}

// WAV in, M4A out through the container source, for 44.1 kHz stereo and 16 kHz mono; an existing
// file at the path is replaced.
TEST_F(M4ASinkTest, RoundTripsThroughFfprobe) {
  struct Case {
    int rate, channels;
  };
  for (const Case& c : {Case{44100, 2}, Case{16000, 1}}) {
    // Two seconds plus 77 frames, so at 44100 Hz, the expected duration is 2 + 77/44100, about
    // 2.00175 s, within 0.03 s.
    const std::string in = files_test::constantWav(dir.path(), "in.wav", c.rate, c.channels, c.rate * 2 + 77, 3000);
    const std::string out = path("out.m4a");
    // Text that isn't audio already sits at the output path, so a passing probe shows the sink
    // replaced it.
    std::ofstream(out) << "an older file";
    const MediaTypeDescription pcm{MediaType::pcm, {c.rate, c.channels, 16, 1, 0, 0}};
    auto sink = std::make_shared<M4AFileSink>(out);
    sink->setInputMediaType(pcm);
    auto source = std::make_shared<ExtAudioFileSource>(sink, globals);
    source->config(in, pcm);
    MediaPipeline pipeline(cv, mutex);
    pipeline.addFilter(source);
    pipeline.addFilter(sink);
    EXPECT_EQ(files_test::runPipeline(pipeline, cv, mutex), 0);
    const std::string p = probe(out);
    EXPECT_NE(p.find("codec_name=aac"), std::string::npos) << p;
    EXPECT_NE(p.find("profile=LC"), std::string::npos) << p;
    EXPECT_EQ(field(p, "sample_rate"), c.rate) << p;
    EXPECT_EQ(field(p, "channels"), c.channels) << p;
    EXPECT_NEAR(field(p, "duration"), 2.0 + 77.0 / c.rate, 0.03) << p;
  }
}

// A float description still declares signed integers of its size; stop twice or without start
// does nothing more.
TEST_F(M4ASinkTest, DeclaresIntegersAndStopsOnce) {
  LogCapture logs;
  const std::string out = path("f.m4a");
  {
    M4AFileSink sink(out);
    // Only the fourth field is 0, unlike the other descriptions here; the decoded level checked
    // below shows the samples were still read as 16-bit integers.
    sink.setInputMediaType({MediaType::pcm, {16000, 1, 16, 0, 0, 0}});
    sink.start();
    // One second of a 500 Hz tone at amplitude 16000, sampled at 16 kHz.
    std::vector<int16_t> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 500 * i / 16000.0));
    auto packet = std::make_shared<MediaPacketSample>();
    packet->data = reinterpret_cast<uint8_t*>(samples.data());
    packet->size = samples.size() * 2;
    sink.push(0, packet);
    sink.push(0, std::make_shared<MediaPacketSample>());  // an end-of-stream packet is ignored
    sink.stop();
    // The second stop must not finalise again: the log check below expects exactly one 'finalized'
    // line.
    sink.stop();
  }
  // Stopped without start: the checks below expect no log line and no file.
  M4AFileSink never(path("never.m4a"));
  never.stop();
  EXPECT_EQ(logs.count(el::Level::Info, "M4AFileSink finalized: "), 1u);
  EXPECT_FALSE(std::filesystem::exists(path("never.m4a")));
  // Decoded back, the tone has its level: the samples were taken as 16-bit integers.
  const std::string wav = path("back.wav");
  files_test::run("ffmpeg -v error -nostdin -y -i '" + out + "' -c:a pcm_s16le '" + wav + "'");
  const auto back = files_test::readWav16(wav);
  ASSERT_GT(back.size(), 12000u);
  double sum = 0;
  // Samples 2000 to 12000 leave out both ends of the decoded second. A sine's RMS is its amplitude
  // over √2, about 11314, checked within 500.
  for (size_t i = 2000; i < 12000; ++i) sum += static_cast<double>(back[i]) * back[i];
  EXPECT_NEAR(std::sqrt(sum / 10000), 16000 / std::sqrt(2), 500);
}

TEST_F(M4ASinkTest, StartFailures) {
  M4AFileSink sink(path("missing-folder/out.m4a"));
  sink.setInputMediaType({MediaType::pcm, {16000, 1, 16, 1, 0, 0}});
  try {
    sink.start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create M4A output file OSStatus failed: 0xffffffd5, -43");
  }
  // 8-bit samples: start is expected to fail at setting the client format rather than at creating
  // the file.
  M4AFileSink badClient(path("out.m4a"));
  badClient.setInputMediaType({MediaType::pcm, {16000, 1, 8, 1, 0, 0}});
  try {
    badClient.start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to set client format on M4A sink OSStatus failed: 0xfffefbfa, -66566");
  }
}

// The index cannot be written (the disk is full by then): stop says so instead of reporting a
// finished file.
TEST_F(M4ASinkTest, AFailedFinalisationIsAnError) {
  // A 4096-byte disk; the test returns early, passing, when SmallDisk can't provide one.
  test_support::SmallDisk disk(4096);
  if (disk.skipped()) return;
  LogCapture logs;
  const std::string out = (disk.path() / "out.m4a").string();
  M4AFileSink sink(out);
  sink.setInputMediaType({MediaType::pcm, {44100, 2, 16, 1, 0, 0}});
  sink.start();
  // One second of 44.1 kHz stereo, 176400 bytes, with each sample taken from the high 16 bits of a
  // linear congruential sequence, so every run pushes the same noise.
  std::vector<int16_t> noise(44100 * 2);
  uint32_t seed = 9;
  for (auto& s : noise) s = static_cast<int16_t>((seed = seed * 1664525u + 1013904223u) >> 16);
  auto packet = std::make_shared<MediaPacketSample>();
  packet->data = reinterpret_cast<uint8_t*>(noise.data());
  packet->size = noise.size() * 2;
  EXPECT_NO_THROW(sink.push(0, packet));  // still in the writer's buffer
  try {
    // stop must throw the disk-full error with the finalisation context, and no 'finalized' line
    // may be logged.
    sink.stop();
    ADD_FAILURE() << "stop reported a finished file";
  } catch (const FileWriteDiskFullError& e) {
    EXPECT_EQ(e.context, "Failed to finalize M4A file");
  }
  EXPECT_FALSE(logs.contains(el::Level::Info, "M4AFileSink finalized: "));
  std::filesystem::remove(out);
}

}  // namespace
