// Runs one of the conversion pipelines to its end (or the bare detector loop the voice-activity
// pipeline is compared with), for the convert benchmark:
//   norva-bench-convert m4a2wav <in.m4a> <out.wav>   container source -> 16 kHz mono 16-bit WAV
//   norva-bench-convert wav2m4a <in.wav> <out.m4a>   container source -> M4A sink, 44.1 kHz stereo
//   norva-bench-convert vad <in.wav>                 WAV source -> resampler -> voice-activity sink
//   norva-bench-convert fvad-loop <in.raw>           fvad_process over 8 kHz 16-bit raw samples, mode 3
#include <easylogging++.h>
#include <fvad.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/support/quiet_logs.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "media_pipeline/audio_file_source.h"
#include "media_pipeline/ext_audio_file_source.h"
#include "media_pipeline/m4a_file_sink.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"
#include "media_pipeline/vad_segment_sink.h"
#include "media_pipeline/wav_file_sink.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;

namespace {

int runToEnd(MediaPipeline& pipeline, std::shared_ptr<std::condition_variable>& cv,
             std::shared_ptr<std::mutex>& mutex) {
  pipeline.start();
  {
    std::unique_lock<std::mutex> lock(*mutex);
    cv->wait(lock, [&] { return pipeline.hasFinished(); });
  }
  pipeline.stop();
  return static_cast<int>(pipeline.getPipelineFinishStatus());
}

int fvadLoop(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<int16_t> frame(80);
  Fvad* vad = fvad_new();
  fvad_set_sample_rate(vad, 8000);
  fvad_set_mode(vad, 3);
  long voiced = 0;
  while (in.read(reinterpret_cast<char*>(frame.data()), 160)) voiced += fvad_process(vad, frame.data(), 80) == 1;
  fvad_free(vad);
  std::cout << "voiced_frames: " << voiced << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const test_support::QuietLogs quietLogs;
  if (argc < 3) {
    std::cerr << "usage: norva-bench-convert m4a2wav|wav2m4a|vad|fvad-loop <input> [<output>]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string input = argv[2];
  if (mode == "fvad-loop") return fvadLoop(input);

  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  auto cv = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  MediaPipeline pipeline(cv, mutex);
  try {
    if (mode == "m4a2wav" && argc > 3) {
      const MediaTypeDescription wav{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
      auto sink = std::make_shared<WavFileSink>(argv[3]);
      sink->config(wav, false, L"");
      auto source = std::make_shared<ExtAudioFileSource>(sink, globals);
      source->config(input, wav);
      pipeline.addFilter(source);
      pipeline.addFilter(sink);
    } else if (mode == "wav2m4a" && argc > 3) {
      const MediaTypeDescription pcm{MediaType::pcm, {44100, 2, 16, 1, 0, 0}};
      auto sink = std::make_shared<M4AFileSink>(argv[3]);
      sink->setInputMediaType(pcm);
      auto source = std::make_shared<ExtAudioFileSource>(sink, globals);
      source->config(input, pcm);
      pipeline.addFilter(source);
      pipeline.addFilter(sink);
    } else if (mode == "vad") {
      MediaTypeDescription vadFormat{MediaType::pcm, VadSegmentSinkBase::getBestSupportedAudioDesc()};
      auto vad = std::make_shared<VadSegmentSink>(stringToWstring(input), vadFormat);
      auto resampler = std::make_shared<ResamplerTransform>(vad);
      auto source = std::make_shared<AudioFileSource>(input, resampler, globals, 0);
      MediaTypeDescription in = source->config();
      in.mediaType = MediaType::pcm;
      resampler->config(in, vadFormat);
      pipeline.addFilter(source);
      pipeline.addFilter(resampler);
      pipeline.addFilter(vad);
      const int status = runToEnd(pipeline, cv, mutex);
      std::cout << "segments: " << vad->getSegments().size() << "\n";
      return status;
    } else {
      std::cerr << "unknown mode or missing output: " << mode << "\n";
      return 2;
    }
    return runToEnd(pipeline, cv, mutex);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
}
