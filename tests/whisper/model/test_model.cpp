/*
 * Builds a Whisper model file in ggml format whose decode is fixed by hand-set weights, and can
 * also write the empty layout of a published model. write() stores the width and encoder depth in
 * file-scope globals and derives the special token ids with vocabFor. buildTensors then creates
 * zeroed tensors and programs the first decoder MLP through ChainBuilder, and vocabWords builds
 * the word list. write() streams the header, zero mel filters, words and tensors to a temporary
 * file that is renamed over the target. Because the builders read those globals, they must be set
 * before buildTensors runs.
 */
#include "test_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ggml.h"
#include "whisper.h"

namespace whisper_test_model {
namespace {

// Set from the options by write() (one model at a time).
int32_t gState = 96;
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kHeads = 6;
int32_t gAudioLayers = 1;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kTextLayers = 4;  // with 6 heads the "tiny" alignment-head presets fit
constexpr int32_t kMels = 80;
constexpr int32_t kFftBins = 201;
// Segment tokens take consecutive ids from here, 1000 to 1005 for the six tokens; vocabWords and
// buildTensors both rely on this base.
constexpr int32_t kFirstWordId = 1000;
constexpr int32_t kFirstExtraWordId = 2000;

// Special token ids follow the library's rules for a vocabulary of n_vocab entries.
struct Vocab {
  // Only nFileWords words are written to the file. The special ids from eot on lie at or past that
  // count (eot equals nFileWords in both variants) and are not written.
  int32_t nVocab, nFileWords, eot, sot, translate, transcribe, noTimestamps, beg;
  int32_t lang(int id) const { return sot + 1 + id; }
  // Timestamps step by 0.02 s from beg, so 1.0 s maps to beg + 50.
  int32_t timestamp(double seconds) const { return beg + static_cast<int32_t>(std::lround(seconds / 0.02)); }
};

// The multilingual ids shift by dt, the number of languages beyond 98. For 51865 entries, dt =
// (51865 - 51765 - 1) - 98 = 1, which gives translate 50358, transcribe 50359, no-timestamps
// 50363, beg 50364, and lang(id) = 50259 + id.
Vocab vocabFor(bool multilingual) {
  if (!multilingual) {
    return {51864, 50256, 50256, 50257, 50357, 50358, 50362, 50363};
  }
  const int32_t nVocab = 51865;
  const int32_t dt = (nVocab - 51765 - 1) - 98;  // languages beyond the first 98
  return {nVocab, 50257, 50257, 50258, 50357 + dt, 50358 + dt, 50362 + dt, 50363 + dt};
}

// ne lists dimensions in ggml order, row length first. f16 marks matrices that may be stored as
// 16-bit or quantized; data always holds floats.
struct Tensor {
  std::string name;
  std::vector<int32_t> ne;
  bool f16;
  std::vector<float> data;
};

// The element count is the product of ne, so {96, 384} gives 36864 zeros.
Tensor zeros(std::string name, std::vector<int32_t> ne, bool f16) {
  size_t n = 1;
  for (int32_t d : ne) n *= static_cast<size_t>(d);
  return {std::move(name), std::move(ne), f16, std::vector<float>(n, 0.0f)};
}

std::string layerName(const char* pattern, int layer) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, layer);
  return buf;
}

