// The model file check: models of every published size and weight type pass, truncated and
// corrupted files are refused before the speech library reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "../support/temp_dir.h"
#include "model_file.h"
#include "test_model.h"
#include "whisper.h"

using norva_whisper::CheckedModelFile;
using norva_whisper::checkModelFile;
using norva_whisper::loadCheckedModel;
using norva_whisper::openCheckedModel;

namespace {

// Header ftypes with the weight type they store matrices in; quantized files written by whisper.cpp's
// quantize tool add 1000 times the quantization version.
struct Ftype {
  int32_t ftype;
  ggml_type type;
};
const Ftype kFtypes[] = {
    {1, GGML_TYPE_F16},   {2, GGML_TYPE_Q4_0},    {3, GGML_TYPE_Q4_1},    {7, GGML_TYPE_Q8_0},    {8, GGML_TYPE_Q5_0},
    {9, GGML_TYPE_Q5_1},  {10, GGML_TYPE_Q2_K},   {11, GGML_TYPE_Q3_K},   {12, GGML_TYPE_Q4_K},   {13, GGML_TYPE_Q5_K},
    {14, GGML_TYPE_Q6_K}, {2002, GGML_TYPE_Q4_0}, {2008, GGML_TYPE_Q5_0}, {2007, GGML_TYPE_Q8_0},
};

// Opens the file read-only and close-on-exec, then passes the descriptor and the file's size to
// checkModelFile. It returns that function's problem text, where "" means the file passed. Every
// test compares against "" or searches the text for a phrase.
std::string check(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  // The size comes from the path, not the descriptor. Each caller writes the file completely
  // before it calls check, so the two agree.
  const std::string problem = checkModelFile(fd, std::filesystem::file_size(path));
  ::close(fd);
  return problem;
}

// Reads the whole file into memory, so tests can cut or patch copies of it while the original
// stays as written.
std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  // The file is truncated, so a shorter cut never keeps the tail of a longer file written earlier
  // to the same path.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// File fields sit at any offset: copied, never dereferenced in place.
int32_t readI32(const std::vector<char>& bytes, size_t offset) {
  // The value is read in host byte order, and the vector's alignment is not needed.
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Overwrites the four bytes at offset in place and leaves the size unchanged, so a corrupted copy
// differs from the original in one field only.
void writeI32(std::vector<char>& bytes, size_t offset, int32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Where the parts of the test model's file start.
struct Layout {
  // Byte offsets: the filter bank's two counts, the word count, the first word's length, the first
  // tensor record, that record's name and its data, and the file's size.
  size_t filters, words, firstWord, tensors, firstTensorName, firstTensorData, end;
};

Layout layoutOf(const std::vector<char>& bytes) {
  auto read = [&](size_t offset) { return readI32(bytes, offset); };
  Layout l{};
  // The header holds twelve int32 fields: the magic, then the fields that the corrupted cases
  // patch at 4 through 44, which ends at 48.
  l.filters = 48;
  // The two counts are followed by bands times bins floats. With 80 bands of 201 bins this is 48 +
  // 8 + 64320 = 64376.
  l.words = l.filters + 8 + size_t(read(l.filters)) * size_t(read(l.filters + 4)) * 4;
  l.firstWord = l.words + 4;
  size_t p = l.firstWord;
  // Each word is a 4-byte length followed by that many bytes, so the loop steps past length + 4
  // per word.
  for (int32_t i = 0; i < read(l.words); ++i) p += 4 + size_t(read(p));
  l.tensors = p;
  // A record starts with n_dims, the name length and the type (12 bytes), then n_dims 4-byte
  // dimensions, then the name.
  l.firstTensorName = p + 12 + 4 * size_t(read(p));
  l.firstTensorData = l.firstTensorName + size_t(read(p + 4));
  l.end = bytes.size();
  return l;
}

// Each test starts from a freshly written default test model in its own temporary folder.
class ModelFileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "model.bin").string();
    std::string error;
    ASSERT_TRUE(whisper_test_model::write(path_, {}, error)) << error;
    // Silences the library's log, so the messages from refused loads do not fill the test output.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  }

  test_support::TempDir dir_;
  std::string path_;
};

TEST_F(ModelFileCheck, PublishedModelsOfEverySizeAndWeightTypePass) {
  // One path, overwritten for each shape and ftype pair.
  const std::string path = (dir_.path() / "shape-only.bin").string();
  for (const whisper_test_model::PublishedShape& h : whisper_test_model::publishedShapes()) {
    for (const Ftype& f : kFtypes) {
      SCOPED_TRACE(std::string(h.name) + " ftype " + std::to_string(f.ftype));
      whisper_test_model::writeShapeOnly(path, h, f.ftype, f.type);
      // A row must split into whole blocks of the weight type. For example, Q4_0 with its 32-value
      // blocks gives 384 % 32 = 0 and passes, and F16's blocks of one always fit.
      const bool blocksFit = h.state % ggml_blck_size(f.type) == 0;
      if (blocksFit) {
        EXPECT_EQ(check(path), "");
      } else {
        // The k-quants' 256-value blocks do not split the tiny models' 384-wide rows.
        EXPECT_NE(check(path).find("does not fit its type's blocks"), std::string::npos);
      }
    }
  }
}

TEST_F(ModelFileCheck, TruncatedFilesAreRefused) {
  const std::vector<char> bytes = readBytes(path_);
  const Layout l = layoutOf(bytes);
  // The untouched file passes, so each refusal below comes from the cut alone.
  ASSERT_EQ(check(path_), "");
  const struct {
    size_t size;
    const char* problem;
  } cases[] = {
      {0, "bad magic"},
      {4, "ends inside the header"},
      {24, "ends inside the header"},
      {l.filters + 4, "ends inside the mel filter bank"},
      {l.filters + 1000, "ends inside the mel filter bank"},
      {l.words + 2, "ends inside the vocabulary"},
      {l.firstWord + 100, "ends inside the vocabulary"},
      {l.tensors, "is missing"},
      {l.tensors + 8, "ends inside a tensor record"},
      {l.firstTensorName + 3, "ends inside a tensor record"},
      {l.firstTensorData + 10, "ends inside the data"},
      {l.end - 1, "ends inside the data"},
  };
  const std::string cut = (dir_.path() / "cut.bin").string();
  for (const auto& c : cases) {
    SCOPED_TRACE("cut at " + std::to_string(c.size));
    // Writes only the first c.size bytes to a separate file. The original bytes stay intact for
    // the next case.
    writeBytes(cut, std::vector<char>(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.size)));
    EXPECT_NE(check(cut).find(c.problem), std::string::npos) << check(cut);
  }
  std::vector<char> longer = bytes;
  // Three bytes after the last tensor look like the start of one more record, too short for its 12
  // fixed bytes.
  longer.insert(longer.end(), {1, 2, 3});
  writeBytes(cut, longer);
  EXPECT_NE(check(cut).find("ends inside a tensor record"), std::string::npos) << check(cut);
}

