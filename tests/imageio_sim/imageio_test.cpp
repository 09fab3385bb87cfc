// Bitmap contexts, drawing with scaling and the JPEG destinations of the image stand-in.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <CoreGraphics/CGBitmapContext.h>
#include <ImageIO/ImageIO.h>
#include <ImageIOSim/Control.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "../support/files.h"

namespace {

constexpr uint32_t kBgra = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;

struct Release {
  void operator()(CGContext* c) const { CGContextRelease(c); }
  void operator()(CGImage* i) const { CGImageRelease(i); }
  void operator()(CGColorSpace* s) const { CGColorSpaceRelease(s); }
  void operator()(CGImageDestination* d) const { CGImageDestinationRelease(d); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

Owned<CGColorSpace> Rgb() { return Owned<CGColorSpace>(CGColorSpaceCreateDeviceRGB()); }

// A BGRA image with pixel (x, y) = colour(x, y) as {b, g, r} (premultiplied by `alpha`).
Owned<CGImage> MakeImage(size_t width, size_t height,
                         const std::function<std::array<uint8_t, 3>(size_t, size_t)>& colour, uint8_t alpha = 255) {
  std::vector<uint8_t> bytes(width * height * 4);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      uint8_t* p = &bytes[(y * width + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = alpha;
    }
  Owned<CGContext> context(CGBitmapContextCreate(bytes.data(), width, height, 8, width * 4, Rgb().get(), kBgra));
  return Owned<CGImage>(context ? CGBitmapContextCreateImage(context.get()) : nullptr);
}

const uint8_t* Pixel(CGContextRef context, size_t x, size_t y) {
  return static_cast<const uint8_t*>(CGBitmapContextGetData(context)) + y * CGBitmapContextGetBytesPerRow(context) +
         4 * x;
}

}  // namespace

TEST(BitmapContext, RefusesWhatItCannotHold) {
  uint8_t bytes[64] = {};
  const auto rgb = Rgb();
  const struct {
    const char* name;
    void* data;
    size_t width, height, bits, rowBytes;
    uint32_t info;
  } cases[] = {
      {"16 bits", nullptr, 4, 4, 16, 0, kBgra},
      {"RGBA order", nullptr, 4, 4, 8, 0, kCGImageAlphaPremultipliedLast},
      {"no alpha byte", nullptr, 4, 4, 8, 0, kCGImageAlphaNone | kCGBitmapByteOrder32Little},
      {"rows shorter than the width", bytes, 4, 4, 8, 12, kBgra},
      {"caller's bytes without a row length", bytes, 4, 4, 8, 0, kBgra},
      {"no width", nullptr, 0, 4, 8, 0, kBgra},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CGBitmapContextCreate(c.data, c.width, c.height, c.bits, c.rowBytes, rgb.get(), c.info), nullptr)
        << c.name;
  EXPECT_EQ(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, nullptr, kBgra), nullptr) << "no colour space";
}

TEST(BitmapContext, ImagesCopyThePixels) {
  std::vector<uint8_t> bytes(2 * 2 * 4, 10);
  Owned<CGContext> context(CGBitmapContextCreate(bytes.data(), 2, 2, 8, 8, Rgb().get(), kBgra));
  ASSERT_TRUE(context);
  Owned<CGImage> image(CGBitmapContextCreateImage(context.get()));
  bytes.assign(bytes.size(), 99);
  Owned<CGContext> target(CGBitmapContextCreate(nullptr, 2, 2, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(target.get(), CGRectMake(0, 0, 2, 2), image.get());
  EXPECT_EQ(Pixel(target.get(), 1, 1)[0], 10);
}

TEST(BitmapContext, AnImageKeepsItsPixelsWhenItsContextDrawsAgain) {
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 4), MakeImage(4, 4, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{200, 0, 0};
                                                            }).get());
  Owned<CGImage> blue(CGBitmapContextCreateImage(context.get()));
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 4), MakeImage(4, 4, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{0, 0, 200};
                                                            }).get());
  EXPECT_EQ(Pixel(context.get(), 0, 0)[2], 200);
  Owned<CGContext> check(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(check.get(), CGRectMake(0, 0, 4, 4), blue.get());
  EXPECT_EQ(Pixel(check.get(), 3, 3)[0], 200);
  EXPECT_EQ(Pixel(check.get(), 3, 3)[2], 0);
}

TEST(BitmapContext, ShrinkingKeepsTranslucency) {
  const auto image = MakeImage(
      8, 8,
      [](size_t, size_t) {
        return std::array<uint8_t, 3>{100, 60, 20};
      },
      128);
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 3, 3, 8, 0, Rgb().get(), kBgra));
  CGContextSetInterpolationQuality(context.get(), kCGInterpolationHigh);
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 3, 3), image.get());
  const uint8_t* middle = Pixel(context.get(), 1, 1);
  EXPECT_EQ((std::array<int, 3>{middle[0], middle[1], middle[2]}), (std::array<int, 3>{100, 60, 20}));
  EXPECT_NEAR(middle[3], 128, 1);  // libswscale's alpha rounding
}