// Appends one block's zeroed tensors named prefix.blocks.layer.*; decoder blocks also get a
// cross_attn set. The key projection has no bias tensor.
void addBlock(std::vector<Tensor>& out, const char* prefix, int layer, bool cross) {
  auto name = [&](const char* suffix) {
    return layerName((std::string(prefix) + ".blocks.%d." + suffix).c_str(), layer);
  };
  const int32_t n = gState;
  out.push_back(zeros(name("mlp_ln.weight"), {n}, false));
  out.push_back(zeros(name("mlp_ln.bias"), {n}, false));
  out.push_back(zeros(name("mlp.0.weight"), {n, 4 * n}, true));
  out.push_back(zeros(name("mlp.0.bias"), {4 * n}, false));
  out.push_back(zeros(name("mlp.2.weight"), {4 * n, n}, true));
  out.push_back(zeros(name("mlp.2.bias"), {n}, false));
  std::vector<std::string> attns = {"attn"};
  if (cross) attns.push_back("cross_attn");
  for (const auto& a : attns) {
    out.push_back(zeros(name((a + "_ln.weight").c_str()), {n}, false));
    out.push_back(zeros(name((a + "_ln.bias").c_str()), {n}, false));
    out.push_back(zeros(name((a + ".query.weight").c_str()), {n, n}, true));
    out.push_back(zeros(name((a + ".query.bias").c_str()), {n}, false));
    out.push_back(zeros(name((a + ".key.weight").c_str()), {n, n}, true));
    out.push_back(zeros(name((a + ".value.weight").c_str()), {n, n}, true));
    out.push_back(zeros(name((a + ".value.bias").c_str()), {n}, false));
    out.push_back(zeros(name((a + ".out.weight").c_str()), {n, n}, true));
    out.push_back(zeros(name((a + ".out.bias").c_str()), {n}, false));
  }
}

// Returns a reference into ts, which stays valid only while ts does not grow. Throws when the name
// is absent.
Tensor& find(std::vector<Tensor>& ts, const std::string& name) {
  for (auto& t : ts) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("no tensor " + name);
}

// Exact erf form, used by ChainBuilder to predict a hidden unit's output.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Each chain token gets an input code (a +1/-1 pair in the first dimensions) and each token that the
// chain predicts an output code (a pair further on). The first decoder MLP recognises the input code
// of the current token, removes the token's own embedding from the residual and writes the output
// code of the next token instead; the tied token embedding then scores that code highest.
class ChainBuilder {
 public:
  // Holds references into the tensor vector, so no tensor may be added while the builder lives.
  // find throws if the token embedding or the first block's MLP tensors are missing.
  explicit ChainBuilder(std::vector<Tensor>& tensors)
      : embedding_(find(tensors, "decoder.token_embedding.weight")),
        w0_(find(tensors, "decoder.blocks.0.mlp.0.weight")),
        b0_(find(tensors, "decoder.blocks.0.mlp.0.bias")),
        w2_(find(tensors, "decoder.blocks.0.mlp.2.weight")) {}

  // Reserves input codes for every key and output codes for every target before any rule is written.
  void plan(const std::vector<int32_t>& keys, const std::vector<int32_t>& outputs) {
    // Pair p occupies dimensions 2p and 2p+1, and a token in both lists, such as tsStart, gets
    // both an in pair and an out pair. The multilingual chain uses 12 keys, 9 outputs and the
    // language pair: 22 pairs, or 44 dimensions, within the default width of 96.
    for (int32_t k : keys) inCode_[k] = nextPair_++;
    for (int32_t o : outputs) outCode_[o] = nextPair_++;
    languagePair_ = nextPair_++;
    if (2 * nextPair_ > gState) throw std::runtime_error("test model: state too small");
    // Each key and output token gets +1/-1 on its pairs, so its embedding's squared norm is 2 per
    // pair.
    for (auto [tok, pair] : inCode_) setPair(tok, pair, 1.0);
    for (auto [tok, pair] : outCode_) setPair(tok, pair, 1.0);
  }

  // The token's (v, -v) dotted with the normed pair gives v * perUnit. For n = 96, perUnit = 6 *
  // sqrt(48), about 41.6, so a logit of 20 needs v of about 0.48.
  void setLanguageLogit(int32_t token, double logit) {
    // Final norm turns a lone pair of magnitude T into +-sqrt(n/2); the final norm weight multiplies it.
    const double perUnit = kFinalNormWeight * 2.0 * std::sqrt(gState / 2.0);
    setPair(token, languagePair_, logit / perUnit);
  }