TEST_F(ModelFileCheck, CorruptedNumbersAreRefused) {
  const std::vector<char> bytes = readBytes(path_);
  const Layout l = layoutOf(bytes);
  const size_t record = l.tensors;  // n_dims, name length, type, then the dimensions
  // Filter weights sit at l.filters + 8 + 4 * (band * 201 + bin). So 4 * 402 is band 2, bin 0, and
  // l.words - 4 is band 79, bin 200, the last weight.
  const struct {
    const char* what;
    size_t offset;
    int32_t value;
    const char* problem;
  } cases[] = {
      {"magic", 0, 0x67676d6d, "bad magic"},
      {"n_vocab small", 4, 1000, "n_vocab 1000"},
      {"n_vocab past the language table", 4, 51867, "n_vocab 51867"},
      {"n_vocab negative", 4, -51865, "n_vocab -51865"},
      {"n_audio_ctx", 8, 1 << 30, "contexts"},
      {"n_audio_state", 12, 0x7fffffff, "state widths"},
      {"n_audio_state", 12, 97, "state widths"},
      {"n_audio_head zero", 16, 0, "head counts"},
      {"n_audio_head not dividing", 16, 5, "head counts"},
      {"n_audio_layer", 20, 1 << 20, "layer counts"},
      {"n_audio_layer zero", 20, 0, "layer counts"},
      {"n_text_ctx", 24, 449, "contexts"},
      {"n_text_state", 28, 192, "state widths"},
      {"n_text_head", 32, 7, "head counts"},
      {"n_text_layer", 36, 33, "layer counts"},
      {"n_text_layer fewer", 36, 3, "unknown tensor 'decoder.blocks.3."},
      {"n_mels", 40, 1 << 24, "n_mels"},
      {"n_mels other", 40, 128, "filter bank"},
      {"ftype unknown", 44, 5, "ftype 5"},
      {"ftype negative", 44, -1, "ftype -1"},
      {"ftype 32-bit", 44, 0, "cannot run"},
      {"ftype other weights", 44, 7, "has type"},
      {"filter bank mel bands", l.filters, 81, "filter bank"},
      {"filter bank bins", l.filters + 4, 1 << 28, "filter bank"},
      {"filter value NaN, first", l.filters + 8, 0x7fc00000, "holds nan (band 0, bin 0): not finite"},
      {"filter value infinite", l.filters + 8 + 4 * (40 * 201 + 7), 0x7f800000, "holds inf (band 40, bin 7)"},
      {"filter value -infinite, last", l.words - 4, int32_t(0xff800000), "holds -inf (band 79, bin 200)"},
      // Finite, but no weight a real bank holds: 3e38 overflows every frame it touches.
      {"filter value huge", l.filters + 8 + 4 * 5, 0x7f61b1e6, "holds 3e+38 (band 0, bin 5): not a filter weight"},
      {"filter value above 1", l.filters + 8 + 4 * 201, 0x3fc00000, "holds 1.5 (band 1, bin 0): not a filter weight"},
      {"filter value negative", l.filters + 8 + 4 * 402, int32_t(0xbf000000), "holds -0.5 (band 2, bin 0)"},
      {"word count huge", l.words, 0x7fffffff, "more than n_vocab"},
      {"word count negative", l.words, -5, "holds -5 words"},
      {"word length huge", l.firstWord, 0x7ffffff0, "ends inside the vocabulary"},
      {"tensor dimension count zero", record, 0, "0 dimensions"},
      {"tensor dimension count", record, 5, "5 dimensions"},
      {"tensor dimension count huge", record, 1 << 30, "dimensions"},
      {"tensor name length zero", record + 4, 0, "0 bytes long"},
      {"tensor name length huge", record + 4, 0x7fffffff, "bytes long"},
      {"tensor type out of range", record + 8, 1000, "has type 1000"},
      {"tensor type negative", record + 8, -1, "has type -1"},
      {"tensor type other", record + 8, GGML_TYPE_F16, "has type 1"},
      {"tensor dimension", record + 12, 95, "has shape"},
      {"tensor dimension negative", record + 12, -96, "has shape"},
  };
  const std::string bad = (dir_.path() / "bad.bin").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case patches a fresh copy, so exactly one field differs from the passing file.
    std::vector<char> copy = bytes;
    writeI32(copy, c.offset, c.value);
    writeBytes(bad, copy);
    EXPECT_NE(check(bad).find(c.problem), std::string::npos) << check(bad);
  }

  // The weights of real banks, 0 to 1, pass.
  for (const int32_t weight : {0x3ccccccd /* 0.025 */, 0x3f800000 /* 1 */}) {
    std::vector<char> copy = bytes;
    writeI32(copy, l.filters + 8 + 4 * 7, weight);
    writeBytes(bad, copy);
    EXPECT_EQ(check(bad), "");
  }

  // A tensor's name changed: unknown; the same tensor twice: refused.
  std::vector<char> renamed = bytes;
  // Flipping bit 0x20 of an ASCII letter switches its case, so the name no longer matches a known
  // tensor.
  renamed[l.firstTensorName] ^= 0x20;
  writeBytes(bad, renamed);
  EXPECT_NE(check(bad).find("unknown tensor"), std::string::npos) << check(bad);
  std::vector<char> twice = bytes;
  // The end of the first record's data: its data offset plus 4 bytes for each value of its first
  // two dimensions.
  const size_t firstEnd =
      l.firstTensorData + 4 * size_t(readI32(twice, l.tensors + 12)) * size_t(readI32(twice, l.tensors + 16));
  // Appends a full copy of the first record (fixed fields, name and data), so the same name occurs
  // a second time.
  twice.insert(twice.end(), bytes.begin() + std::ptrdiff_t(l.tensors), bytes.begin() + std::ptrdiff_t(firstEnd));
  writeBytes(bad, twice);
  EXPECT_NE(check(bad).find("appears twice"), std::string::npos) << check(bad);
}

