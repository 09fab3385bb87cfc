// Pushes generated 48 kHz stereo float audio, held in memory, as fast as it goes through the
// recording chain (discontinuity filter, resampler, 30-second WAV chunks) and prints the CPU time
// of the run and the slowest single push (wall clock and thread CPU time).
//   norva-bench-recording-chain <seconds> <output folder> [<raw copy of the input for the peer>]
#include <easylogging++.h>

#include "../../tests/support/quiet_logs.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;

namespace {

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: norva-bench-recording-chain <seconds> <output folder> [<raw input copy>]\n";
    return 2;
  }
  const long seconds = std::stol(argv[1]);
  const std::string outputFolder = argv[2];
  const test_support::QuietLogs quietLogs;

  // A speech-band tone with a slow sweep, the same on both channels.
  const size_t frames = static_cast<size_t>(seconds) * 48000;
  std::vector<float> audio(frames * 2);
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double frequency = 300 + 200 * std::sin(2 * M_PI * 0.05 * i / 48000.0);
    phase += 2 * M_PI * frequency / 48000.0;
    audio[2 * i] = audio[2 * i + 1] = static_cast<float>(0.4 * std::sin(phase));
  }
  if (argc > 3) {
    std::ofstream raw(argv[3], std::ios::binary);
    raw.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
    if (!raw) {
      std::cerr << "cannot write " << argv[3] << "\n";
      return 1;
    }
  }

  auto cv = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  auto pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  auto sink = std::make_shared<ChunkedWavFileSinkMac>(outputFolder, 30.0, app_defs::RecordingSource::Microphone);
  sink->config({MediaType::wav, {16000, 1, 16, 1, 0, 0}});
  auto resampler = std::make_shared<ResamplerTransform>(sink);
  resampler->config({MediaType::pcm, {48000, 2, 32, 0, 0, 0}}, {MediaType::pcm, {16000, 1, 16, 1, 0, 0}});
  auto filter = std::make_shared<DiscontinuityMediaFilter>(AudioDescription{48000, 2, 32, 0, 0, 0}, resampler);
  pipeline->addFilter(filter);
  pipeline->addFilter(resampler);
  pipeline->addFilter(sink);

  const int64_t start =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      100;
  constexpr size_t kPacketFrames = 480;  // 10 ms, as a capture device delivers it
  double worstPush = 0;
  double worstPushCpu = 0;  // the same without time the thread spent preempted
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  pipeline->start();
  auto packet = std::make_shared<MediaPacketSample>();
  for (size_t frame = 0; frame < frames; frame += kPacketFrames) {
    const size_t n = std::min(kPacketFrames, frames - frame);
    packet->timestamp = start + static_cast<int64_t>(frame) * 10000000 / 48000;
    packet->data = reinterpret_cast<uint8_t*>(audio.data() + 2 * frame);
    packet->size = n * 2 * sizeof(float);
    const double cpuAtPush = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto before = std::chrono::steady_clock::now();
    filter->push(0, packet);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    if (took > worstPush) worstPush = took;
    const double tookCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuAtPush;
    if (tookCpu > worstPushCpu) worstPushCpu = tookCpu;
  }
  pipeline->stop();
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("cpu_seconds: %.3f\nwall_seconds: %.3f\nworst_push_ms: %.3f\nworst_push_cpu_ms: %.3f\n", cpu, wall,
              worstPush * 1000, worstPushCpu * 1000);
  return pipeline->getPipelineFinishStatus() == Success ? 0 : 1;
}
