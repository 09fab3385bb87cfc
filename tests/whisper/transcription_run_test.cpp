// The recognition run on the fixed-output test model: every slice it is given decodes to one segment
// from 0 to 1000 ms, " Hello world 😀!", so segment times show where each slice started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "../support/log_capture.h"
#include "sox_fixture.h"
#include "test_model.h"
#include "transcription_run.h"

namespace fs = std::filesystem;
using namespace norva_whisper;

namespace {

// Suite-wide state: one directory, a multilingual and an English-only test model, white-noise
// recordings of 20, 35 and 45 s, one 32 samples past 30 s, and a WAV without samples. Each test
// gets a fresh state on the multilingual model.
class TranscriptionRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("transcription_run_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // An empty callback keeps the library's own log output out of the test run.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    model_ = loadModel("model.bin", {});
    whisper_test_model::Options english;
    english.multilingual = false;
    englishModel_ = loadModel("english.bin", english);
    for (const auto& [name, length] :
         std::map<std::string, std::string>{{"s20", "20"}, {"s35", "35"}, {"s45", "45"}, {"tail", "480032s"}}) {
      audio_[name] = makeSoxAudio(dir_, name + ".wav", 16000, "-c 1 -b 16", length, "whitenoise");
    }
    audio_["empty"] = makeEmptyWav(dir_, "empty.wav");
  }
  static void TearDownTestSuite() {
    whisper_free(model_);
    whisper_free(englishModel_);
    fs::remove_all(dir_);
  }

  // Writes the test model, then loads it without a state; failures are recorded with EXPECT, so
  // the suite still runs and the context comes back null.
  static whisper_context* loadModel(const std::string& name, const whisper_test_model::Options& options) {
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(whisper_test_model::write(path, options, error)) << error;
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
    EXPECT_NE(ctx, nullptr);
    return ctx;
  }

  // A new state per test, so one test's recognition results and detected language never reach the
  // next.
  void SetUp() override { state_ = whisper_init_state(model_); }
  void TearDown() override { whisper_free_state(state_); }

  whisper_params paramsFor(const std::string& file) {
    whisper_params params;
    params.input_files = {file};
    params.no_prints = true;
    // One thread: ggml's spinning workers crawl on a loaded machine, and one is plenty for this model.
    params.n_threads = 1;
    return params;
  }

  // Runs with a watch that records the context of every recognition call.
  int runWith(whisper_context* ctx, whisper_params& params, std::vector<Segment>& segments) {
    RunSupport support;
    // The watch hands back a shared_ptr that holds no object but has a deleter; releasing it
    // counts one ended watch. The mutex is there because calls and releases may come from other
    // threads.
    support.watch = [this](const std::string& operation, const std::string& context) {
      std::lock_guard<std::mutex> lock(mutex_);
      watched_.push_back(operation + ": " + context);
      return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
      });
    };
    return run(ctx, state_, params, nullptr, segments, support);
  }

  // On this model every segment starts at the start of its slice, so these are the slice starts in
  // milliseconds.
  static std::vector<int64_t> starts(const std::vector<Segment>& segments) {
    std::vector<int64_t> out;
    for (const Segment& s : segments) out.push_back(s.t0);
    return out;
  }

  static fs::path dir_;
  static whisper_context* model_;
  static whisper_context* englishModel_;
  static std::map<std::string, std::string> audio_;
  whisper_state* state_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> watched_;
  int released_ = 0;
};

fs::path TranscriptionRun::dir_;
whisper_context* TranscriptionRun::model_ = nullptr;
whisper_context* TranscriptionRun::englishModel_ = nullptr;
std::map<std::string, std::string> TranscriptionRun::audio_;

