// The recognition run behind both transcription entry points: decode the input, cut it into slices
// of at most 30 s, recognise each slice and collect the segments timed from the start of the audio.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <napi.h>

#include "transcript.h"
#include "whisper_params.h"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;

namespace norva_meetings {
class NorvaReporterSentry;
}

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
    std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter;
    bool watch = false;               // the module has a watchdog: watch every recognition call
    unsigned watchdog_timeout_ms = 0;

    static RunSupport current();
};

constexpr size_t kSliceSamples = 480000;  // 30 s at 16 kHz
// The library ignores anything under 100 ms and misreads very short input: such slices are skipped.
constexpr size_t kMinSliceSamples = 1600;

int run(whisper_context* ctx, whisper_state* state, whisper_params& params, Napi::ThreadSafeFunction* progress,
        std::vector<Segment>& segments, const RunSupport& support);

int processAudioChunk(whisper_context* ctx, whisper_state* state, const whisper_full_params& wparams,
                      const float* samples, int n_samples, float offset_ms, int index, int n_slices,
                      const std::string& language, int n_threads, std::vector<Segment>& segments,
                      const RunSupport& support);