  // After `key`, predict the weighted mix of output codes (largest weight wins, the next is runner-up);
  // an empty list with language=true predicts the language ranking.
  void rule(int32_t key, const std::vector<std::pair<int32_t, double>>& targets, bool language = false) {
    // Each rule claims the next hidden unit. rule must follow plan, since inCode_.at throws for a
    // key without an in pair.
    const int unit = nextUnit_++;
    const int pair = inCode_.at(key);
    const double inv = 1.0 / std::sqrt(2.0);
    // The unit reads only the key's in pair. Attention and positional weights are zero, so the MLP
    // norm sees just the key's embedding with entries e_d * sqrt(n / norm2), and the dot product
    // is sqrt(2) * sqrt(n / norm2).
    w0(unit, 2 * pair) = inv;
    w0(unit, 2 * pair + 1) = -inv;
    // The -4 bias leaves the units of other keys, whose in pairs are orthogonal to the current
    // token, at gelu(-4), about -1.3e-4.
    b0_.data[unit] = kUnitBias;

    // The embedding of `key` as the residual sees it: its own in and out codes.
    std::vector<double> e(gState, 0.0);
    double norm2 = 0.0;
    for (int d = 0; d < gState; ++d) {
      e[d] = embedding(key, d);
      norm2 += e[d] * e[d];
    }
    // With n = 96, a key holding only its in pair has norm2 = 2 and z = 9.80 - 4 = 5.80. A key
    // that is also an output has norm2 = 4 and z = 6.93 - 4 = 2.93.
    const double z = std::sqrt(2.0) * std::sqrt(static_cast<double>(gState)) / std::sqrt(norm2) + kUnitBias;
    const double g = gelu(z);

    std::vector<double> delta(gState, 0.0);
    // The unit adds delta to the residual and cancels the key's own embedding. The final norm then
    // sees only the predicted pairs, which the later all-zero blocks pass unchanged.
    for (int d = 0; d < gState; ++d) delta[d] = -e[d];
    // With no targets the language pair stands alone, which is the case that setLanguageLogit's
    // scale assumes.
    if (language) {
      delta[2 * languagePair_] += 1.0;
      delta[2 * languagePair_ + 1] -= 1.0;
    }
    for (auto [tok, weight] : targets) {
      const int p = outCode_.at(tok);
      delta[2 * p] += weight;
      delta[2 * p + 1] -= weight;
    }
    // Dividing by g makes the unit's contribution w2 * g equal delta; float and 16-bit storage
    // round it.
    for (int d = 0; d < gState; ++d) w2(d, unit) = static_cast<float>(delta[d] / g);
  }

  static constexpr double kFinalNormWeight = 3.0;

 private:
  static constexpr double kUnitBias = -4.0;

  // Flat views: embedding and w0 rows are gState long and w2 rows are 4 * gState long, matching
  // each tensor's ne.
  float& embedding(int32_t token, int d) { return embedding_.data[static_cast<size_t>(token) * gState + d]; }
  float& w0(int unit, int d) { return w0_.data[static_cast<size_t>(unit) * gState + d]; }
  float& w2(int d, int unit) { return w2_.data[static_cast<size_t>(d) * 4 * gState + unit]; }
  void setPair(int32_t token, int pair, double v) {
    embedding(token, 2 * pair) = static_cast<float>(v);
    embedding(token, 2 * pair + 1) = static_cast<float>(-v);
  }

  Tensor& embedding_;
  Tensor& w0_;
  Tensor& b0_;
  Tensor& w2_;
  std::map<int32_t, int> inCode_, outCode_;
  int nextPair_ = 0;
  int languagePair_ = -1;
  int nextUnit_ = 0;
};

