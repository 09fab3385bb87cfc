/*
 * Recognises one transcription's input: run checks the request and then hands each input to
 * transcribeInput. transcribeInput opens the audio buffer or file, picks the span to use and cuts
 * it into slices of at most kSliceSamples. Each slice goes through processAudioChunk, which
 * appends the library's segments with times shifted to the start of the audio. Long files are read
 * slice by slice; other input is read whole and then sliced. Between slices the caller's compute
 * turn is given back and taken again. One library state and one StateThreads serve every slice and
 * input, so they are processed in order and never in parallel.
 */
#include "transcription_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include <NorvaReporterSentry.h>
#include <easylogging++.h>

#include "compute_threads.h"
#include "run_failure.h"
#include "state_threads.h"
#include "streaming_audio_reader.h"
#include "whisper.h"

namespace norva_whisper {

namespace {

constexpr float kSamplesPerMs = 16.0f;

// Nothing sets it: a started transcription runs to its end.
std::atomic<bool> g_abortTranscription{false};

bool encoderBeginCallback(whisper_context*, whisper_state*, void*) { return !g_abortTranscription.load(); }

// The library's "no time" stays -1; real times move to the start of the audio.
int64_t shiftTime(int64_t baseMs, int64_t libraryTime) { return libraryTime == -1 ? -1 : baseMs + 10 * libraryTime; }

struct SegmentTimes {
  int64_t t0, t1;
};

// A segment's times in ms from the start of the audio. Without timestamps the library has none to
// give (its start is garbage): the segment spans its slice. Otherwise its times stay inside the
// library's 30-second window, so that odd audio can never yield a block before the slice, before
// zero, or ending before it starts.
SegmentTimes segmentTimes(bool noTimestamps, int64_t baseMs, int64_t sliceMs, int64_t libraryT0, int64_t libraryT1) {
  if (noTimestamps) return {baseMs, baseMs + sliceMs};
  constexpr int64_t kWindowMs = 30000;
  // Clamping t1 to at least t0 keeps end ≥ start. With library times -5 and 4000 and baseMs 60000,
  // t0 becomes 0 and t1 becomes 30000 (not 40000), so the segment is {60000, 90000}.
  const int64_t t0 = std::clamp<int64_t>(10 * libraryT0, 0, kWindowMs);
  const int64_t t1 = std::clamp<int64_t>(10 * libraryT1, t0, kWindowMs);
  return {baseMs + t0, baseMs + t1};
}

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

int processAudioChunk(whisper_context* ctx, whisper_state* state, const whisper_full_params& wparams,
                      const float* samples, int sampleCount, float offsetMs, int index, int sliceCount,
                      const std::string& language, int threadCount, std::vector<Segment>& segments,
                      const RunSupport& support) {
  const int64_t baseMs = static_cast<int64_t>(offsetMs);
  if (sliceCount > 1) {
    LOG(INFO) << "Before whisper_full_with_state (chunk " << index + 1 << "/" << sliceCount << ", offset=" << baseMs
              << "ms)";
  } else {
    LOG(INFO) << "Before whisper_full_with_state";
  }
  // This is the watch's context, for example "audio_samples=480000, lang=en, threads=4, chunk=2".
  // The chunk number is 1-based and only added when there are several slices.
  std::string context = "audio_samples=" + std::to_string(sampleCount) + ", lang=" + language +
                        ", threads=" + std::to_string(threadCount);
  if (sliceCount > 1) {
    context += ", chunk=" + std::to_string(index + 1);
  }

  int result;
  {
    // The guard ends the watch when the call returns and when it throws.
    const std::shared_ptr<void> watch = support.watch ? support.watch("transcribe", context) : nullptr;
    // The hook runs inside the watch, so a test fault here counts against the watchdog's time-out
    // like a real hang.
    if (support.beforeRecognition) support.beforeRecognition();
    result = whisper_full_with_state(ctx, state, wparams, samples, sampleCount);
  }
  if (result != 0) {
    LOG(ERROR) << "Failed to process audio chunk with whisper";
    return kChunkFailed;
  }
  if (sliceCount > 1) {
    LOG(INFO) << "after whisper_full_with_state (chunk " << index + 1 << ")";
  } else {
    LOG(INFO) << "after whisper_full_with_state";
  }

  // This is the slice length, used only when timestamps are off. For example, 480000 samples at
  // 16000 per second give 30000 ms.
  const int64_t sliceMs = int64_t(sampleCount) * 1000 / StreamingAudioReader::kSampleRate;
  const whisper_token eot = whisper_token_eot(ctx);
  const int segmentCount = whisper_full_n_segments_from_state(state);
  // Segments are appended after any from earlier slices and inputs, so `segments` builds up over
  // the whole run.
  for (int s = 0; s < segmentCount; ++s) {
    Segment segment;
    const char* segmentText = whisper_full_get_segment_text_from_state(state, s);
    segment.text = segmentText ? segmentText : "";
    const SegmentTimes times =
        segmentTimes(wparams.no_timestamps, baseMs, sliceMs, whisper_full_get_segment_t0_from_state(state, s),
                     whisper_full_get_segment_t1_from_state(state, s));
    segment.t0 = times.t0;
    segment.t1 = times.t1;
    segment.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state, s);
    const int tokenCount = whisper_full_n_tokens_from_state(state, s);
    segment.tokens.reserve(tokenCount);
    for (int t = 0; t < tokenCount; ++t) {
      const whisper_token_data data = whisper_full_get_token_data_from_state(state, s, t);
      // Ids up to and including the end-of-text token are kept. Only those above it are dropped.
      if (data.id > eot) {
        continue;  // timestamp and control tokens
      }
      const char* tokenText = whisper_token_to_str(ctx, data.id);
      segment.tokens.push_back(Token{data.id, tokenText ? tokenText : "", shiftTime(baseMs, data.t0),
                                     shiftTime(baseMs, data.t1), shiftTime(baseMs, data.t_dtw), data.p, data.plog});
    }
    segments.push_back(std::move(segment));
  }
  return kTranscriptionOk;
}

namespace {

// The part of the input to recognise: the caller's offset and duration, applied once.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

Span spanOf(const whisper_params& params, uint64_t total) {
  // Offset and duration are in ms at 16 samples per ms. For example, offset 2000 and duration 5000
  // on 160000 samples give begin 32000 and end min(160000, 112000) = 112000. An offset past the
  // end gives begin = total, an empty span. A duration of 0 or less runs to the end.
  const uint64_t begin = std::min<uint64_t>(total, uint64_t(params.offset_t_ms) * 16);
  uint64_t end = total;
  if (params.duration_ms > 0) {
    end = std::min<uint64_t>(total, begin + uint64_t(params.duration_ms) * 16);
  }
  return Span{size_t(begin), size_t(end)};
}

// For example, sample 480000 is at 30000 ms.
float sliceOffsetMs(size_t firstSample) { return static_cast<float>(firstSample) / 16000.0f * 1000.0f; }

// Too short for the library: say so and leave it out.
bool tooShort(size_t count, size_t firstSample) {
  // For example, a span of 481000 samples leaves a second slice of 1000 samples, which is logged
  // and skipped.
  if (count >= kMinSliceSamples) {
    return false;
  }
  LOG(INFO) << "Skipping " << count << " samples at " << static_cast<int64_t>(sliceOffsetMs(firstSample))
            << "ms: shorter than 100 ms";
  return true;
}

void logProcessingLines(whisper_context* ctx, whisper_params& params, const std::string& path, uint64_t n) {
  LOG(INFO) << "";
  LOG(INFO) << "system_info: n_threads = " << params.n_threads << " / " << std::thread::hardware_concurrency() << " | "
            << whisper_print_system_info();
  LOG(INFO) << "";
  // An English-only model gets its request rewritten here, before the header line. The logged
  // language and task, and the params later turned into wparams, therefore show "en" and
  // transcribe.
  if (!whisper_is_multilingual(ctx) && (params.language != "en" || params.translate)) {
    params.language = "en";
    params.translate = false;
    LOG(WARNING) << "run"
                 << ": model is not multilingual, ignoring language and translation options";
  }
  LOG(INFO) << "run"
            << ": processing '" << path << "' (" << n << " samples, " << text(static_cast<float>(n) / 16000.0f)
            << " sec), " << params.n_threads << " threads, "
            << "lang = " << params.language << ", "
            << "task = " << (params.translate ? "translate" : "transcribe") << ", "
            << "timestamps = " << (params.no_timestamps ? 0 : 1) << ", "
            << "audio_ctx = " << params.audio_ctx << " ...";
}

// Before each slice after the first: the turn goes to the calls waiting for it, and comes back. The
// run's threads sleep meanwhile.
void nextTurn(ComputeThreads::Grant* turn, StateThreads& threads, whisper_full_params& wparams) {
  if (turn == nullptr) return;
  // The threads are paused before the turn is requeued, so they do not compete with the calls that
  // run meanwhile. They resume with however many threads the new grant holds, which may differ
  // from before.
  threads.pause();
  turn->requeue();
  // Later slices run with the new grant's thread count.
  wparams.n_threads = turn->count();
  threads.resume(wparams.n_threads);
}

int transcribeInput(whisper_context* ctx, whisper_state* state, whisper_params& params, void* progress,
                    std::vector<Segment>& segments, const RunSupport& support, const std::string& path,
                    ComputeThreads::Grant* turn, StateThreads& threads) {
  StreamingAudioReader reader;
  // A non-empty buffer takes precedence, so `path` is then only a label for logs.
  if (!params.audio_buffer.empty()) {
    reader.setBuffer(params.audio_buffer);
  } else if (!reader.openFile(path)) {
    const auto& reporter = support.reporter;
    if (reporter) {
      reporter->captureExceptionWithContext(runFailureText(__FILE__, __LINE__, "Failed to open audio file"),
                                            {{"filename", path}}, norva_meetings::ReporterLevel::Error);
    }
    return kOpenFailed;
  }
  const uint64_t n = reader.totalSamples();
  if (!params.no_prints) {
    logProcessingLines(ctx, params, path, n);
  }

  std::vector<const char*> allowedLangPtrs;
  whisper_full_params wparams = buildFullParams(params, allowedLangPtrs);
  // Progress is relayed only when both the caller's relay and the module's bridge exist.
  if (progress != nullptr && support.progressBridge != nullptr) {
    wparams.progress_callback = support.progressBridge;
    wparams.progress_callback_user_data = progress;
  }
  // The callback lets the encoder start only while the abort flag is clear.
  wparams.encoder_begin_callback = encoderBeginCallback;
  wparams.encoder_begin_callback_user_data = nullptr;

  const Span span = spanOf(params, n);
  int sliceCount = 1;
  if (span.size() > kSliceSamples && params.chunk_long_audio) {
    // This is ceiling division. For example, a span of 1000000 samples gives (1000000 + 479999) /
    // 480000 = 3. Without chunk_long_audio, sliceCount stays 1, yet the loop further down still
    // cuts the audio into 480000-sample slices. sliceCount only feeds logs and the watch context.
    sliceCount = static_cast<int>((span.size() + kSliceSamples - 1) / kSliceSamples);
    LOG(WARNING) << "Audio exceeds 30s limit (" << text(static_cast<float>(span.size()) / 16000.0f)
                 << "s). Splitting into " << sliceCount << " chunks for processing (CPU mode).";
  }

  if (params.chunk_long_audio && reader.shouldStream()) {
    LOG(INFO) << "Using streaming mode for large audio (" << text(reader.getDurationSeconds()) << "s)";
    std::vector<float> slice;
    int index = 0;
    // The index advances for skipped slices too, so logged chunk numbers and the nextTurn check
    // follow slice position. Offsets are absolute sample positions within the input.
    for (size_t offset = span.begin; offset < span.end; offset += kSliceSamples, ++index) {
      const size_t count = std::min(span.end - offset, kSliceSamples);
      // Here the turn is taken before the slice is read, so a slice later skipped as too short
      // still costs one requeue.
      if (index > 0) nextTurn(turn, threads, wparams);
      if (!reader.readChunk(offset, count, slice)) {
        REPORT_RUN_FAILURE(support.reporter, "Failed to read audio chunk from file");
        return kChunkReadFailed;
      }
      // Stopping early still returns kTranscriptionOk with the segments gathered so far.
      if (slice.empty()) {
        break;  // the stream ended before its announced length
      }
      if (tooShort(slice.size(), offset)) {
        continue;
      }
      const int result =
          processAudioChunk(ctx, state, wparams, slice.data(), static_cast<int>(slice.size()), sliceOffsetMs(offset),
                            index, sliceCount, params.language, params.n_threads, segments, support);
      if (result != kTranscriptionOk) {
        return result;
      }
    }
    return kTranscriptionOk;
  }

  // This path holds the whole span in memory. Offsets into `samples` are relative to span.begin,
  // and firstSample turns them back into positions in the input.
  std::vector<float> samples;
  if (!reader.readChunk(span.begin, span.size(), samples)) {
    REPORT_RUN_FAILURE(support.reporter, "Failed to read audio data");
    return kReadFailed;
  }
  int index = 0;
  for (size_t offset = 0; offset < samples.size(); offset += kSliceSamples, ++index) {
    const size_t count = std::min(samples.size() - offset, kSliceSamples);
    const size_t firstSample = span.begin + offset;
    if (tooShort(count, firstSample)) {
      continue;
    }
    // Unlike the streaming loop, the too-short check comes first here, so a skipped slice does not
    // requeue the turn.
    if (index > 0) nextTurn(turn, threads, wparams);
    const int result = processAudioChunk(ctx, state, wparams, samples.data() + offset, static_cast<int>(count),
                                         sliceOffsetMs(firstSample), index, sliceCount, params.language,
                                         params.n_threads, segments, support);
    if (result != kTranscriptionOk) {
      return result;
    }
  }
  return kTranscriptionOk;
}

}  // namespace

// A default-constructed std::stop_token has no stop state and can never be stopped, so the
// optional is dereferenced without a check.
ComputeThreads::Grant waitForTurn(whisper_params& params) { return *waitForTurn(params, std::stop_token()); }

std::optional<ComputeThreads::Grant> waitForTurn(whisper_params& params, std::stop_token stop) {
  // Waiting is not a hang: nothing is watched before the turn comes.
  std::optional<ComputeThreads::Grant> turn = ComputeThreads::process().acquire(params.n_threads, std::move(stop));
  // params.n_threads is changed only when a grant is returned. After a stop, params is left as it
  // was.
  if (turn) params.n_threads = turn->count();
  return turn;
}

StatePtr makeRunState(whisper_context* ctx, const RunSupport& support) {
  // Setting the log callback before whisper_init_state sends the messages from state creation to
  // the same place. whisper_log_set is process-wide.
  if (support.logCallback != nullptr) {
    whisper_log_set(support.logCallback, nullptr);
  }
  return StatePtr(whisper_init_state(ctx));
}

int run(whisper_context* ctx, whisper_state* state, whisper_params& params, void* progress,
        std::vector<Segment>& segments, const RunSupport& support, ComputeThreads::Grant* turn) {
  if (support.logCallback != nullptr) {
    whisper_log_set(support.logCallback, nullptr);
  }

  // The checks run in this order, so a request with no input reports kNoInput even when ctx is
  // also null.
  if (params.input_files.empty() && params.audio_buffer.empty()) {
    REPORT_RUN_FAILURE(support.reporter, "No input files or audio buffer specified");
    return kNoInput;
  }
  if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
    REPORT_RUN_FAILURE(support.reporter, "Unknown language: " + params.language);
    return kUnknownLanguage;
  }
  if (ctx == nullptr) {
    REPORT_RUN_FAILURE(support.reporter, "Whisper context is null");
    return kNoContext;
  }
  if (state == nullptr) {
    // A null state is only printed to stderr and not reported.
    std::fprintf(stderr, "error: whisper state is null\n");
    return kNoState;
  }
  if (!params.audio_buffer.empty()) {
    LOG(INFO) << "info: using audio buffer as input";
    // The buffer is given a single placeholder name, so the loop below runs once and
    // transcribeInput reads params.audio_buffer.
    params.input_files = {"buffer"};
  }
  // One StateThreads serves all inputs, so nextTurn can pause and resume it between any two slices
  // of the run.
  StateThreads threads(state, params.n_threads);
  for (size_t i = 0; i < params.input_files.size(); ++i) {
    const std::string path = params.input_files[i];
    const int result = transcribeInput(ctx, state, params, progress, segments, support, path, turn, threads);
    // The first failing input ends the run. Segments from earlier inputs and slices stay in
    // `segments`.
    if (result != kTranscriptionOk) {
      return result;
    }
  }
  return kTranscriptionOk;
}

}  // namespace norva_whisper
