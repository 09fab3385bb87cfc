#include <cstring>
#include <fstream>
#include <iterator>

#include "../support/speech_fixture.h"
#include "file_test_support.h"
#include "media_pipeline/audio_file_source.h"
#include "media_pipeline/resampler_transform.h"
#include "media_pipeline/vad_segment_sink.h"
#include "string_utils.h"

using namespace norva_meetings;
using files_test::LogCapture;

namespace norva_meetings {
bool operator==(const VadSegment& a, const VadSegment& b) { return a.start == b.start && a.end == b.end; }
}  // namespace norva_meetings

namespace {

MediaTypeDescription vadFormat() { return {MediaType::pcm, VadSegmentSinkBase::getBestSupportedAudioDesc()}; }

std::vector<uint8_t> pcmOf(const std::string& wav) {
  const auto samples = files_test::readWav16(wav);
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Runs bytes through a sink in packets of `packetBytes`; returns the segments.
std::vector<VadSegment> segmentsOf(const std::vector<uint8_t>& bytes, size_t packetBytes) {
  MediaTypeDescription format = vadFormat();
  VadSegmentSink sink(L"x.wav", format);
  sink.start();
  std::vector<uint8_t> copy = bytes;
  for (size_t at = 0; at < copy.size(); at += packetBytes) {
    auto p = std::make_shared<MediaPacketSample>();
    p->data = copy.data() + at;
    p->size = std::min(packetBytes, copy.size() - at);
    sink.push(0, p);
  }
  sink.stop();
  return sink.getSegments();
}

class VadSinkTest : public files_test::FileElementsTest {};

// The frame cutter: however the stream is cut into packets (whole frames, odd bytes, frames
// straddling packets), the detector sees the same frames.
TEST_F(VadSinkTest, FramingDoesNotDependOnPackets) {
  const auto speech = test_support::makeSpeech(dir.path(), "s.wav", 8000, 1, "-b 16 -e signed", 0.5, 0.5);
  ASSERT_FALSE(speech.path.empty());
  const auto bytes = pcmOf(speech.path);
  const auto whole = segmentsOf(bytes, bytes.size());
  ASSERT_FALSE(whole.empty());
  for (size_t packet : {1000u, 7u, 160u, 161u, 4099u}) EXPECT_EQ(segmentsOf(bytes, packet), whole) << packet;
}

// Speech ending with the stream: the open segment ends at the end of the last whole frame; a
// partial frame after it is never analysed.
TEST_F(VadSinkTest, SpeechRunningToTheEndEndsAtTheLastWholeFrame) {
  const auto speech = test_support::makeSpeech(dir.path(), "s.wav", 8000, 1, "-b 16 -e signed", 0.5, 0.0);
  ASSERT_FALSE(speech.path.empty());
  auto bytes = pcmOf(speech.path);
  bytes.resize(bytes.size() - bytes.size() % 160 + 100);  // whole frames and 100 bytes more
  const auto segments = segmentsOf(bytes, 1000);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.back().end, bytes.size() / 160 * 10000);
}

// The whole voice-activity pipeline over speech padded with silence: the segments' edges sit at
// the speech's edges (the end up to the detector's hangover later), none in the padding.
TEST_F(VadSinkTest, SegmentsOfPaddedSpeech) {
  const auto speech = test_support::makeSpeech(dir.path(), "speech.wav", 16000, 1, "-b 16 -e signed", 1.0, 1.5);
  ASSERT_FALSE(speech.path.empty());
  LogCapture logs;
  auto cv = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  MediaTypeDescription format = vadFormat();
  auto vad = std::make_shared<VadSegmentSink>(stringToWstring(speech.path), format);
  auto resampler = std::make_shared<ResamplerTransform>(vad);
  auto source = std::make_shared<AudioFileSource>(speech.path, resampler, globals, 0);
  MediaTypeDescription input = source->config();
  input.mediaType = MediaType::pcm;
  resampler->config(input, format);
  MediaPipeline pipeline(cv, mutex);
  pipeline.addFilter(source);
  pipeline.addFilter(resampler);
  pipeline.addFilter(vad);
  EXPECT_EQ(files_test::runPipeline(pipeline, cv, mutex), 0);

  const auto names = logs.find(el::Level::Info, "### VAD filename: ");
  ASSERT_EQ(names, std::vector<std::string>{"### VAD filename: " + speech.path});
  const auto lines = logs.find(el::Level::Info, "##### VAD Segment: ");
  ASSERT_FALSE(lines.empty());
  const auto& segments = vad->getSegments();
  ASSERT_EQ(lines.size(), segments.size());
  EXPECT_EQ(lines.front(), "##### VAD Segment: " + std::to_string(segments.front().start) + " - " +
                               std::to_string(segments.front().end));
  EXPECT_NEAR(segments.front().start / 1e6, speech.speechStart, 0.03);
  EXPECT_GE(segments.back().end / 1e6, speech.speechEnd - 0.03);
  EXPECT_LE(segments.back().end / 1e6, speech.speechEnd + 0.1);  // the detector's hangover
}

// The file's name goes onto its result line byte for byte, with control characters escaped: a
// name cannot start a line of its own.
TEST_F(VadSinkTest, NamesOnTheResultLine) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"/rec/réunion-会议.wav", "/rec/réunion-会议.wav"},
      {"a\n##### VAD Segment: 0 - 1\r\t.wav", "a\\n##### VAD Segment: 0 - 1\\r\\t.wav"},
      {std::string("b\x01\x7f\\.wav"), "b\\x01\\x7f\\\\.wav"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    MediaTypeDescription format = vadFormat();
    VadSegmentSink sink(stringToWstring(c.name), format);
    sink.start();
    sink.stop();
    EXPECT_EQ(logs.find(el::Level::Info, "### VAD filename: "),
              std::vector<std::string>{"### VAD filename: " + c.shown});
    EXPECT_TRUE(logs.find(el::Level::Info, "##### VAD Segment: ").empty());
  }
}

TEST_F(VadSinkTest, FormatAndPacketChecks) {
  MediaTypeDescription wide{MediaType::pcm, {16000, 1, 16, 1, 0, 0}};
  try {
    VadSegmentSink sink(L"x", wide);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Media format is not supported for VAD processing");
  }
  LogCapture logs;
  MediaTypeDescription format = vadFormat();
  VadSegmentSink sink(L"x", format);
  sink.start();
  sink.push(0, std::make_shared<MediaPacketSample>());
  EXPECT_TRUE(logs.contains(el::Level::Warning, "VadSegmentSink: packet passed is invalid or empty"));
}

}  // namespace