std::vector<Tensor> buildTensors(const Vocab& v, const Options& options) {
  const int32_t n = gState;
  std::vector<Tensor> ts;
  ts.push_back(zeros("encoder.positional_embedding", {n, kAudioCtx}, false));
  ts.push_back(zeros("encoder.conv1.weight", {3, kMels, n}, true));
  ts.push_back(zeros("encoder.conv1.bias", {1, n}, false));
  ts.push_back(zeros("encoder.conv2.weight", {3, n, n}, true));
  ts.push_back(zeros("encoder.conv2.bias", {1, n}, false));
  ts.push_back(zeros("encoder.ln_post.weight", {n}, false));
  ts.push_back(zeros("encoder.ln_post.bias", {n}, false));
  for (int i = 0; i < gAudioLayers; ++i) addBlock(ts, "encoder", i, false);
  ts.push_back(zeros("decoder.positional_embedding", {n, kTextCtx}, false));
  ts.push_back(zeros("decoder.token_embedding.weight", {n, v.nVocab}, true));
  ts.push_back(zeros("decoder.ln.weight", {n}, false));
  ts.push_back(zeros("decoder.ln.bias", {n}, false));
  for (int i = 0; i < kTextLayers; ++i) addBlock(ts, "decoder", i, true);

  // Sets every layer norm weight to 1 so that norms only normalise; matching on "ln" and ".weight"
  // hits exactly the norm tensors built above.
  for (auto& t : ts) {
    const bool isNormWeight = t.name.find("ln") != std::string::npos && t.name.ends_with(".weight");
    if (isNormWeight) std::fill(t.data.begin(), t.data.end(), 1.0f);
  }
  // This weight scales every logit; setLanguageLogit divides by it.
  auto& finalNorm = find(ts, "decoder.ln.weight");
  std::fill(finalNorm.data.begin(), finalNorm.data.end(), static_cast<float>(ChainBuilder::kFinalNormWeight));

  const int nWords = static_cast<int>(segmentTokens().size());
  std::vector<int32_t> words;
  for (int i = 0; i < nWords; ++i) words.push_back(kFirstWordId + i);
  const int32_t tsStart = v.beg;
  const int32_t tsEnd = v.timestamp(kSegmentEndSeconds);

  // keys are the tokens a rule fires on; outputs are the tokens a rule can predict.
  std::vector<int32_t> keys = {v.sot, v.noTimestamps, tsStart, tsEnd};
  if (options.multilingual) {
    keys.push_back(v.transcribe);
    keys.push_back(v.translate);
  }
  keys.insert(keys.end(), words.begin(), words.end());
  std::vector<int32_t> outputs = {tsStart, tsEnd, v.eot};
  outputs.insert(outputs.end(), words.begin(), words.end());

  ChainBuilder chain(ts);
  chain.plan(keys, outputs);

  if (options.multilingual) {
    // Ranking: the listed languages first, then the rest by id.
    std::vector<int> order;
    std::set<int> seen;
    for (const auto& code : options.languageOrder) {
      const int id = whisper_lang_id(code.c_str());
      if (id < 0) throw std::runtime_error("unknown language code " + code);
      if (seen.insert(id).second) order.push_back(id);
    }
    // For 51865 entries this is 99, the same count that vocabFor's dt assumes.
    const int nLanguages = v.nVocab - 51765 - 1;
    for (int id = 0; id < nLanguages; ++id) {
      if (seen.insert(id).second) order.push_back(id);
    }
    for (size_t rank = 0; rank < order.size(); ++rank) {
      // Only listed codes can reach this: a code whose id lies beyond this vocabulary's languages
      // gets no logit.
      if (order[rank] >= nLanguages) continue;
      // Rank r gets logit 20 - r, so the default order gives en 20, de 19, fr 18.
      chain.setLanguageLogit(v.lang(order[rank]), 20.0 - kLanguageLogitStep * static_cast<double>(rank));
    }
    // After sot the model predicts only the language ranking. Language tokens are not keys; after
    // transcribe or translate the prediction is <|0.00|>.
    chain.rule(v.sot, {}, true);
    chain.rule(v.transcribe, {{tsStart, 1.0}});
    chain.rule(v.translate, {{tsStart, 1.0}});
  } else {
    chain.rule(v.sot, {{tsStart, 1.0}});
  }
  chain.rule(v.noTimestamps, {{words.front(), 1.0}});
  chain.rule(tsStart, {{words.front(), 1.0}});
  // Each word predicts the next one, so the chain runs through segmentTokens in order.
  for (int i = 0; i + 1 < nWords; ++i) chain.rule(words[i], {{words[i + 1], 1.0}});
  // Without timestamps the closing timestamp is masked and the runner-up, end of text, follows.
  chain.rule(words.back(), {{tsEnd, 1.0}, {v.eot, 0.8}});
  chain.rule(tsEnd, {{v.eot, 1.0}});
  return ts;
}

