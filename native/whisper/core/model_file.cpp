#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "ggml.h"
#include "model_reader.h"
#include "whisper_params.h"

namespace norva_whisper {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml", the library's GGML_FILE_MAGIC
// Every model covers the library's 30-second window: 3000 mel frames (a hop of 160 samples at 16 kHz)
// that the encoder's stride-2 convolution turns into 1500 positions. The decoder has the library's 448
// text positions; the library reserves logits for every one of them over the whole vocabulary.
constexpr int32_t kAudioCtx = WHISPER_CHUNK_SIZE * WHISPER_SAMPLE_RATE / WHISPER_HOP_LENGTH / 2;
constexpr int32_t kTextCtx = 448;
// The mel filter bank maps the bins of one frame's spectrum (n_fft 400 gives 201) to the mel bands.
constexpr int32_t kFftBins = 1 + WHISPER_N_FFT / 2;
// The largest model type the library knows (large) has 32 layers.
constexpr int32_t kMaxLayers = 32;
// English-only vocabularies have 51864 tokens, multilingual ones 51765 + 1 + one per language; the
// library names the language tokens from its language table, so it cannot take more languages than that.
constexpr int32_t kEnglishVocab = 51864;
constexpr int32_t kVocabBeforeLanguages = 51765 + 1;
constexpr int32_t kMaxNameLength = 64;

// The weight types the header's ftype selects, as the library maps them (ggml_ftype_to_ggml_type, which
// aborts on any other value).
bool weightType(int32_t ftype, ggml_type& type) {
  static const std::map<int32_t, ggml_type> kTypes = {
      {GGML_FTYPE_ALL_F32, GGML_TYPE_F32},
      {GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16},
      {GGML_FTYPE_MOSTLY_BF16, GGML_TYPE_BF16},
      {GGML_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0},
      {GGML_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1},
      {GGML_FTYPE_MOSTLY_Q1_0, GGML_TYPE_Q1_0},
      {GGML_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0},
      {GGML_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1},
      {GGML_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0},
      {GGML_FTYPE_MOSTLY_MXFP4, GGML_TYPE_MXFP4},
      {GGML_FTYPE_MOSTLY_NVFP4, GGML_TYPE_NVFP4},
      {GGML_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K},
      {GGML_FTYPE_MOSTLY_Q3_K, GGML_TYPE_Q3_K},
      {GGML_FTYPE_MOSTLY_Q4_K, GGML_TYPE_Q4_K},
      {GGML_FTYPE_MOSTLY_Q5_K, GGML_TYPE_Q5_K},
      {GGML_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K},
      {GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_IQ2_XXS},
      {GGML_FTYPE_MOSTLY_IQ2_XS, GGML_TYPE_IQ2_XS},
      {GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_TYPE_IQ3_XXS},
      {GGML_FTYPE_MOSTLY_IQ1_S, GGML_TYPE_IQ1_S},
      {GGML_FTYPE_MOSTLY_IQ1_M, GGML_TYPE_IQ1_M},
      {GGML_FTYPE_MOSTLY_IQ4_NL, GGML_TYPE_IQ4_NL},
      {GGML_FTYPE_MOSTLY_IQ4_XS, GGML_TYPE_IQ4_XS},
      {GGML_FTYPE_MOSTLY_IQ3_S, GGML_TYPE_IQ3_S},
      {GGML_FTYPE_MOSTLY_IQ2_S, GGML_TYPE_IQ2_S},
  };
  const auto it = kTypes.find(ftype);
  if (it == kTypes.end()) return false;
  type = it->second;
  return true;
}

struct Header {
  int32_t nVocab, nAudioCtx, nAudioState, nAudioHead, nAudioLayer, nTextCtx, nTextState, nTextHead, nTextLayer, nMels,
      ftype;
};

using Shape = std::array<int64_t, 4>;

struct Expected {
  ggml_type type;
  Shape ne;
  bool seen = false;
};

std::string shapeText(const Shape& ne) {
  std::ostringstream out;
  out << "[" << ne[0] << ", " << ne[1] << ", " << ne[2] << ", " << ne[3] << "]";
  return out.str();
}

// Bytes of a tensor's data, or 0 when its rows do not split into the type's blocks or the size would
// not fit 64 bits.
uint64_t dataBytes(ggml_type type, const Shape& ne) {
  const int64_t block = ggml_blck_size(type);
  if (block <= 0 || ne[0] % block != 0) return 0;
  unsigned __int128 bytes = ggml_type_size(type);
  bytes *= static_cast<uint64_t>(ne[0] / block);
  for (int i = 1; i < 4; ++i) bytes *= static_cast<uint64_t>(ne[i]);
  return bytes > std::numeric_limits<uint64_t>::max() ? 0 : static_cast<uint64_t>(bytes);
}

std::string checkHeader(const Header& h, ggml_type& wtype) {
  std::ostringstream problem;
  const int32_t maxVocab = kVocabBeforeLanguages + whisper_lang_max_id() + 1;
  if (h.nVocab < kEnglishVocab || h.nVocab > maxVocab) {
    problem << "n_vocab " << h.nVocab << " is not a vocabulary size the library knows (" << kEnglishVocab << " to "
            << maxVocab << ")";
  } else if (h.nAudioCtx != kAudioCtx || h.nTextCtx != kTextCtx) {
    problem << "contexts " << h.nAudioCtx << " and " << h.nTextCtx << " are not the library's " << kAudioCtx << " and "
            << kTextCtx;
  } else if (h.nAudioState <= 0 || h.nAudioState != h.nTextState || h.nAudioState > INT32_MAX / 4) {
    problem << "state widths " << h.nAudioState << " and " << h.nTextState << " are not one positive width";
  } else if (h.nAudioHead <= 0 || h.nTextHead <= 0 || h.nAudioState % h.nAudioHead != 0 ||
             h.nTextState % h.nTextHead != 0) {
    problem << "head counts " << h.nAudioHead << " and " << h.nTextHead << " do not divide the state width "
            << h.nAudioState;
  } else if (h.nAudioLayer < 1 || h.nAudioLayer > kMaxLayers || h.nTextLayer < 1 || h.nTextLayer > kMaxLayers) {
    problem << "layer counts " << h.nAudioLayer << " and " << h.nTextLayer << " are not between 1 and " << kMaxLayers;
  } else if (h.nMels < 1 || h.nMels > kFftBins) {
    problem << "n_mels " << h.nMels << " is not between 1 and " << kFftBins;
  } else if (h.ftype < 0 || !weightType(h.ftype % GGML_QNT_VERSION_FACTOR, wtype)) {
    problem << "ftype " << h.ftype << " names no weight type the library knows";
  } else if (wtype == GGML_TYPE_F32) {
    // The library's convolution (im2col) takes 16-bit kernels only and aborts on 32-bit ones.
    problem << "ftype " << h.ftype << " (all 32-bit) gives convolution kernels the library cannot run";
  }
  return problem.str();
}

// The tensors the library creates for the header's model, by name.
std::map<std::string, Expected> expectedTensors(const Header& h, ggml_type wtype) {
  // 32-bit weights (whose convolution kernels would be 32-bit too) are refused with the header.
  const ggml_type convType = GGML_TYPE_F16;
  const int64_t n = h.nAudioState;
  std::map<std::string, Expected> tensors;
  auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    tensors[name] = Expected{type, Shape{ne0, ne1, ne2, 1}};
  };
  auto block = [&](const std::string& prefix, bool cross) {
    add(prefix + "mlp_ln.weight", GGML_TYPE_F32, n);
    add(prefix + "mlp_ln.bias", GGML_TYPE_F32, n);
    add(prefix + "mlp.0.weight", wtype, n, 4 * n);
    add(prefix + "mlp.0.bias", GGML_TYPE_F32, 4 * n);
    add(prefix + "mlp.2.weight", wtype, 4 * n, n);
    add(prefix + "mlp.2.bias", GGML_TYPE_F32, n);
    for (const std::string attention : {"attn", "cross_attn"}) {
      if (attention == "cross_attn" && !cross) continue;
      add(prefix + attention + "_ln.weight", GGML_TYPE_F32, n);
      add(prefix + attention + "_ln.bias", GGML_TYPE_F32, n);
      add(prefix + attention + ".query.weight", wtype, n, n);
      add(prefix + attention + ".query.bias", GGML_TYPE_F32, n);
      add(prefix + attention + ".key.weight", wtype, n, n);
      add(prefix + attention + ".value.weight", wtype, n, n);
      add(prefix + attention + ".value.bias", GGML_TYPE_F32, n);
      add(prefix + attention + ".out.weight", wtype, n, n);
      add(prefix + attention + ".out.bias", GGML_TYPE_F32, n);
    }
  };
  add("encoder.positional_embedding", GGML_TYPE_F32, n, h.nAudioCtx);
  add("encoder.conv1.weight", convType, 3, h.nMels, n);
  add("encoder.conv1.bias", GGML_TYPE_F32, 1, n);
  add("encoder.conv2.weight", convType, 3, n, n);
  add("encoder.conv2.bias", GGML_TYPE_F32, 1, n);
  add("encoder.ln_post.weight", GGML_TYPE_F32, n);
  add("encoder.ln_post.bias", GGML_TYPE_F32, n);
  for (int i = 0; i < h.nAudioLayer; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  add("decoder.positional_embedding", GGML_TYPE_F32, n, h.nTextCtx);
  add("decoder.token_embedding.weight", wtype, n, h.nVocab);
  add("decoder.ln.weight", GGML_TYPE_F32, n);
  add("decoder.ln.bias", GGML_TYPE_F32, n);
  for (int i = 0; i < h.nTextLayer; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return tensors;
}

std::string checkTensors(ModelReader& in, std::map<std::string, Expected>& tensors) {
  size_t seen = 0;
  while (in.left() > 0) {
    int32_t nDims = 0, length = 0, type = 0;
    if (!in.value(nDims) || !in.value(length) || !in.value(type)) return "the file ends inside a tensor record";
    if (nDims < 1 || nDims > 4) return "a tensor record has " + std::to_string(nDims) + " dimensions";
    if (length < 1 || length > kMaxNameLength) return "a tensor name is " + std::to_string(length) + " bytes long";
    Shape ne = {1, 1, 1, 1};
    for (int i = 0; i < nDims; ++i) {
      int32_t d = 0;
      if (!in.value(d)) return "the file ends inside a tensor record";
      ne[i] = d;
    }
    std::string name(static_cast<size_t>(length), '\0');
    if (!in.bytes(name.data(), name.size())) return "the file ends inside a tensor record";
    const auto it = tensors.find(name);
    if (it == tensors.end()) return "unknown tensor '" + name + "'";
    Expected& expected = it->second;
    if (expected.seen) return "tensor '" + name + "' appears twice";
    if (ne != expected.ne)
      return "tensor '" + name + "' has shape " + shapeText(ne) + ", expected " + shapeText(expected.ne);
    if (type != expected.type) {
      return "tensor '" + name + "' has type " + std::to_string(type) + ", expected " + std::to_string(expected.type);
    }
    const uint64_t bytes = dataBytes(expected.type, expected.ne);
    if (bytes == 0) return "tensor '" + name + "' does not fit its type's blocks";
    if (!in.skip(bytes)) return "the file ends inside the data of tensor '" + name + "'";
    expected.seen = true;
    ++seen;
  }
  if (seen == tensors.size()) return {};
  for (const auto& [name, expected] : tensors) {
    if (!expected.seen) return "tensor '" + name + "' is missing";
  }
  return {};
}

// Filter weights of real banks (librosa's, from which every converter takes them) are triangles of at
// most 1, scaled down by their width: small non-negative numbers.
constexpr float kMaxFilterWeight = 1.0f;

// Finds the first value of the bank that no real bank holds. A NaN there poisons every mel frame, and so
// does a huge weight, whose frames overflow: the library then decodes slowly into nonsense instead of
// failing.
std::string checkFilterValues(const std::vector<float>& filters, int32_t bins) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const float value = filters[i];
    const bool finite = std::isfinite(value);
    if (finite && value >= 0.0f && value <= kMaxFilterWeight) continue;
    std::ostringstream problem;
    problem << "the mel filter bank holds " << value << " (band " << i / size_t(bins) << ", bin " << i % size_t(bins)
            << "): " << (finite ? "not a filter weight (0 to 1)" : "not finite");
    return problem.str();
  }
  return {};
}

}  // namespace

