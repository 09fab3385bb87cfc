// The model file reader: short reads through its buffer, long ones straight from the file and shared
// between threads, always the file's bytes in order, within the size it was given.
#include "model_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

using norva_whisper::ModelReader;

namespace {

// A byte no neighbour repeats in the same place: a part read to the wrong offset shows.
char patternAt(uint64_t offset) { return static_cast<char>((offset * 2654435761u) >> 13); }

std::vector<char> pattern(uint64_t from, size_t n) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = patternAt(from + i);
  return bytes;
}

// The reader's helper threads, by name (a sanitizer's runtime may start threads of its own).
size_t helperCount() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == ModelReader::kThreadName) ++count;
  }
  return count;
}

class ModelReaderTest : public ::testing::Test {
 protected:
  // A file of `size` pattern bytes, open for reading (the one open before is closed).
  int open(size_t size) {
    closeFile();
    path_ = (dir_.path() / "model.bin").string();
    const std::vector<char> bytes = pattern(0, size);
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(size));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  void TearDown() override { closeFile(); }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  test_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Each step reads or skips `n` bytes; the reader must then stand at the file's offset after them.
struct Step {
  enum Kind { kValue, kRead, kSkip } kind;
  size_t n;
};

TEST_F(ModelReaderTest, GivesTheFilesBytesInOrderWhateverTheSizesOfTheReads) {
  const size_t size = 3 * 1024 * 1024 + 12345;
  // Small reads inside the buffer, a skip past it, long reads of uneven length (split into parts with
  // more than one thread), a read that starts inside the buffer and goes on past it.
  const std::vector<Step> steps = {{Step::kValue, 4},     {Step::kRead, 100},     {Step::kSkip, 70000},
                                   {Step::kRead, 7},      {Step::kRead, 2000003}, {Step::kSkip, 10},
                                   {Step::kRead, 1},      {Step::kRead, 65536},   {Step::kRead, 300001},
                                   {Step::kSkip, 200000}, {Step::kRead, 500}};
  for (const unsigned threads : {1u, 2u, 4u, 7u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ModelReader reader(open(size), size, threads);
    uint64_t at = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("at " + std::to_string(at) + ", " + std::to_string(step.n) + " bytes");
      if (step.kind == Step::kSkip) {
        ASSERT_TRUE(reader.skip(step.n));
      } else if (step.kind == Step::kValue) {
        uint32_t value = 0;
        ASSERT_TRUE(reader.value(value));
        std::vector<char> got(4);
        std::memcpy(got.data(), &value, 4);
        EXPECT_EQ(got, pattern(at, 4));
      } else {
        std::vector<char> got(step.n);
        ASSERT_EQ(reader.read(got.data(), got.size()), step.n);
        EXPECT_EQ(got, pattern(at, step.n));
      }
      at += step.n;
      EXPECT_EQ(reader.left(), size - at);
      EXPECT_FALSE(reader.ended());
    }
    // The rest, asked with more than is left: what is left, then the end.
    std::vector<char> rest(size - at + 1000);
    EXPECT_EQ(reader.read(rest.data(), rest.size()), size - at);
    rest.resize(size - at);
    EXPECT_EQ(rest, pattern(at, size - at));
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.left(), 0u);
    EXPECT_FALSE(reader.skip(1));
  }
}

TEST_F(ModelReaderTest, StopsAtTheSizeItWasGivenAndAtTheEndOfAShorterFile) {
  const size_t size = 2 * 1024 * 1024;
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    {
      // A file longer than its known size: nothing past that size is read.
      ModelReader reader(open(size), size - 100000, threads);
      std::vector<char> got(size);
      EXPECT_EQ(reader.read(got.data(), got.size()), size - 100000);
      got.resize(size - 100000);
      EXPECT_EQ(got, pattern(0, got.size()));
      EXPECT_TRUE(reader.ended());
      EXPECT_FALSE(reader.bytes(got.data(), 1));
    }
    {
      // The file shrank after its size was taken, to a point inside the first of the parts: the
      // bytes it still holds, in order, and nothing of the parts after it.
      ModelReader reader(open(size), size, threads);
      ASSERT_EQ(::truncate(path_.c_str(), 300000), 0);
      std::vector<char> got(size);
      EXPECT_EQ(reader.read(got.data(), got.size()), 300000u);
      got.resize(300000);
      EXPECT_EQ(got, pattern(0, got.size()));
      EXPECT_TRUE(reader.ended());
    }
    {
      // All-or-nothing reads refuse what the file no longer holds.
      ModelReader reader(fd_, size, threads);
      std::vector<char> got(400000);
      EXPECT_FALSE(reader.bytes(got.data(), got.size()));
    }
  }
}

TEST_F(ModelReaderTest, SharesOnlyLongReadsAndEndsItsHelpers) {
  const size_t size = 4 * 1024 * 1024;
  {
    ModelReader reader(open(size), size, 4);
    std::vector<char> got(size);
    ASSERT_EQ(reader.read(got.data(), 200000), 200000u);
    EXPECT_EQ(helperCount(), 0u) << "a read too short to share started helpers";
    ASSERT_EQ(reader.read(got.data(), size - 200000), size - 200000);
    EXPECT_EQ(helperCount(), 3u);
    got.resize(size - 200000);
    EXPECT_EQ(got, pattern(200000, got.size()));
  }
  EXPECT_EQ(helperCount(), 0u);
}

}  // namespace