std::vector<std::string> vocabWords(const Vocab& v, const std::vector<std::string>& extraWords) {
  // The decoder looks these up by text; the rest only need to be distinct.
  std::map<int, std::string> fixed = {{220, " "}, {532, " -"}, {705, " '"}};
  for (size_t i = 0; i < segmentTokens().size(); ++i) fixed[kFirstWordId + static_cast<int>(i)] = segmentTokens()[i];
  std::set<std::string> known;
  for (const auto& [id, word] : fixed) known.insert(word);
  int32_t next = kFirstExtraWordId;
  for (const auto& word : extraWords) {
    // Duplicates and words already present are skipped without using an id. With --byte-tokens,
    // the 255 one-byte words lose the four already present, so 251 land at ids 2000 to 2250.
    if (!known.insert(word).second) continue;
    if (next >= v.nFileWords) throw std::runtime_error("test model: too many extra words");
    fixed[next++] = word;
  }
  std::vector<std::string> words;
  words.reserve(v.nFileWords);
  // Exactly nFileWords entries are produced; every id without a fixed word gets the filler "@id".
  for (int i = 0; i < v.nFileWords; ++i) {
    const auto it = fixed.find(i);
    char filler[16];
    std::snprintf(filler, sizeof filler, "@%d", i);
    words.emplace_back(it != fixed.end() ? it->second : std::string(filler));
  }
  return words;
}