TEST_F(TranscriptionRun, SlicesLongAudioAndTimesSegmentsFromTheStart) {
  struct Case {
    std::string audio;
    bool chunk_long_audio;
    int32_t offset_ms, duration_ms;
    std::vector<int64_t> starts;
    std::vector<std::string> watched;
    std::string warning;  // empty: none expected
    bool streams;
  };
  // Slices are at most 30 s (480000 samples): 45 s gives 480000 and then 240000 starting at 30000
  // ms. With a 5000 ms offset, 40 s remain, giving 480000 and 160000; a 10000 ms duration gives
  // one 160000-sample call. An offset past the 20 s file, or an empty file, gives no call and no
  // segment.
  const Case cases[] = {
      {"s20", false, 0, 0, {0}, {"transcribe: audio_samples=320000, lang=en, threads=1"}, "", false},
      {"s45",
       false,
       0,
       0,
       {0, 30000},
       {"transcribe: audio_samples=480000, lang=en, threads=1", "transcribe: audio_samples=240000, lang=en, threads=1"},
       "",
       false},
      {"s45",
       true,
       0,
       0,
       {0, 30000},
       {"transcribe: audio_samples=480000, lang=en, threads=1, chunk=1",
        "transcribe: audio_samples=240000, lang=en, threads=1, chunk=2"},
       "Audio exceeds 30s limit (45s). Splitting into 2 chunks for processing (CPU mode).",
       true},
      {"s35",
       true,
       0,
       0,
       {0, 30000},
       {"transcribe: audio_samples=480000, lang=en, threads=1, chunk=1",
        "transcribe: audio_samples=80000, lang=en, threads=1, chunk=2"},
       "Audio exceeds 30s limit (35s). Splitting into 2 chunks for processing (CPU mode).",
       false},
      // The offset and the duration apply once, to the whole audio.
      {"s45",
       false,
       5000,
       0,
       {5000, 35000},
       {"transcribe: audio_samples=480000, lang=en, threads=1", "transcribe: audio_samples=160000, lang=en, threads=1"},
       "",
       false},
      {"s45",
       true,
       5000,
       0,
       {5000, 35000},
       {"transcribe: audio_samples=480000, lang=en, threads=1, chunk=1",
        "transcribe: audio_samples=160000, lang=en, threads=1, chunk=2"},
       "Audio exceeds 30s limit (40s). Splitting into 2 chunks for processing (CPU mode).",
       true},
      {"s45", false, 5000, 10000, {5000}, {"transcribe: audio_samples=160000, lang=en, threads=1"}, "", false},
      {"s20", false, 25000, 0, {}, {}, "", false},
      // A 32-sample tail is too short for the library and is left out.
      {"tail", false, 0, 0, {0}, {"transcribe: audio_samples=480000, lang=en, threads=1"}, "", false},
      {"empty", false, 0, 0, {}, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio + " chunk_long_audio=" + std::to_string(c.chunk_long_audio) +
                 " offset=" + std::to_string(c.offset_ms) + " duration=" + std::to_string(c.duration_ms));
    // Fixture members outlive each case, so the recorded watches and releases are reset.
    watched_.clear();
    released_ = 0;
    test_support::LogCapture log;
    whisper_params params = paramsFor(audio_.at(c.audio));
    params.chunk_long_audio = c.chunk_long_audio;
    params.offset_t_ms = c.offset_ms;
    params.duration_ms = c.duration_ms;
    std::vector<Segment> segments;
    // A run that recognises nothing still reports success.
    ASSERT_EQ(runWith(model_, params, segments), kTranscriptionOk);
    EXPECT_EQ(starts(segments), c.starts);
    EXPECT_EQ(watched_, c.watched);
    EXPECT_EQ(released_, int(c.watched.size())) << "every watch ends";
    if (c.warning.empty()) {
      EXPECT_FALSE(log.contains(el::Level::Warning, "Audio exceeds 30s limit"));
    } else {
      EXPECT_TRUE(log.contains(el::Level::Warning, c.warning));
    }
    // The streaming line names the whole file's 45 s even when an offset leaves 40 s; in these
    // cases it appears only with chunk_long_audio set on audio over 40 s, never for 35 s.
    EXPECT_EQ(log.contains(el::Level::Info, "Using streaming mode for large audio (45s)"), c.streams);
    for (const Segment& s : segments) {
      EXPECT_EQ(s.t1 - s.t0, 1000);
      EXPECT_EQ(s.text, " Hello world \xF0\x9F\x98\x80!");
    }
  }
}

// Segments keep only text tokens (ids up to the end-of-text token). The emoji's bytes stay in
// three tokens, and t_dtw stays -1. With use_dtw, token times fall inside their segment; without
// it, they are -1.
TEST_F(TranscriptionRun, KeepsTextTokensAndTheLibrarysMissingTimes) {
  for (const bool tokenTimestamps : {false, true}) {
    SCOPED_TRACE(tokenTimestamps ? "token timestamps" : "no token timestamps");
    whisper_params params = paramsFor(audio_.at("s45"));
    params.use_dtw = tokenTimestamps;
    std::vector<Segment> segments;
    ASSERT_EQ(runWith(model_, params, segments), kTranscriptionOk);
    ASSERT_EQ(segments.size(), 2u);
    const std::vector<std::string> expected = {" Hello", " world", " \xF0\x9F", "\x98", "\x80", "!"};
    for (const Segment& segment : segments) {
      std::vector<std::string> texts;
      for (const Token& token : segment.tokens) {
        texts.push_back(token.text);
        EXPECT_LE(token.id, whisper_token_eot(model_));
        EXPECT_EQ(token.t_dtw, -1) << "no DTW time stays -1 in every slice";
        if (tokenTimestamps) {
          EXPECT_GE(token.t0, segment.t0);
          EXPECT_LE(token.t1, segment.t1);
        } else {
          EXPECT_EQ(token.t0, -1);
          EXPECT_EQ(token.t1, -1);
        }
      }
      EXPECT_EQ(texts, expected);
    }
  }
}