TEST_F(ModelFileCheck, LoadsCheckedModelsOfEveryWeightTypeAndRunsThem) {
  // Only these ftypes are loaded and run. The k-quant ftypes are covered only by the check, in the
  // shape-only test.
  for (const int32_t ftype : {1, 2, 3, 7, 8, 9}) {
    SCOPED_TRACE("ftype " + std::to_string(ftype));
    whisper_test_model::Options options;
    options.ftype = ftype;
    std::string error;
    ASSERT_TRUE(whisper_test_model::write(path_, options, error)) << error;
    std::string problem;
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    // Checks and then loads. A refusal returns null and leaves the reason in problem.
    whisper_context* ctx = loadCheckedModel(path_, params, problem);
    ASSERT_NE(ctx, nullptr) << problem;
    whisper_state* state = whisper_init_state(ctx);
    auto full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    full.n_threads = 1;
    full.print_progress = full.print_realtime = full.print_special = full.print_timestamps = false;
    // 16000 silent samples, one second at the library's 16 kHz sample rate.
    const std::vector<float> second(16000, 0.0f);
    EXPECT_EQ(whisper_full_with_state(ctx, state, full, second.data(), int(second.size())), 0);
    EXPECT_EQ(whisper_full_n_segments_from_state(state), 1);
    // The state is freed before the context it was made from.
    whisper_free_state(state);
    whisper_free(ctx);
  }
}