std::string checkModelFile(int fd, uint64_t size) {
  ModelReader in(fd, size);
  uint32_t magic = 0;
  if (!in.value(magic) || magic != kMagic) return "not a ggml model file (bad magic)";
  Header h{};
  for (int32_t* field : {&h.nVocab, &h.nAudioCtx, &h.nAudioState, &h.nAudioHead, &h.nAudioLayer, &h.nTextCtx,
                         &h.nTextState, &h.nTextHead, &h.nTextLayer, &h.nMels, &h.ftype}) {
    if (!in.value(*field)) return "the file ends inside the header";
  }
  ggml_type wtype = GGML_TYPE_COUNT;
  if (std::string problem = checkHeader(h, wtype); !problem.empty()) return problem;

  int32_t filterMels = 0, filterBins = 0;
  if (!in.value(filterMels) || !in.value(filterBins)) return "the file ends inside the mel filter bank";
  if (filterMels != h.nMels || filterBins != kFftBins) {
    return "the mel filter bank is " + std::to_string(filterMels) + " x " + std::to_string(filterBins) + ", expected " +
           std::to_string(h.nMels) + " x " + std::to_string(kFftBins);
  }
  // At most 201 x 201 values (n_mels is checked against the bins above).
  std::vector<float> filters(size_t(filterMels) * size_t(filterBins));
  if (!in.bytes(filters.data(), filters.size() * sizeof(float))) return "the file ends inside the mel filter bank";
  if (std::string problem = checkFilterValues(filters, filterBins); !problem.empty()) return problem;

  int32_t words = 0;
  if (!in.value(words)) return "the file ends inside the vocabulary";
  if (words < 0 || words > h.nVocab) {
    return "the vocabulary holds " + std::to_string(words) + " words, more than n_vocab " + std::to_string(h.nVocab);
  }
  for (int32_t i = 0; i < words; ++i) {
    uint32_t length = 0;
    if (!in.value(length) || !in.skip(length)) return "the file ends inside the vocabulary";
  }

  std::map<std::string, Expected> tensors = expectedTensors(h, wtype);
  return checkTensors(in, tensors);
}