// Each cause of failure returns its own code and leaves no segments; nine beam decoders make a
// slice fail. Without a context or a state the run stops before anything else, even with an empty
// RunSupport.
TEST_F(TranscriptionRun, FailsWithACodePerCause) {
  const fs::path garbage = dir_ / "garbage.wav";
  // 2000 bytes of 'g' are no audio format the decoder knows.
  std::ofstream(garbage) << std::string(2000, 'g');
  struct Case {
    std::string name;
    std::function<void(whisper_params&)> setup;
    int code;
  };
  const Case cases[] = {
      {"no input", [](whisper_params& p) { p.input_files.clear(); }, kNoInput},
      {"unknown language", [](whisper_params& p) { p.language = "xx"; }, kUnknownLanguage},
      {"undecodable file", [&](whisper_params& p) { p.input_files = {garbage.string()}; }, kOpenFailed},
      {"missing file", [&](whisper_params& p) { p.input_files = {(dir_ / "missing.wav").string()}; }, kOpenFailed},
      {"too many decoders", [](whisper_params& p) { p.beam_size = 9; }, kChunkFailed},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    whisper_params params = paramsFor(audio_.at("s20"));
    c.setup(params);
    std::vector<Segment> segments;
    EXPECT_EQ(runWith(model_, params, segments), c.code) << c.name;
    EXPECT_TRUE(segments.empty()) << c.name;
    // The unknown-language error carries the source file's name as well as its message.
    if (c.code == kUnknownLanguage) {
      EXPECT_TRUE(log.contains(el::Level::Error, "transcription_run.cpp:"));
      EXPECT_TRUE(log.contains(el::Level::Error, " - Unknown language: xx"));
    }
  }
  whisper_params params = paramsFor(audio_.at("s20"));
  std::vector<Segment> segments;
  EXPECT_EQ(run(nullptr, state_, params, nullptr, segments, {}), kNoContext);
  EXPECT_EQ(run(model_, nullptr, params, nullptr, segments, {}), kNoState);
}

// The state belongs to the English-only model, so it cannot be state_. With prints on, the run
// rewrites params to "en" and no translation and warns; with no_prints it leaves "de" and
// translate as given and still succeeds.
TEST_F(TranscriptionRun, EnglishOnlyModelDropsOtherLanguagesUnlessPrintsAreOff) {
  whisper_state* state = whisper_init_state(englishModel_);
  for (const bool no_prints : {false, true}) {
    test_support::LogCapture log;
    whisper_params params = paramsFor(audio_.at("s20"));
    params.no_prints = no_prints;
    params.language = "de";
    params.translate = true;
    std::vector<Segment> segments;
    EXPECT_EQ(run(englishModel_, state, params, nullptr, segments, {}), kTranscriptionOk);
    if (no_prints) {
      EXPECT_EQ(params.language, "de");
      EXPECT_TRUE(params.translate);
    } else {
      EXPECT_EQ(params.language, "en");
      EXPECT_FALSE(params.translate);
      EXPECT_TRUE(log.contains(el::Level::Warning,
                               "run: model is not multilingual, ignoring language and translation options"));
      EXPECT_TRUE(
          log.contains(el::Level::Info, "run: processing '" + audio_.at("s20") + "' (320000 samples, 20 sec), "));
      EXPECT_TRUE(log.contains(el::Level::Info, "lang = en, task = transcribe, timestamps = 1, audio_ctx = 0 ..."));
    }
  }
  whisper_free_state(state);
}