TEST_F(ModelFileCheck, AFileCutAfterItsCheckFailsToLoad) {
  const std::vector<char> bytes = readBytes(path_);
  const Layout l = layoutOf(bytes);
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  // Cut to nothing, inside the vocabulary, before the tensors (the library takes a file without tensors
  // for an empty test model), inside the first tensor and inside the last one.
  for (const size_t size : {size_t(0), l.firstWord + 5000, l.tensors, l.firstTensorData + 10, l.end - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(size));
    // Restores the full file, since the previous iteration truncated it.
    writeBytes(path_, bytes);
    std::string problem;
    // Checks the file and keeps it open, so the load below reads the same file after it changes.
    const std::unique_ptr<CheckedModelFile> file = openCheckedModel(path_, problem);
    ASSERT_NE(file, nullptr) << problem;
    // The cut happens between the check and the load, and the open file sees the shorter size.
    ASSERT_EQ(::truncate(path_.c_str(), off_t(size)), 0);
    EXPECT_EQ(loadCheckedModel(*file, params, problem), nullptr);
    // The message gives the bytes the load got, which equal the cut size, against the size the
    // check saw.
    EXPECT_EQ(problem, "the file lost bytes while it was loaded: it gave " + std::to_string(size) + " of the " +
                           std::to_string(bytes.size()) + " bytes checked");
  }
  // Bytes added after the check are not read: the file as it was checked loads.
  writeBytes(path_, bytes);
  std::string problem;
  const std::unique_ptr<CheckedModelFile> file = openCheckedModel(path_, problem);
  ASSERT_NE(file, nullptr) << problem;
  // Appends after the check. The load reads only the checked size, so it succeeds.
  std::ofstream(path_, std::ios::binary | std::ios::app) << "more";
  whisper_context* ctx = loadCheckedModel(*file, params, problem);
  EXPECT_NE(ctx, nullptr) << problem;
  whisper_free(ctx);
}

TEST_F(ModelFileCheck, RefusesWhatIsNotARegularFile) {
  auto params = whisper_context_default_params();
  std::string problem;
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, opening a FIFO for reading would block for good.
  EXPECT_EQ(loadCheckedModel(fifo, params, problem), nullptr);
  EXPECT_EQ(problem, "not a regular file");
  // A directory is refused with the same message as a FIFO.
  EXPECT_EQ(loadCheckedModel(dir_.path().string(), params, problem), nullptr);
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_EQ(loadCheckedModel((dir_.path() / "missing.bin").string(), params, problem), nullptr);
  // The text after "cannot open: " is the system's message for a missing file.
  EXPECT_EQ(problem, "cannot open: No such file or directory");
}

}  // namespace