CheckedModelFile::~CheckedModelFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO from blocking the open; it is refused then.
// Returns -1, with `problem` saying why, when it cannot.
int openRegularFile(const std::string& path, uint64_t& size, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    problem = "not a regular file";
    return -1;
  }
  size = static_cast<uint64_t>(info.st_size);
  return fd;
}

}  // namespace

std::unique_ptr<CheckedModelFile> openCheckedModel(const std::string& path, std::string& problem) {
  problem.clear();
  uint64_t size = 0;
  const int fd = openRegularFile(path, size, problem);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<CheckedModelFile>(fd, size);
  problem = checkModelFile(fd, size);
  if (!problem.empty()) return nullptr;
  return file;
}

whisper_context* loadCheckedModel(const CheckedModelFile& file, const whisper_context_params& params,
                                  std::string& problem) {
  problem.clear();
  // The weights are read with as many threads as a transcription computes with.
  ModelReader reader(file.fd(), file.size(), static_cast<unsigned>(defaultThreadCount()));
  whisper_model_loader loader{};
  loader.context = &reader;
  loader.read = [](void* context, void* output, size_t bytes) {
    const size_t got = static_cast<ModelReader*>(context)->read(output, bytes);
    // The library does not look at the count: what a file cut meanwhile no longer holds reads as zeros,
    // never as whatever the library's variables held before.
    if (got < bytes) std::memset(static_cast<char*>(output) + got, 0, bytes - got);
    return got;
  };
  loader.eof = [](void* context) { return static_cast<ModelReader*>(context)->ended(); };
  loader.close = [](void*) {};  // the file closes with its owner
  whisper_context* loaded = whisper_init_with_params_no_state(&loader, params);
  // The library takes a file that ends early for a complete one: a load counts only when it read every
  // byte that the check saw.
  if (reader.left() != 0 && (loaded != nullptr || reader.ended())) {
    if (loaded != nullptr) whisper_free(loaded);
    const std::string read =
        std::to_string(file.size() - reader.left()) + " of the " + std::to_string(file.size()) + " bytes checked";
    problem = reader.ended() ? "the file lost bytes while it was loaded: it gave " + read
                             : "the library stopped reading the file after " + read;
    return nullptr;
  }
  return loaded;
}

whisper_context* loadCheckedModel(const std::string& path, const whisper_context_params& params, std::string& problem) {
  const std::unique_ptr<CheckedModelFile> file = openCheckedModel(path, problem);
  if (!file) return nullptr;
  return loadCheckedModel(*file, params, problem);
}

}  // namespace norva_whisper