// The 32-sample tail is dropped, leaving one slice and one segment; the state's detected language
// is "fr", from the allowed list.
TEST_F(TranscriptionRun, DetectsTheLanguageAmongTheAllowedOnesInEverySlice) {
  whisper_params params = paramsFor(audio_.at("tail"));
  params.language = "auto";
  params.allowed_langs = {"fr", "es"};
  std::vector<Segment> segments;
  ASSERT_EQ(runWith(model_, params, segments), kTranscriptionOk);
  EXPECT_EQ(segments.size(), 1u);
  EXPECT_STREQ(whisper_lang_str(whisper_full_lang_id_from_state(state_)), "fr");
}

// Without input files, a 700000-sample buffer (43.75 s) is recognised in slices starting at 0 and
// 30000 ms, and input_files is set to the single name "buffer".
TEST_F(TranscriptionRun, ReadsASampleBufferInsteadOfFiles) {
  whisper_params params = paramsFor("");
  params.input_files.clear();
  params.audio_buffer.assign(700000, 0.0f);
  std::vector<Segment> segments;
  test_support::LogCapture log;
  ASSERT_EQ(runWith(model_, params, segments), kTranscriptionOk);
  EXPECT_EQ(params.input_files, std::vector<std::string>{"buffer"});
  EXPECT_EQ(starts(segments), (std::vector<int64_t>{0, 30000}));
  EXPECT_TRUE(log.contains(el::Level::Info, "info: using audio buffer as input"));
}

// The threads of this process now.
std::set<int> processThreads() {
  std::set<int> ids;
  // Each entry of /proc/self/task is named by one thread id of this process.
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(std::stoi(entry.path().filename()));
  return ids;
}

// The threads of this process before a run, with those that a sanitizer runtime starts at the first
// thread creation of the process and keeps to its end (ThreadSanitizer's background thread): made
// once here, they belong to the baseline, and what a run leaves beyond it is the run's.
std::set<int> threadsBeforeARun() {
  std::thread([] {}).join();
  return processThreads();
}

TEST_F(TranscriptionRun, ComputesOnThreadsMadeOncePerTurnAndEndsThemWithTheRun) {
  // Before each slice, the threads the run keeps beside the one running it (the library's own workers
  // live only during a computation, so none is seen there). A capacity cut during the first slice comes
  // into force at the turn after it.
  struct Case {
    int capacity;
    int capacityAfterFirstSlice;
    std::vector<size_t> kept;  // per slice
    bool sameThreads;
  };
  // Capacity 3 keeps the same two threads for both slices; a cut to 2 after the first slice leaves
  // one different thread for the second; capacity 1 keeps none.
  const Case cases[] = {{3, 3, {2, 2}, true}, {3, 2, {2, 1}, false}, {1, 1, {0, 0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " then " + std::to_string(c.capacityAfterFirstSlice));
    ComputeThreads budget(c.capacity);
    whisper_params params = paramsFor(audio_["s45"]);
    params.n_threads = c.capacity;
    const std::set<int> before = threadsBeforeARun();
    std::vector<std::set<int>> kept;
    RunSupport support;
    // Runs before each slice: it records the threads beyond the baseline, then sets the capacity
    // that the next turn will use.
    support.beforeRecognition = [&] {
      std::set<int> extra;
      for (int id : processThreads()) {
        if (!before.contains(id)) extra.insert(id);
      }
      kept.push_back(extra);
      budget.setCapacity(static_cast<unsigned>(c.capacityAfterFirstSlice));
    };
    std::vector<Segment> segments;
    {
      // The grant is released when this block ends, before the checks, so the budget reports
      // nothing in use.
      ComputeThreads::Grant turn = budget.acquire(params.n_threads);
      ASSERT_EQ(run(model_, state_, params, nullptr, segments, support, &turn), kTranscriptionOk);
    }
    EXPECT_EQ(starts(segments), (std::vector<int64_t>{0, 30000}));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].size(), c.kept[0]);
    EXPECT_EQ(kept[1].size(), c.kept[1]);
    EXPECT_EQ(kept[0] == kept[1], c.sameThreads);
    // A leftover thread would make the process's threads differ from the baseline.
    EXPECT_EQ(processThreads(), before) << "the run's threads end with it";
    EXPECT_EQ(budget.inUse(), 0u);
  }
  // The state computes on the library's own threads again, not on a pool that has ended.
  whisper_params params = paramsFor(audio_["s20"]);
  std::vector<Segment> segments;
  // Without a grant, the fixture state must still recognise after the grant-based runs.
  ASSERT_EQ(runWith(model_, params, segments), kTranscriptionOk);
  EXPECT_EQ(starts(segments), (std::vector<int64_t>{0}));
}

}  // namespace
