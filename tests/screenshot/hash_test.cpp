// The difference hash on images whose cells are known.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImageHash.h"

using norva_screenshot::ComputeDHashHex;

namespace {

struct Image {
  int width;
  int height;
  int bytesPerRow;
  std::vector<unsigned char> bytes;

  // Grey pixels (v, v, v) from `grey(x, y)`; the bytes past each row's pixels are noise.
  static Image Grey(int width, int height, const std::function<int(int, int)>& grey, int padding = 0) {
    Image image{width, height, width * 4 + padding, {}};
    image.bytes.assign(static_cast<size_t>(image.bytesPerRow) * height, 0);
    for (size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image.Set(x, y, grey(x, y), grey(x, y), grey(x, y));
    return image;
  }

  void Set(int x, int y, int r, int g, int b) {
    unsigned char* p = &bytes[static_cast<size_t>(y) * bytesPerRow + 4 * x];
    p[0] = static_cast<unsigned char>(b);
    p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(r);
    p[3] = 255;
  }

  std::string Hash() const { return ComputeDHashHex(bytes.data(), width, height, bytesPerRow); }

  // The hash fed row by row, then `extraRows` more rows of noise past the height.
  std::string HashByRows(int extraRows = 0) const {
    norva_screenshot::DHashBuilder builder(width, height);
    for (int y = 0; y < height; ++y) builder.AddRow(&bytes[static_cast<size_t>(y) * bytesPerRow]);
    std::vector<unsigned char> noise(static_cast<size_t>(width) * 4);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 97 + 11);
    for (int i = 0; i < extraRows; ++i) builder.AddRow(noise.data());
    return norva_screenshot::FormatDHash(builder.Hash());
  }
};

int Uniform(int, int) { return 128; }
int DarkerToTheRight(int x, int) { return 250 - 2 * x; }
int BrighterToTheRight(int x, int) { return 10 + 2 * x; }

}  // namespace

TEST(DifferenceHash, TooSmallOrMissingImagesHashToZero) {
  EXPECT_EQ(ComputeDHashHex(nullptr, 90, 80, 360), "0000000000000000");
  EXPECT_EQ(Image::Grey(1, 80, DarkerToTheRight).Hash(), "0000000000000000");
  EXPECT_EQ(Image::Grey(90, 1, DarkerToTheRight).Hash(), "0000000000000000");
}

TEST(DifferenceHash, KnownAnswers) {
  const struct {
    const char* name;
    int width;
    int height;
    int (*grey)(int, int);
    const char* hash;
  } cases[] = {
      {"uniform", 90, 80, Uniform, "0000000000000000"},
      {"darker to the right", 90, 80, DarkerToTheRight, "ffffffffffffffff"},
      {"brighter to the right", 90, 80, BrighterToTheRight, "0000000000000000"},
      // One pixel per cell: the top row's grey values 9 .. 1 set the eight highest bits.
      {"9 x 8, top row falling", 9, 8, [](int x, int y) { return y == 0 ? 9 - x : 50; }, "ff00000000000000"},
      {"9 x 8, bottom row falling", 9, 8, [](int x, int y) { return y == 7 ? 9 - x : 50; }, "00000000000000ff"},
      // Width 8: the first column band is empty, so cell 0 (0) is never brighter than cell 1.
      {"8 wide", 8, 80, DarkerToTheRight, "7f7f7f7f7f7f7f7f"},
      // Height 4: every other row band is empty and all its cells are 0.
      {"4 high", 90, 4, DarkerToTheRight, "00ff00ff00ff00ff"},
      // Cell means are truncated: 100.5 and 100 compare equal.
      {"means truncated", 18, 8, [](int x, int) { return x == 0 ? 101 : 100; }, "0000000000000000"},
  };
  for (const auto& c : cases) {
    const Image image = Image::Grey(c.width, c.height, c.grey);
    EXPECT_EQ(image.Hash(), c.hash) << c.name;
    EXPECT_EQ(image.HashByRows(), c.hash) << c.name << ", row by row";
  }
}

// Fed row by row, with rows past the height, too small or not, the hash is ComputeDHash's.
TEST(DifferenceHash, RowByRowMatchesAndIgnoresRowsPastTheHeight) {
  const struct { int width, height; } sizes[] = {{1, 80}, {90, 1}, {8, 5}, {90, 80}, {101, 67}};
  for (const auto& size : sizes) {
    const Image image = Image::Grey(size.width, size.height, [](int x, int y) { return (x * 7 + y * 29) % 251; });
    EXPECT_EQ(image.HashByRows(3), image.Hash()) << size.width << "x" << size.height;
  }
}

TEST(DifferenceHash, RowPaddingDoesNotChangeTheHash) {
  const std::string tight = Image::Grey(101, 67, [](int x, int y) { return (x * 7 + y * 3) % 251; }).Hash();
  const std::string padded = Image::Grey(
                                 101, 67, [](int x, int y) { return (x * 7 + y * 3) % 251; }, 60)
                                 .Hash();
  EXPECT_EQ(padded, tight);
  EXPECT_NE(tight, "0000000000000000");
}

TEST(DifferenceHash, ReadsBlueGreenRedInThatOrder) {
  // Blue columns (luma 28) next to red ones (luma 76): only red-then-blue pairs set a bit.
  Image image = Image::Grey(9, 8, Uniform);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x) x % 2 == 0 ? image.Set(x, y, 0, 0, 255) : image.Set(x, y, 255, 0, 0);
  EXPECT_EQ(image.Hash(), "5555555555555555");
}
