// The recognition run behind both transcription entry points: decode the input, cut it into slices
// of at most 30 s, recognise each slice and collect the segments timed from the start of the audio.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compute_threads.h"
#include "transcript.h"
#include "whisper.h"
#include "whisper_owners.h"
#include "whisper_params.h"

namespace norva_meetings {
class NorvaReporterSentry;
}

namespace norva_whisper {

// Result codes of `run` and `processAudioChunk`.
enum TranscriptionCode : int {
  kTranscriptionOk = 0,
  kNoInput = 2,
  kNoContext = 3,
  kNoState = 4,
  kUnknownLanguage = 5,
  kChunkFailed = 10,
  kChunkReadFailed = 11,
  kReadFailed = 12,
  kOpenFailed = 13,  // the file could not be opened or its format is not one the decoder reads
};

// What a run borrows from the module, captured on the JavaScript thread when the transcription
// starts, so that a later initializeModule cannot swap it out from under a running worker.
struct RunSupport {
  // Starts watching one operation; the returned guard stops the watch when it is released.
  using Watch = std::function<std::shared_ptr<void>(const std::string& operation, const std::string& context)>;

  std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter;  // may be empty
  ggml_log_callback logCallback = nullptr;                        // where the library's messages go
  whisper_progress_callback progressBridge = nullptr;             // relays progress to the run's progress relay
  Watch watch;                                                    // empty: nothing is watched
  std::function<void()> beforeRecognition;                        // the test build's fault point; empty otherwise
};

// What the entry points say when the library cannot make a transcription's state.
constexpr const char* kStateFailed = "Failed to initialize whisper state";

constexpr size_t kSliceSamples = 480000;  // 30 s at 16 kHz
// The library ignores anything under 100 ms and misreads very short input: such slices are skipped.
constexpr size_t kMinSliceSamples = 1600;

// Waits until the compute threads that `params` asks for are free, takes them and sets params.n_threads
// to the number granted. A transcription waits for its turn before its heavy work (making its state,
// decoding its audio), so that calls started together take turns instead of slowing the running one
// down; the run then gives its turn back between slices (see run).
ComputeThreads::Grant waitForTurn(whisper_params& params);
// The same for a transcription that may be given up before it starts: none once a stop is requested
// on `stop` while it waits (or before), and then params is left as it was.
std::optional<ComputeThreads::Grant> waitForTurn(whisper_params& params, std::stop_token stop);

// A transcription's per-call state, with the library's messages going where `support` sends them; null
// when the library cannot make one.
StatePtr makeRunState(whisper_context* ctx, const RunSupport& support);

// `progress` is the asynchronous entry's progress relay, handed to support.progressBridge as its user
// data; null for none. `turn` is the caller's turn (waitForTurn), which the run gives back and waits for
// again before each slice after the first, so that a long transcription does not keep others waiting for
// all of its slices; null when the caller holds none.
int run(whisper_context* ctx, whisper_state* state, whisper_params& params, void* progress,
        std::vector<Segment>& segments, const RunSupport& support, ComputeThreads::Grant* turn = nullptr);

int processAudioChunk(whisper_context* ctx, whisper_state* state, const whisper_full_params& wparams,
                      const float* samples, int sampleCount, float offsetMs, int index, int sliceCount,
                      const std::string& language, int threadCount, std::vector<Segment>& segments,
                      const RunSupport& support);

}  // namespace norva_whisper
