// A full disk under each file pipeline: the run ends with DiskFull (512), never with success or a
// generic failure, the sink's stop says so too, and the WAV written before the disk filled stays
// readable.
#include "../support/disk_full.h"
#include "file_test_support.h"
#include "media_pipeline/audio_mixer_transform.h"
#include "media_pipeline/ext_audio_file_source.h"
#include "media_pipeline/file_auto_source_with_timestamps.h"
#include "media_pipeline/m4a_file_sink.h"
#include "media_pipeline/parallel_ext_audio_file_source_aggregator.h"
#include "media_pipeline/wav_file_sink.h"

using namespace norva_meetings;

namespace {

constexpr uint64_t kDiskBytes = 64 * 1024;

class DiskFullTest : public files_test::FileElementsTest {
 protected:
  // The WAV left on the disk is whole: its header counts the frames it holds, and they are the
  // first frames of what was meant to be written.
  static void expectReadablePrefix(const std::string& wav, const std::vector<int16_t>& meant) {
    const auto samples = files_test::readWav16(wav);
    EXPECT_GT(samples.size(), 0u);
    EXPECT_EQ(std::filesystem::file_size(wav), 44 + samples.size() * 2);
    ASSERT_LE(samples.size(), meant.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), meant.begin()));
  }
  // Runs the elements as one pipeline (sources first): the run and the sink's stop both say the
  // disk is full.
  void expectDiskFull(std::vector<std::shared_ptr<IMediaFilter>> elements) {
    MediaPipeline pipeline(cv, mutex);
    for (auto& element : elements) pipeline.addFilter(element);
    std::string stopError;
    EXPECT_EQ(files_test::runPipeline(pipeline, cv, mutex, &stopError), 512);
    EXPECT_NE(stopError.find("FileWriteDiskFullError"), std::string::npos) << stopError;
  }
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

TEST_F(DiskFullTest, Join) {
  test_support::SmallDisk disk(kDiskBytes);
  if (disk.skipped()) return;
  constexpr int64_t kBase = 1700000000000000;
  std::vector<std::pair<std::string, Timestamps>> files;
  std::vector<int16_t> meant;
  for (int k = 0; k < 3; ++k) {
    const char name[] = {'j', static_cast<char>('0' + k), '.', 'w', 'a', 'v', '\0'};
    files.push_back({files_test::constantWav(dir.path(), name, 16000, 1, 16000, static_cast<int16_t>(k + 1)),
                     {kBase + k * 1000000, kBase + (k + 1) * 1000000}});
    meant.insert(meant.end(), 16000, static_cast<int16_t>(k + 1));
  }
  const std::string out = (disk.path() / "joined.wav").string();
  auto sink = std::make_shared<WavFileSink>(out);
  auto source = std::make_shared<FileAutoSourceWithTimestamps>(globals, sink);
  MediaTypeDescription format{};
  source->config(files, kBase, kBase + 3000000, format);
  format.mediaType = MediaType::wav;
  sink->config(format, false, L"");
  expectDiskFull({source, sink});
  expectReadablePrefix(out, meant);
  std::filesystem::remove(out);
}

TEST_F(DiskFullTest, Convert) {
  test_support::SmallDisk disk(kDiskBytes);
  if (disk.skipped()) return;
  const std::string in = files_test::constantWav(dir.path(), "in.wav", 16000, 1, 64000, 77);
  const std::string out = (disk.path() / "converted.wav").string();
  const MediaTypeDescription wav{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
  auto sink = std::make_shared<WavFileSink>(out);
  sink->config(wav, false, L"");
  auto source = std::make_shared<ExtAudioFileSource>(sink, globals);
  source->config(in, wav);
  expectDiskFull({source, sink});
  expectReadablePrefix(out, std::vector<int16_t>(64000, 77));
  std::filesystem::remove(out);
}

TEST_F(DiskFullTest, Mix) {
  test_support::SmallDisk disk(kDiskBytes);
  if (disk.skipped()) return;
  const std::string out = (disk.path() / "mixed.m4a").string();
  const MediaTypeDescription pcm{MediaType::pcm, {44100, 2, 16, 1, 0, 0}};
  auto sink = std::make_shared<M4AFileSink>(out);
  sink->setInputMediaType(pcm);
  auto mixer = std::make_shared<AudioMixerTransform>(sink, std::vector<int>{0, 1}, pcm.audioDesc, globals);
  auto sources = std::make_shared<ParallelExtAudioFileSourceAggregator>(mixer, globals);
  for (int k = 0; k < 2; ++k) {
    const std::string noise = path(k == 0 ? "n0.wav" : "n1.wav");
    files_test::run("ffmpeg -v error -nostdin -y -f lavfi -i 'anoisesrc=r=44100:a=0.3:seed=" + std::to_string(k + 1) +
                    ":d=20' -ac 2 -c:a pcm_s16le '" + noise + "'");
    sources->addSource(k)->config(noise, pcm);
  }
  expectDiskFull({sources, mixer, sink});
  std::filesystem::remove(out);
}

}  // namespace
