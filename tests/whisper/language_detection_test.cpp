// Language detection restricted to allowed languages, on the fixed-output test model whose ranking
// is en > de > fr > es > it > the rest.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_model.h"
#include "whisper.h"

namespace {

// Holds every message the library logs once captureLog is installed, in order. Tests clear it and
// then search it for expected text.
std::vector<std::string> g_log;

// A null text is stored as an empty line, so joining or searching the log never reads through
// null.
void captureLog(ggml_log_level, const char* text, void*) { g_log.emplace_back(text ? text : ""); }

// Lets unique_ptr release contexts and states through the library's own free functions.
struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

// Writes a generated test model into a temp directory named after the process id, so concurrent
// test processes do not share files. A write failure is recorded without stopping. The path is
// still returned, so the caller's null check on the loaded context ends the test.
std::filesystem::path makeModel(const std::string& name, bool multilingual) {
  const auto dir = std::filesystem::temp_directory_path() / ("whisper_detection_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  whisper_test_model::Options options;
  options.multilingual = multilingual;
  std::string error;
  const auto path = dir / name;
  if (!whisper_test_model::write(path.string(), options, error)) {
    ADD_FAILURE() << error;
  }
  return path;
}

// Loads without a state, so each test can make its own. The GPU is switched off so only the CPU
// path runs.
ContextPtr load(const std::filesystem::path& path) {
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  return ContextPtr(whisper_init_from_file_with_params_no_state(path.c_str(), params));
}

// Builds 32000 samples at the library's 16 kHz: a 440 Hz sine of amplitude 0.1. The model's output
// is fixed, so the content only has to fill two seconds.
std::vector<float> twoSecondsOfTone() {
  std::vector<float> pcm(2 * WHISPER_SAMPLE_RATE);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(2.0 * M_PI * 440.0 * i / WHISPER_SAMPLE_RATE);
  return pcm;
}

// One context is built once and shared by the whole suite. Each test gets a fresh state holding
// the mel of the tone, so no test sees another's decoding state.
class LanguageDetection : public testing::Test {
 protected:
  // The log hook is installed before loading so that load messages are captured too. A failed
  // ASSERT here ends only this function, which is why SetUp checks ctx_ again for every test.
  static void SetUpTestSuite() {
    whisper_log_set(captureLog, nullptr);
    modelPath_ = makeModel("multilingual.bin", true);
    ctx_ = load(modelPath_).release();
    ASSERT_NE(ctx_, nullptr);
  }
  // Frees the shared context and deletes the per-process model directory with everything in it.
  static void TearDownTestSuite() {
    whisper_free(ctx_);
    ctx_ = nullptr;
    std::filesystem::remove_all(modelPath_.parent_path());
  }
  // Computes the mel with 2 threads. The log is cleared last, so each test sees only messages from
  // its own calls.
  void SetUp() override {
    ASSERT_NE(ctx_, nullptr);
    state_.reset(whisper_init_state(ctx_));
    ASSERT_NE(state_, nullptr);
    const auto pcm = twoSecondsOfTone();
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx_, state_.get(), pcm.data(), static_cast<int>(pcm.size()), 2), 0);
    g_log.clear();
  }

  // Probabilities start at -1 so that unwritten entries show.
  std::vector<float> freshProbs() const { return std::vector<float>(whisper_lang_max_id() + 1, -1.0f); }

  // Uses 2 threads and an offset in ms. An empty list is passed as null, which means no
  // restriction whatever the count. Returns the chosen language id or a negative error code.
  int detect(std::vector<const char*> list, int count, std::vector<float>& probs, int offsetMs = 0) {
    return whisper_lang_auto_detect_with_state_and_heuristics(ctx_, state_.get(), offsetMs, 2, probs.data(),
                                                              list.empty() ? nullptr : list.data(), count);
  }

  // Gives the library id of a language code, used as an index into the probabilities vector.
  static int id(const char* code) { return whisper_lang_id(code); }

  static inline std::filesystem::path modelPath_;
  static inline whisper_context* ctx_ = nullptr;
  StatePtr state_;
};

// A count of zero or below ignores the list, and a null list ignores the count. Both give the
// stock id and probabilities identical to the stock ones.
TEST_F(LanguageDetection, WithoutAListMatchesTheStockDetection) {
  auto stock = freshProbs();
  const int stockId = whisper_lang_auto_detect_with_state(ctx_, state_.get(), 0, 2, stock.data());
  EXPECT_EQ(stockId, id("en"));

  for (int count : {0, -3}) {
    auto probs = freshProbs();
    EXPECT_EQ(detect({"de"}, count, probs), stockId) << "count " << count;
    EXPECT_EQ(probs, stock) << "count " << count;
  }
  auto probs = freshProbs();
  EXPECT_EQ(whisper_lang_auto_detect_with_state_and_heuristics(ctx_, state_.get(), 0, 2, probs.data(), nullptr, 5),
            stockId);
  EXPECT_EQ(probs, stock);
}