template <typename T>
void put(std::ofstream& out, T value) {
  // Writes the value's raw bytes in host byte order.
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The type a tensor is stored with for the header's ftype: vectors, positional embeddings and conv
// biases stay 32-bit, conv kernels 16-bit unless everything is 32-bit, weight matrices take the ftype.
ggml_type storedType(const Tensor& t, int32_t ftype) {
  // With ftype 7, for example, a 2-D weight becomes Q8_0, the 3-D conv kernels stay F16 and
  // vectors stay F32.
  if (!t.f16 || ftype == 0) return GGML_TYPE_F32;
  if (t.ne.size() != 2 || ftype == 1) return GGML_TYPE_F16;
  switch (ftype) {
    case 2:
      return GGML_TYPE_Q4_0;
    case 3:
      return GGML_TYPE_Q4_1;
    case 7:
      return GGML_TYPE_Q8_0;
    case 8:
      return GGML_TYPE_Q5_0;
    case 9:
      return GGML_TYPE_Q5_1;
    default:
      throw std::runtime_error("test model: unsupported ftype " + std::to_string(ftype));
  }
}

void writeData(std::ofstream& out, const Tensor& t, ggml_type type) {
  if (type == GGML_TYPE_F32) {
    out.write(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
  } else if (type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(t.data.size());
    for (size_t i = 0; i < half.size(); ++i) half[i] = ggml_fp32_to_fp16(t.data[i]);
    out.write(reinterpret_cast<const char*>(half.data()), half.size() * sizeof(ggml_fp16_t));
  } else {
    // Quantization works row by row over ne[0] values, which must be a multiple of the type's
    // block size; 96, 384 and four times either are.
    const int64_t row = t.ne[0];
    const int64_t rows = static_cast<int64_t>(t.data.size()) / row;
    std::vector<char> packed(ggml_row_size(type, row) * rows);
    ggml_quantize_chunk(type, t.data.data(), packed.data(), 0, rows, row, nullptr);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  }
}

}  // namespace

// Built once on first use and shared by vocabWords and buildTensors.
const std::vector<std::string>& segmentTokens() {
  static const std::vector<std::string> tokens = {" Hello", " world", " \xF0\x9F", "\x98", "\x80", "!"};
  return tokens;
}

const std::vector<PublishedShape>& publishedShapes() {
  static const std::vector<PublishedShape> shapes = {
      {"tiny.en", 51864, 384, 6, 4, 4, 80},
      {"tiny", 51865, 384, 6, 4, 4, 80},
      {"base.en", 51864, 512, 8, 6, 6, 80},
      {"base", 51865, 512, 8, 6, 6, 80},
      {"small.en", 51864, 768, 12, 12, 12, 80},
      {"small", 51865, 768, 12, 12, 12, 80},
      {"medium.en", 51864, 1024, 16, 24, 24, 80},
      {"medium", 51865, 1024, 16, 24, 24, 80},
      {"large-v2", 51865, 1280, 20, 32, 32, 80},
      {"large-v3", 51866, 1280, 20, 32, 32, 128},
      {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128},
  };
  return shapes;
}

// Writes the same header fields as write. Each tensor gets its record header followed by a seek
// over its data instead of the data. resize_file then extends the file over the last seek, which
// no write follows, so every data range reads as zeros.
void writeShapeOnly(const std::string& path, const PublishedShape& h, int32_t ftype, ggml_type type) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto i32 = [&](int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  i32(0x67676d6c);
  for (int32_t v :
       {h.nVocab, 1500, h.state, h.heads, h.audioLayers, 448, h.state, h.heads, h.textLayers, h.mels, ftype}) {
    i32(v);
  }
  i32(h.mels);
  i32(201);
  out.write(std::vector<char>(size_t(h.mels) * 201 * 4).data(), std::streamsize(h.mels) * 201 * 4);
  i32(3);
  for (const std::string word : {"!", " the", " world"}) {
    i32(int32_t(word.size()));
    out.write(word.data(), std::streamsize(word.size()));
  }
  uint64_t end = 0;
  auto tensor = [&](const std::string& name, ggml_type tensorType, std::vector<int32_t> ne) {
    i32(int32_t(ne.size()));
    i32(int32_t(name.size()));
    i32(tensorType);
    for (int32_t d : ne) i32(d);
    out.write(name.data(), std::streamsize(name.size()));
    // The type's bytes per block, times blocks per row, times the other dims. F16 has one value
    // per block, so {384, 51865} takes 2 * 384 * 51865 bytes.
    uint64_t bytes = ggml_type_size(tensorType) * uint64_t(ne[0] / ggml_blck_size(tensorType));
    for (size_t i = 1; i < ne.size(); ++i) bytes *= uint64_t(ne[i]);
    out.seekp(std::streamoff(bytes), std::ios::cur);
    // After the last tensor this is the final file size.
    end = uint64_t(out.tellp());
  };
  const int32_t n = h.state;
  auto block = [&](const std::string& prefix, bool cross) {
    tensor(prefix + "mlp_ln.weight", GGML_TYPE_F32, {n});
    tensor(prefix + "mlp_ln.bias", GGML_TYPE_F32, {n});
    tensor(prefix + "mlp.0.weight", type, {n, 4 * n});
    tensor(prefix + "mlp.0.bias", GGML_TYPE_F32, {4 * n});
    tensor(prefix + "mlp.2.weight", type, {4 * n, n});
    tensor(prefix + "mlp.2.bias", GGML_TYPE_F32, {n});
    for (std::string a : {"attn", "cross_attn"}) {
      if (a == "cross_attn" && !cross) continue;
      tensor(prefix + a + "_ln.weight", GGML_TYPE_F32, {n});
      tensor(prefix + a + "_ln.bias", GGML_TYPE_F32, {n});
      tensor(prefix + a + ".query.weight", type, {n, n});
      tensor(prefix + a + ".query.bias", GGML_TYPE_F32, {n});
      tensor(prefix + a + ".key.weight", type, {n, n});
      tensor(prefix + a + ".value.weight", type, {n, n});
      tensor(prefix + a + ".value.bias", GGML_TYPE_F32, {n});
      tensor(prefix + a + ".out.weight", type, {n, n});
      tensor(prefix + a + ".out.bias", GGML_TYPE_F32, {n});
    }
  };
  tensor("encoder.positional_embedding", GGML_TYPE_F32, {n, 1500});
  tensor("encoder.conv1.weight", GGML_TYPE_F16, {3, h.mels, n});
  tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, n});
  tensor("encoder.conv2.weight", GGML_TYPE_F16, {3, n, n});
  tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, n});
  for (int i = 0; i < h.audioLayers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  tensor("encoder.ln_post.weight", GGML_TYPE_F32, {n});
  tensor("encoder.ln_post.bias", GGML_TYPE_F32, {n});
  tensor("decoder.positional_embedding", GGML_TYPE_F32, {n, 448});
  tensor("decoder.token_embedding.weight", type, {n, h.nVocab});
  for (int i = 0; i < h.textLayers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  tensor("decoder.ln.weight", GGML_TYPE_F32, {n});
  tensor("decoder.ln.bias", GGML_TYPE_F32, {n});
  out.close();
  std::filesystem::resize_file(path, end);
}

bool write(const std::string& path, const Options& options, std::string& error) {
  try {
    // Set first, because the builders below read these globals.
    gState = options.state;
    gAudioLayers = options.audioLayers;
    const Vocab v = vocabFor(options.multilingual);
    const auto tensors = buildTensors(v, options);
    const auto words = vocabWords(v, options.extraWords);

    const std::filesystem::path target(path);
    // Writing to a .tmp sibling and renaming it means a failed write leaves the target path
    // untouched.
    const std::filesystem::path tmp = target.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open " + tmp.string());
      // The magic comes first, then eleven int32 hyperparameters ending in ftype. The mel filter
      // size and zeroed filters follow, then the word count and each word after its uint32 length.
      put<uint32_t>(out, 0x67676d6c);  // "ggml"
      for (int32_t h : {v.nVocab, kAudioCtx, gState, kHeads, gAudioLayers, kTextCtx, gState, kHeads, kTextLayers, kMels,
                        options.ftype}) {
        put(out, h);
      }
      put(out, kMels);
      put(out, kFftBins);
      const std::vector<float> filters(static_cast<size_t>(kMels) * kFftBins, 0.0f);
      out.write(reinterpret_cast<const char*>(filters.data()), filters.size() * sizeof(float));
      put<int32_t>(out, static_cast<int32_t>(words.size()));
      for (const auto& w : words) {
        put<uint32_t>(out, static_cast<uint32_t>(w.size()));
        out.write(w.data(), w.size());
      }
      // Each tensor record holds the dim count, name length, type, dims and name, then the data in
      // the stored type.
      for (const auto& t : tensors) {
        const ggml_type type = storedType(t, options.ftype);
        put<int32_t>(out, static_cast<int32_t>(t.ne.size()));
        put<int32_t>(out, static_cast<int32_t>(t.name.size()));
        put<int32_t>(out, type);
        for (int32_t d : t.ne) put(out, d);
        out.write(t.name.data(), t.name.size());
        writeData(out, t, type);
      }
      out.flush();
      // Checked after the flush so that failures of buffered writes also reach error.
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, target);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace whisper_test_model