TEST(BitmapContext, HighQualityShrinkingAveragesAreas) {
  // 2 x 2 blocks of four different greys: each becomes one pixel of their mean.
  const auto image = MakeImage(8, 4, [](size_t x, size_t y) {
    const uint8_t v = static_cast<uint8_t>(((x % 2) + 2 * (y % 2)) * 40 + (x / 2) * 10);
    return std::array<uint8_t, 3>{v, v, v};
  });
  ASSERT_TRUE(image);
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 2, 8, 16, Rgb().get(), kBgra));
  CGContextSetInterpolationQuality(context.get(), kCGInterpolationHigh);
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 2), image.get());
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 4; ++x) {
      EXPECT_NEAR(Pixel(context.get(), x, y)[1], 60 + 10 * x, 1) << x << "," << y;
      EXPECT_EQ(Pixel(context.get(), x, y)[3], 255);
    }
}

TEST(BitmapContext, DrawsIntoARectangleFromTheLowerLeft) {
  const auto red = MakeImage(2, 1, [](size_t, size_t) { return std::array<uint8_t, 3>{0, 0, 255}; });
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 3, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 3), MakeImage(4, 3, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{200, 0, 0};
                                                            }).get());
  CGContextDrawImage(context.get(), CGRectMake(1, 0, 2, 1), red.get());
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 4; ++x) {
      const bool covered = y == 2 && (x == 1 || x == 2);  // the bottom row in memory is the last
      EXPECT_EQ(Pixel(context.get(), x, y)[2], covered ? 255 : 0) << x << "," << y;
      EXPECT_EQ(Pixel(context.get(), x, y)[0], covered ? 0 : 200) << x << "," << y;
    }
}

namespace {

// Decodes with TurboJPEG: {width, height, BGRA bytes}.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
    out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgra.data(), out.width, 0, out.height, TJPF_BGRA, 0);
  }
  tjDestroy(handle);
  return out;
}

std::vector<uint8_t> Encode(CGImageRef image, double quality) {
  std::vector<uint8_t> data;
  Owned<CGImageDestination> destination(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
  const CGImageDestinationProperties properties{{kCGImageDestinationLossyCompressionQuality, quality}};
  CGImageDestinationAddImage(destination.get(), image, &properties);
  EXPECT_TRUE(CGImageDestinationFinalize(destination.get()));
  return data;
}

}  // namespace

TEST(JpegDestination, EncodesAtTheGivenQuality) {
  const auto image = MakeImage(160, 90, [](size_t x, size_t y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x), static_cast<uint8_t>(y * 2), static_cast<uint8_t>(x + y)};
  });
  const std::vector<uint8_t> fine = Encode(image.get(), 0.95);
  const std::vector<uint8_t> coarse = Encode(image.get(), 0.2);
  EXPECT_LT(coarse.size(), fine.size());

  const Decoded decoded = Decode(fine);
  ASSERT_EQ(decoded.width, 160);
  ASSERT_EQ(decoded.height, 90);
  double squared = 0;
  for (size_t y = 0; y < 90; ++y)
    for (size_t x = 0; x < 160; ++x)
      for (size_t c = 0; c < 3; ++c) {
        const double want = c == 0 ? double(x) : c == 1 ? double(y * 2) : double(x + y);
        const double diff = decoded.bgra[(y * 160 + x) * 4 + c] - want;
        squared += diff * diff;
      }
  EXPECT_GT(10 * std::log10(255.0 * 255.0 / (squared / (160 * 90 * 3))), 35.0);
}

TEST(JpegDestination, WritesTheFileOnlyWhenFinalized) {
  TempDir dir;
  const auto image = MakeImage(8, 8, [](size_t, size_t) { return std::array<uint8_t, 3>{1, 2, 3}; });
  const auto path = dir.path() / "out.jpg";
  Owned<CGImageDestination> destination(CGImageDestinationCreateWithURL(path.c_str(), kUTTypeJPEG, 1, nullptr));
  ASSERT_TRUE(destination);
  EXPECT_FALSE(CGImageDestinationFinalize(destination.get())) << "no image added";
  CGImageDestinationAddImage(destination.get(), image.get(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(CGImageDestinationFinalize(destination.get()));
  EXPECT_EQ(readFile(path).substr(0, 2), "\xFF\xD8");

  EXPECT_EQ(CGImageDestinationCreateWithURL(path.c_str(), "public.png", 1, nullptr), nullptr);
  EXPECT_EQ(CGImageDestinationCreateWithURL("", kUTTypeJPEG, 1, nullptr), nullptr);
  Owned<CGImageDestination> nowhere(
      CGImageDestinationCreateWithURL((dir.path() / "missing" / "x.jpg").c_str(), kUTTypeJPEG, 1, nullptr));
  CGImageDestinationAddImage(nowhere.get(), image.get(), nullptr);
  EXPECT_FALSE(CGImageDestinationFinalize(nowhere.get()));
}

TEST(JpegDestination, InjectedFailuresSkipThenFail) {
  std::vector<uint8_t> data;
  imageio_sim::failCall("CGImageDestinationCreateWithData", 1, 1);
  Owned<CGImageDestination> first(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
  EXPECT_TRUE(first);
  EXPECT_EQ(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr), nullptr);
  Owned<CGImageDestination> third(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
  EXPECT_TRUE(third);
  EXPECT_THROW(imageio_sim::failCall("CGImageCreate"), std::invalid_argument);
}