TEST_F(LanguageDetection, RanksFollowTheModel) {
  auto stock = freshProbs();
  whisper_lang_auto_detect_with_state(ctx_, state_.get(), 0, 2, stock.data());
  EXPECT_GT(stock[id("en")], stock[id("de")]);
  EXPECT_GT(stock[id("de")], stock[id("fr")]);
  EXPECT_GT(stock[id("fr")], stock[id("es")]);
}

// The stock probabilities are the reference for the renormalised shares checked below.
TEST_F(LanguageDetection, ChoosesOnlyAmongAllowedLanguages) {
  auto stock = freshProbs();
  whisper_lang_auto_detect_with_state(ctx_, state_.get(), 0, 2, stock.data());

  struct Case {
    const char* name;
    std::vector<const char*> list;
    int count;
    const char* expected;
    std::vector<const char*> candidates;  // empty: every language
  };
  // Each case gives a list, the count read from it, the expected winner and the codes that really
  // compete. Unknown, upper-case and null entries are dropped and duplicates count once. A list
  // with no known code falls back to every language.
  const std::vector<Case> cases = {
      {"two known codes", {"de", "fr"}, 2, "de", {"de", "fr"}},
      {"one code", {"de"}, 1, "de", {"de"}},
      {"unknown code skipped", {"en", "xx"}, 2, "en", {"en"}},
      {"upper case is not a code", {"EN", "de"}, 2, "de", {"de"}},
      {"duplicates add nothing", {"fr", "de", "fr"}, 3, "de", {"de", "fr"}},
      {"only the first count entries", {"fr", "de"}, 1, "fr", {"fr"}},
      {"null entry skipped", {nullptr, "fr"}, 2, "fr", {"fr"}},
      {"no known code means every language", {"xx"}, 1, "en", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probs = freshProbs();
    ASSERT_EQ(detect(c.list, c.count, probs), id(c.expected));
    if (c.candidates.empty()) {
      EXPECT_EQ(probs, stock);
      continue;
    }
    // For de and fr, sum adds their new probabilities and stockSum their stock ones. The new pair
    // must total 1.
    double sum = 0.0, stockSum = 0.0;
    for (const char* code : c.candidates) {
      sum += probs[id(code)];
      stockSum += stock[id(code)];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (const char* code : c.candidates) {
      // A softmax over the candidates alone: each keeps its share of the stock probabilities.
      EXPECT_NEAR(probs[id(code)], stock[id(code)] / stockSum, 1e-5) << code;
    }
    // Counts entries that moved off the -1 sentinel; only candidate languages may be written.
    int written = 0;
    for (float p : probs) written += p != -1.0f;
    EXPECT_EQ(written, static_cast<int>(c.candidates.size())) << "entries of other languages stay untouched";
  }
}

// Offsets become 10 ms mel frames: -5 ms still lands on frame 0, while -10 ms returns -1. 2000 ms
// lies past the last reachable 1990 ms and returns -2. Both failures must also log exactly these
// messages.
TEST_F(LanguageDetection, OffsetsOutsideTheAudioFail) {
  auto probs = freshProbs();
  EXPECT_EQ(detect({"de"}, 1, probs, -5), id("de")) << "-5 ms rounds to frame 0";
  EXPECT_EQ(detect({"de"}, 1, probs, -10), -1);
  EXPECT_EQ(detect({"de"}, 1, probs, 2000), -2) << "199 frames of 10 ms";
  std::string all;
  for (const auto& line : g_log) all += line;
  EXPECT_NE(all.find("offset -10ms is before the start of the audio"), std::string::npos) << all;
  EXPECT_NE(all.find("offset 2000ms is past the end of the audio (1990ms)"), std::string::npos) << all;
}

// Checks defaults of the fields around allowed_langs and n_allowed_langs. Since the defaults are
// set by position, a misplaced value would show here as a wrong default.
TEST(FullParams, DefaultsKeepTheirPlaces) {
  const auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.allowed_langs, nullptr);
  EXPECT_EQ(p.n_allowed_langs, 0);
  EXPECT_STREQ(p.language, "en");
  EXPECT_FALSE(p.detect_language);
  // The fields after the new ones are filled by position.
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_FALSE(p.suppress_nst);
  EXPECT_FLOAT_EQ(p.temperature, 0.0f);
  EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
  EXPECT_FLOAT_EQ(p.length_penalty, -1.0f);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_FLOAT_EQ(p.grammar_penalty, 100.0f);
}

// Runs full transcription on the shared context with the per-test state, 2 threads and no progress
// or timestamp printing.
class FullRun : public LanguageDetection {
 protected:
  whisper_full_params params(const char* language) {
    auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 2;
    p.language = language;
    p.print_progress = false;
    p.print_timestamps = false;
    return p;
  }
  // Passes the tone again as PCM, and the full run computes its own mel from it.
  int run(const whisper_full_params& p) {
    const auto pcm = twoSecondsOfTone();
    return whisper_full_with_state(ctx_, state_.get(), p, pcm.data(), static_cast<int>(pcm.size()));
  }
  // Returns the first captured line that reports a detected language, or empty when detection did
  // not run.
  std::string detectedLine() const {
    for (const auto& line : g_log) {
      if (line.find("auto-detected language") != std::string::npos) return line;
    }
    return "";
  }
};

// The printed probability should be de's share of the de+fr stock mass. The expected line formats
// it with %f to six decimals.
TEST_F(FullRun, AutoDetectionUsesTheAllowedLanguages) {
  auto stock = freshProbs();
  whisper_lang_auto_detect_with_state(ctx_, state_.get(), 0, 2, stock.data());
  const double share = stock[id("de")] / (stock[id("de")] + stock[id("fr")]);
  g_log.clear();

  // The params keep only a pointer, so this vector must outlive the run.
  std::vector<const char*> allowed = {"de", "fr"};
  auto p = params("auto");
  p.allowed_langs = allowed.data();
  p.n_allowed_langs = 2;
  ASSERT_EQ(run(p), 0);
  EXPECT_EQ(whisper_full_lang_id_from_state(state_.get()), id("de"));
  char expected[128];
  std::snprintf(expected, sizeof expected, "auto-detected language: de (p = %f)", share);
  EXPECT_NE(detectedLine().find(expected), std::string::npos) << detectedLine();

  // The fixed segment of the test model.
  ASSERT_EQ(whisper_full_n_segments_from_state(state_.get()), 1);
  EXPECT_STREQ(whisper_full_get_segment_text_from_state(state_.get(), 0), " Hello world \xF0\x9F\x98\x80!");
  // The fixed segment must start at 0 and end at 100.
  EXPECT_EQ(whisper_full_get_segment_t0_from_state(state_.get(), 0), 0);
  EXPECT_EQ(whisper_full_get_segment_t1_from_state(state_.get(), 0), 100);
}

// "auto", the empty string and null each lead to detection over every language, so the top-ranked
// en wins.
TEST_F(FullRun, WithoutAListDetectsTheTopLanguage) {
  for (const char* language : {"auto", "", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(run(params(language)), 0);
    EXPECT_EQ(whisper_full_lang_id_from_state(state_.get()), id("en"));
  }
}

// detect_language makes the run detect and return without decoding, even with language set to de.
// With fr the only allowed code, its share is 1, printed as 1.000000.
TEST_F(FullRun, DetectLanguageOnlyStopsAfterDetection) {
  std::vector<const char*> allowed = {"fr"};
  auto p = params("de");
  p.detect_language = true;
  p.allowed_langs = allowed.data();
  p.n_allowed_langs = 1;
  ASSERT_EQ(run(p), 0);
  EXPECT_EQ(whisper_full_lang_id_from_state(state_.get()), id("fr"));
  EXPECT_EQ(whisper_full_n_segments_from_state(state_.get()), 0);
  EXPECT_NE(detectedLine().find("auto-detected language: fr (p = 1.000000)"), std::string::npos) << detectedLine();
}

// A fixed language prints no detection line and still decodes the one segment.
TEST_F(FullRun, AnExplicitLanguageSkipsDetection) {
  ASSERT_EQ(run(params("fr")), 0);
  EXPECT_EQ(detectedLine(), "");
  EXPECT_EQ(whisper_full_n_segments_from_state(state_.get()), 1);
}

// With default params, an English-only model must decode the same fixed segment as the
// multilingual one. Its directory is removed at the end.
TEST(EnglishModel, DecodesTheSameSegment) {
  whisper_log_set(captureLog, nullptr);
  const auto path = makeModel("english.bin", false);
  auto ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(whisper_is_multilingual(ctx.get()));
  StatePtr state(whisper_init_state(ctx.get()));
  auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 2;
  p.print_progress = false;
  const auto pcm = twoSecondsOfTone();
  ASSERT_EQ(whisper_full_with_state(ctx.get(), state.get(), p, pcm.data(), static_cast<int>(pcm.size())), 0);
  ASSERT_EQ(whisper_full_n_segments_from_state(state.get()), 1);
  EXPECT_STREQ(whisper_full_get_segment_text_from_state(state.get(), 0), " Hello world \xF0\x9F\x98\x80!");
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
