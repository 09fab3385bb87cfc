// Bitmap contexts, drawing with scaling and the JPEG destinations of the image stand-in.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <CoreGraphics/CGBitmapContext.h>
#include <ImageIO/ImageIO.h>
#include <ImageIOSim/Control.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../support/files.h"
#include "../support/image_pixels.h"

using test_support::PixelsOf;

namespace {

// Premultiplied alpha first with 32-bit little-endian order puts each pixel in memory as B, G, R,
// A, which is why MakeImage and Frame write blue at byte 0 and alpha at byte 3; the other layouts
// in RefusesWhatItCannotHold are refused.
constexpr uint32_t kBgra = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;

// One deleter with an operator() per CoreGraphics type, so Owned<T> calls the matching release
// function chosen by the pointer's type.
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
  // Rows are tight (width * 4 bytes) and the context wraps these caller-owned bytes; returning the
  // image after `bytes` is destroyed relies on CGBitmapContextCreateImage copying the pixels,
  // which ImagesCopyThePixels checks.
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
  // A refused context yields an empty Owned rather than a call to create an image from null.
  return Owned<CGImage>(context ? CGBitmapContextCreateImage(context.get()) : nullptr);
}

// Addresses through the context's own row length, so it works for padded rows and for contexts
// created with row length 0; with 16-byte rows, pixel (1, 1) starts at byte 16 + 4 = 20.
const uint8_t* Pixel(CGContextRef context, size_t x, size_t y) {
  return static_cast<const uint8_t*>(CGBitmapContextGetData(context)) + y * CGBitmapContextGetBytesPerRow(context) +
         4 * x;
}

// Rows of `rowBytes` with a different value in every byte of every pixel, opaque unless told
// otherwise, and bytes past each row's pixels whose alpha would be 0.
struct Frame {
  size_t width;
  size_t height;
  // Width * 4 plus the padding; the padding bytes stay zero from the vector's initialisation, so
  // an alpha read there would be 0.
  size_t rowBytes;
  std::vector<uint8_t> bytes;

  // Each byte gets its own formula so a swapped channel or shifted row shows; pixel (2, 3) holds b
  // = 2 * 7 + 3 = 17, g = 2 + 39 = 41, r = 6 + 5 = 11, a = 255. Opaque alpha keeps any colour
  // valid as premultiplied.
  Frame(size_t w, size_t h, size_t padding) : width(w), height(h), rowBytes(w * 4 + padding), bytes(rowBytes * h, 0) {
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        uint8_t* p = At(x, y);
        p[0] = static_cast<uint8_t>(x * 7 + y);
        p[1] = static_cast<uint8_t>(x + y * 13);
        p[2] = static_cast<uint8_t>(x * y + 5);
        p[3] = 255;
      }
  }
  // Steps by rowBytes, not width * 4, so padding between rows is skipped.
  uint8_t* At(size_t x, size_t y) { return &bytes[y * rowBytes + 4 * x]; }
  // The pixels in tight rows.
  std::vector<uint8_t> Tight() {
    std::vector<uint8_t> out;
    // Drops each row's padding: at width 3 with padding 12, rows are 24 bytes and 12 of each are
    // kept.
    for (size_t y = 0; y < height; ++y) out.insert(out.end(), At(0, y), At(0, y) + width * 4);
    return out;
  }
};

}  // namespace

// Each case must return null. Rows shorter than the width: 4 pixels need 16 bytes, 12 are given. A
// row length of 0 is accepted only when the context allocates its own bytes (data null), as later
// tests use it.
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
  // A null colour space is refused even with a layout that is otherwise accepted.
  EXPECT_EQ(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, nullptr, kBgra), nullptr) << "no colour space";
}

TEST(BitmapContext, ImagesCopyThePixels) {
  std::vector<uint8_t> bytes(2 * 2 * 4, 10);
  Owned<CGContext> context(CGBitmapContextCreate(bytes.data(), 2, 2, 8, 8, Rgb().get(), kBgra));
  ASSERT_TRUE(context);
  Owned<CGImage> image(CGBitmapContextCreateImage(context.get()));
  // Overwriting the caller's bytes after the image is taken; the drawn pixel still reads 10, so
  // the image holds its own copy, not a view of these bytes.
  bytes.assign(bytes.size(), 99);
  Owned<CGContext> target(CGBitmapContextCreate(nullptr, 2, 2, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(target.get(), CGRectMake(0, 0, 2, 2), image.get());
  EXPECT_EQ(Pixel(target.get(), 1, 1)[0], 10);
}

// Every row of the caller's bytes, and nothing past each row's pixels, whatever the row length;
// the image keeps them after the bytes have gone.
TEST(BitmapContext, ImagesCopyEveryRowOfTheCallersBytes) {
  // Includes padded rows such as 17 x 3 with 68 bytes of padding, giving rows of 17 * 4 + 68 = 136
  // bytes.
  const struct { size_t width, height, padding; } cases[] = {{1, 1, 0}, {3, 2, 0}, {5, 4, 12}, {17, 3, 68}, {70, 9, 4}};
  for (const auto& c : cases) {
    auto frame = std::make_unique<Frame>(c.width, c.height, c.padding);
    const std::vector<uint8_t> want = frame->Tight();
    Owned<CGContext> context(
        CGBitmapContextCreate(frame->bytes.data(), c.width, c.height, 8, frame->rowBytes, Rgb().get(), kBgra));
    ASSERT_TRUE(context) << c.width << "x" << c.height;
    Owned<CGImage> image(CGBitmapContextCreateImage(context.get()));
    // Both the context and the caller's bytes are gone before the image is read, so its pixels
    // must come from a copy; the tight copy taken beforehand is the expected result.
    context.reset();
    frame.reset();
    ASSERT_TRUE(image);
    EXPECT_EQ(PixelsOf(image.get()), want) << c.width << "x" << c.height << " + " << c.padding;
  }
}

// A pixel that is not opaque, wherever it is in the caller's bytes, keeps the image's alpha in its
// scaling; translucent bytes past the rows' pixels count for nothing. Shrunk by two, every pixel
// is the mean of its block of four, in each of the four bytes.
TEST(BitmapContext, ImagesNoteAPixelThatIsNotOpaqueAnywhere) {
  const struct {
    const char* name;
    long x, y;  // the pixel made transparent; -1: none
  } cases[] = {{"first pixel", 0, 0}, {"end of the first row", 15, 0}, {"last pixel", 15, 7}, {"none", -1, -1}};
  for (const auto& c : cases) {
    // 16 x 8 pixels with 8 bytes of zero padding per row, whose alpha would be 0; the "none" case
    // still expects the plain means of opaque blocks, so those bytes must not count.
    Frame frame(16, 8, 8);
    // Zeroing all four bytes gives a transparent pixel that is still valid premultiplied; its
    // block then averages alpha to (0 + 3 * 255) / 4 = 191.25.
    if (c.x >= 0) std::memset(frame.At(static_cast<size_t>(c.x), static_cast<size_t>(c.y)), 0, 4);
    Owned<CGContext> source(CGBitmapContextCreate(frame.bytes.data(), 16, 8, 8, frame.rowBytes, Rgb().get(), kBgra));
    Owned<CGImage> image(CGBitmapContextCreateImage(source.get()));
    Owned<CGContext> half(CGBitmapContextCreate(nullptr, 8, 4, 8, 0, Rgb().get(), kBgra));
    CGContextSetInterpolationQuality(half.get(), kCGInterpolationHigh);
    CGContextDrawImage(half.get(), CGRectMake(0, 0, 8, 4), image.get());
    for (size_t y = 0; y < 4; ++y)
      for (size_t x = 0; x < 8; ++x)
        for (size_t b = 0; b < 4; ++b) {
          // The expected value is the plain mean of the 2 x 2 source block for each byte, alpha
          // included, with a tolerance of 1 for rounding.
          const double mean = (frame.At(2 * x, 2 * y)[b] + frame.At(2 * x + 1, 2 * y)[b] +
                               frame.At(2 * x, 2 * y + 1)[b] + frame.At(2 * x + 1, 2 * y + 1)[b]) /
                              4.0;
          EXPECT_NEAR(Pixel(half.get(), x, y)[b], mean, 1) << c.name << " at " << x << "," << y << " byte " << b;
        }
  }
}

// libswscale reads a little past each row's pixels: what the image's copy holds there must not
// change its scaling, even in memory an earlier context left full of other bytes (which the
// allocator likely hands out again).
TEST(BitmapContext, ScalingAnImageDependsOnlyOnItsPixels) {
  // 401 * 4 = 1604 bytes of pixels, which rounded up to a multiple of 64 is 1664, so the earlier
  // context's block has the same size as the image's copy.
  constexpr size_t kWidth = 401, kHeight = 31, kCopyRowBytes = 1664;  // copies align rows to 64 bytes
  std::vector<std::vector<uint8_t>> scaled;
  // Seed 0 fills the earlier memory with 7s throughout, seed 131 with varying bytes; the earlier
  // context is released at the end of the inner block, before the frame and image exist.
  for (const int seed : {0, 131}) {
    {
      Owned<CGContext> earlier(CGBitmapContextCreate(nullptr, kWidth, kHeight, 8, kCopyRowBytes, Rgb().get(), kBgra));
      auto* bytes = static_cast<uint8_t*>(CGBitmapContextGetData(earlier.get()));
      for (size_t i = 0; i < kCopyRowBytes * kHeight; ++i) bytes[i] = static_cast<uint8_t>(i * seed + 7);
    }
    Frame frame(kWidth, kHeight, 4);
    Owned<CGContext> source(
        CGBitmapContextCreate(frame.bytes.data(), kWidth, kHeight, 8, frame.rowBytes, Rgb().get(), kBgra));
    Owned<CGImage> image(CGBitmapContextCreateImage(source.get()));
    Owned<CGContext> smaller(CGBitmapContextCreate(nullptr, 150, 11, 8, 0, Rgb().get(), kBgra));
    CGContextSetInterpolationQuality(smaller.get(), kCGInterpolationHigh);
    CGContextDrawImage(smaller.get(), CGRectMake(0, 0, 150, 11), image.get());
    Owned<CGImage> result(CGBitmapContextCreateImage(smaller.get()));
    scaled.push_back(PixelsOf(result.get()));
  }
  // Identical scaled pixels for both fillings show nothing left in reused memory reached the
  // result.
  EXPECT_EQ(scaled[0], scaled[1]);
}

TEST(BitmapContext, AnImageKeepsItsPixelsWhenItsContextDrawsAgain) {
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, Rgb().get(), kBgra));
  // The first fill is {200, 0, 0}, blue at byte 0; the image taken next is therefore all blue.
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 4), MakeImage(4, 4, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{200, 0, 0};
                                                            }).get());
  Owned<CGImage> blue(CGBitmapContextCreateImage(context.get()));
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 4), MakeImage(4, 4, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{0, 0, 200};
                                                            }).get());
  // The context now holds the red fill, while the image taken before it must still hold blue, as
  // the check context shows.
  EXPECT_EQ(Pixel(context.get(), 0, 0)[2], 200);
  Owned<CGContext> check(CGBitmapContextCreate(nullptr, 4, 4, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(check.get(), CGRectMake(0, 0, 4, 4), blue.get());
  EXPECT_EQ(Pixel(check.get(), 3, 3)[0], 200);
  EXPECT_EQ(Pixel(check.get(), 3, 3)[2], 0);
}

// A context's own pixels read as transparent black until drawn into, whatever comes first, even in
// memory an earlier context left full of opaque red (which the allocator likely hands out again).
TEST(BitmapContext, OwnPixelsStartTransparentBlack) {
  // 12 * 4 + 16 = 64 bytes per row, so each row ends with 16 bytes of padding that must also stay
  // zero.
  constexpr size_t kWidth = 12, kHeight = 6, kRowBytes = kWidth * 4 + 16;
  const auto red = [](size_t w, size_t h) {
    return MakeImage(w, h, [](size_t, size_t) { return std::array<uint8_t, 3>{0, 0, 255}; });
  };
  // True when every byte outside the pixel rectangle [x0, x1) x [y0, y1), counted in memory rows
  // and padding included, is zero; an empty rectangle checks the whole buffer.
  const auto untouched = [](CGContextRef c, size_t x0, size_t y0, size_t x1, size_t y1) {
    const auto* bytes = static_cast<const uint8_t*>(CGBitmapContextGetData(c));
    for (size_t y = 0; y < kHeight; ++y)
      for (size_t i = 0; i < kRowBytes; ++i)
        if ((y < y0 || y >= y1 || i < 4 * x0 || i >= 4 * x1) && bytes[y * kRowBytes + i] != 0) return false;
    return true;
  };
  const struct {
    const char* name;
    std::function<bool(CGContextRef)> check;
  } cases[] = {
      {"read at once", [&](CGContextRef c) { return untouched(c, 0, 0, 0, 0); }},
      {"drawn into in part",
       [&](CGContextRef c) {
         // A CG rectangle at y 0 with height 2 is the bottom of the image, which is the last two
         // rows in memory, spanning x 2 to 4.
         CGContextDrawImage(c, CGRectMake(2, 0, 3, 2), red(3, 2).get());  // the bottom two rows
         return untouched(c, 2, kHeight - 2, 5, kHeight);
       }},
      {"drawn over whole",
       [&](CGContextRef c) {
         CGContextDrawImage(c, CGRectMake(0, 0, kWidth, kHeight), red(kWidth, kHeight).get());
         return untouched(c, 0, 0, kWidth, kHeight);  // only the bytes past the pixels
       }},
      {"taken as an image at once",
       [&](CGContextRef c) {
         // Drawing a transparent-black image over grey leaves the grey unchanged; any red left in
         // reused memory would show through the copy and alter it.
         Owned<CGImage> image(CGBitmapContextCreateImage(c));
         std::vector<uint8_t> grey(kWidth * kHeight * 4, 0x80);
         Owned<CGContext> over(CGBitmapContextCreate(grey.data(), kWidth, kHeight, 8, kWidth * 4, Rgb().get(), kBgra));
         CGContextDrawImage(over.get(), CGRectMake(0, 0, kWidth, kHeight), image.get());
         return grey == std::vector<uint8_t>(kWidth * kHeight * 4, 0x80);
       }},
  };
  for (const auto& c : cases) {
    {
      // Same size and row length as the context below, filled with 0xFF (opaque, every channel
      // full), then released at the end of this block.
      Owned<CGContext> earlier(CGBitmapContextCreate(nullptr, kWidth, kHeight, 8, kRowBytes, Rgb().get(), kBgra));
      std::memset(CGBitmapContextGetData(earlier.get()), 0xFF, kRowBytes * kHeight);
    }
    Owned<CGContext> context(CGBitmapContextCreate(nullptr, kWidth, kHeight, 8, kRowBytes, Rgb().get(), kBgra));
    EXPECT_TRUE(c.check(context.get())) << c.name;
  }
}

// Every pixel is {100, 60, 20} at alpha 128, given already premultiplied; averaging identical
// pixels must give back the same colour bytes and about the same alpha.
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
    // Each 2 x 2 block holds greys 0, 40, 80 and 120 plus 10 per block column; for column 1 that
    // is 10, 50, 90, 130, whose mean is 70, hence 60 + 10 * x.
    const uint8_t v = static_cast<uint8_t>(((x % 2) + 2 * (y % 2)) * 40 + (x / 2) * 10);
    return std::array<uint8_t, 3>{v, v, v};
  });
  ASSERT_TRUE(image);
  // Row length 16 is exactly 4 pixels * 4 bytes, a tight row given explicitly.
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 2, 8, 16, Rgb().get(), kBgra));
  CGContextSetInterpolationQuality(context.get(), kCGInterpolationHigh);
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 2), image.get());
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 4; ++x) {
      EXPECT_NEAR(Pixel(context.get(), x, y)[1], 60 + 10 * x, 1) << x << "," << y;
      // Opaque input must stay fully opaque after area averaging.
      EXPECT_EQ(Pixel(context.get(), x, y)[3], 255);
    }
}

TEST(BitmapContext, DrawsIntoARectangleFromTheLowerLeft) {
  const auto red = MakeImage(2, 1, [](size_t, size_t) { return std::array<uint8_t, 3>{0, 0, 255}; });
  Owned<CGContext> context(CGBitmapContextCreate(nullptr, 4, 3, 8, 0, Rgb().get(), kBgra));
  CGContextDrawImage(context.get(), CGRectMake(0, 0, 4, 3), MakeImage(4, 3, [](size_t, size_t) {
                                                              return std::array<uint8_t, 3>{200, 0, 0};
                                                            }).get());
  // The rectangle at y 0 with height 1 is the image's bottom row, which is memory row 2 of 3,
  // covering x 1 and 2.
  CGContextDrawImage(context.get(), CGRectMake(1, 0, 2, 1), red.get());
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 4; ++x) {
      const bool covered = y == 2 && (x == 1 || x == 2);  // the bottom row in memory is the last
      EXPECT_EQ(Pixel(context.get(), x, y)[2], covered ? 255 : 0) << x << "," << y;
      EXPECT_EQ(Pixel(context.get(), x, y)[0], covered ? 0 : 200) << x << "," << y;
    }
}

namespace {

// What a data provider's release callback was called with, and how often.
struct Returned {
  // Counts calls to NoteReturn so tests can check the bytes are handed back exactly once, or not
  // at all.
  int calls = 0;
  const void* data = nullptr;
  size_t size = 0;
};

// Matches the data provider's release callback; info is the Returned passed when the provider was
// created.
void NoteReturn(void* info, const void* data, size_t size) {
  auto* returned = static_cast<Returned*>(info);
  returned->calls++;
  returned->data = data;
  returned->size = size;
}

// 8 bits per component, 32 per pixel, the frame's own row length, no decode array and no
// interpolation; info defaults to the BGRA layout.
Owned<CGImage> ImageOver(CGDataProviderRef provider, const Frame& frame, uint32_t info = kBgra) {
  return Owned<CGImage>(CGImageCreate(frame.width, frame.height, 8, 32, frame.rowBytes, Rgb().get(), info, provider,
                                      nullptr, false, kCGRenderingIntentDefault));
}

}  // namespace

// The image reads the lent bytes in place and gives them back once, when its last reference and
// the provider's own have gone.
TEST(ImageOverProvider, ReadsTheLentBytesUntilItsLastReferenceGoes) {
  // Padding 36 gives rows of 7 * 4 + 36 = 64 bytes.
  Frame frame(7, 5, 36);
  Returned returned;
  CGDataProviderRef provider =
      CGDataProviderCreateWithData(&returned, frame.bytes.data(), frame.bytes.size(), NoteReturn);
  ASSERT_NE(provider, nullptr);
  CGImageRef image = ImageOver(provider, frame).release();
  ASSERT_NE(image, nullptr);
  // The provider is released straight after the image is made; the callback still not running
  // shows the image keeps its own reference to it.
  CGDataProviderRelease(provider);
  CGImageRetain(image);
  CGImageRelease(image);
  EXPECT_EQ(returned.calls, 0);
  EXPECT_EQ(PixelsOf(image), frame.Tight());
  // A byte changed after the image was made appears in its pixels, so the image reads the lent
  // bytes rather than a copy.
  frame.At(3, 2)[1] = 0;  // read in place, not copied
  EXPECT_EQ(PixelsOf(image), frame.Tight());
  // The last release triggers the callback once, with the original pointer and the full size.
  CGImageRelease(image);
  EXPECT_EQ(returned.calls, 1);
  EXPECT_EQ(returned.data, frame.bytes.data());
  EXPECT_EQ(returned.size, frame.bytes.size());
}

// Tight 4 x 3 frame: 48 bytes, 16 per row.
TEST(ImageOverProvider, RefusesWhatItCannotRead) {
  Frame frame(4, 3, 0);
  Returned returned;
  CGDataProviderRef provider =
      CGDataProviderCreateWithData(&returned, frame.bytes.data(), frame.bytes.size(), NoteReturn);
  const auto rgb = Rgb();
  const struct {
    const char* name;
    size_t width, height, bits, pixelBits, rowBytes;
    uint32_t info;
    const CGFloat* decode;
    CGDataProviderRef provider;
  } cases[] = {
      {"more rows than the bytes hold", 4, 4, 8, 32, 16, kBgra, nullptr, provider},
      {"rows longer than the bytes hold", 4, 3, 8, 32, 20, kBgra, nullptr, provider},
      {"rows so long that their sum wraps", 4, 3, 8, 32, SIZE_MAX / 2 + 1, kBgra, nullptr, provider},
      {"rows shorter than the width", 4, 3, 8, 32, 12, kBgra, nullptr, provider},
      {"24 bits per pixel", 4, 3, 8, 24, 16, kBgra, nullptr, provider},
      {"16 bits", 4, 3, 16, 32, 16, kBgra, nullptr, provider},
      {"RGBA order", 4, 3, 8, 32, 16, kCGImageAlphaPremultipliedLast, nullptr, provider},
      {"a decode array", 4, 3, 8, 32, 16, kBgra, std::array<CGFloat, 6>{1, 0, 1, 0, 1, 0}.data(), provider},
      {"no provider", 4, 3, 8, 32, 16, kBgra, nullptr, nullptr},
      {"no width", 0, 3, 8, 32, 16, kBgra, nullptr, provider},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CGImageCreate(c.width, c.height, c.bits, c.pixelBits, c.rowBytes, rgb.get(), c.info, c.provider, c.decode,
                            false, kCGRenderingIntentDefault),
              nullptr)
        << c.name;
  // No refused image took over or released the provider, so the callback has not run.
  EXPECT_EQ(returned.calls, 0);
  // Three rows of 16 bytes use exactly the 48 lent, so this one is accepted.
  Owned<CGImage> fits(ImageOver(provider, frame));
  EXPECT_TRUE(fits) << "the bytes hold exactly the rows";
  fits.reset();
  CGDataProviderRelease(provider);
  EXPECT_EQ(returned.calls, 1);
  // Null data with a nonzero size is refused, and the callback is not called for it.
  EXPECT_EQ(CGDataProviderCreateWithData(&returned, nullptr, 16, NoteReturn), nullptr);
  EXPECT_EQ(returned.calls, 1);
}

// With the alpha skipped, whatever its bytes hold, the image is opaque: scaled, its alpha is 255.
TEST(ImageOverProvider, SkippedAlphaIsOpaque) {
  const struct {
    uint32_t info;
    int scaledAlpha;
  } cases[] = {{kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, 255}, {kBgra, 191}};
  for (const auto& c : cases) {
    Frame frame(8, 4, 0);
    // Only pixel (0, 0) gets alpha 0 while its colour bytes stay nonzero.
    frame.At(0, 0)[3] = 0;
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, frame.bytes.data(), frame.bytes.size(), nullptr);
    Owned<CGImage> image(ImageOver(provider, frame, c.info));
    CGDataProviderRelease(provider);
    Owned<CGContext> half(CGBitmapContextCreate(nullptr, 4, 2, 8, 0, Rgb().get(), kBgra));
    CGContextSetInterpolationQuality(half.get(), kCGInterpolationHigh);
    CGContextDrawImage(half.get(), CGRectMake(0, 0, 4, 2), image.get());
    // Skipped alpha reads as 255 whatever the byte holds; with kBgra the block averages to (0 + 3
    // * 255) / 4 = 191.25, hence 191.
    EXPECT_NEAR(Pixel(half.get(), 0, 0)[3], c.scaledAlpha, 1) << c.info;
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
  // The header is read first to size the buffer; if it fails, width and height stay 0 and the
  // buffer stays empty.
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
    out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
    // A pitch of 0 means tight rows of width * 4 bytes in TurboJPEG, matching the vector's size.
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgra.data(), out.width, 0, out.height, TJPF_BGRA, 0);
  }
  tjDestroy(handle);
  return out;
}

std::vector<uint8_t> Encode(CGImageRef image, double quality) {
  std::vector<uint8_t> data;
  // The destination writes its encoded bytes into `data`, which is returned after finalising.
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
  // Lower quality must give a smaller file for the same image.
  EXPECT_LT(coarse.size(), fine.size());

  const Decoded decoded = Decode(fine);
  ASSERT_EQ(decoded.width, 160);
  ASSERT_EQ(decoded.height, 90);
  double squared = 0;
  for (size_t y = 0; y < 90; ++y)
    for (size_t x = 0; x < 160; ++x)
      for (size_t c = 0; c < 3; ++c) {
        // Byte 0 is blue since the decode asks for BGRA, matching MakeImage's {b, g, r}; no
        // channel wraps, as x + y is at most 248.
        const double want = c == 0 ? double(x) : c == 1 ? double(y * 2) : double(x + y);
        const double diff = decoded.bgra[(y * 160 + x) * 4 + c] - want;
        squared += diff * diff;
      }
  // PSNR: 10 * log10(255^2 / mean squared error) over all 160 * 90 * 3 values must exceed 35 dB.
  EXPECT_GT(10 * std::log10(255.0 * 255.0 / (squared / (160 * 90 * 3))), 35.0);
}

TEST(JpegDestination, WritesTheFileOnlyWhenFinalized) {
  TempDir dir;
  const auto image = MakeImage(8, 8, [](size_t, size_t) { return std::array<uint8_t, 3>{1, 2, 3}; });
  const auto path = dir.path() / "out.jpg";
  Owned<CGImageDestination> destination(CGImageDestinationCreateWithURL(path.c_str(), kUTTypeJPEG, 1, nullptr));
  ASSERT_TRUE(destination);
  // Finalising with no image added fails.
  EXPECT_FALSE(CGImageDestinationFinalize(destination.get())) << "no image added";
  CGImageDestinationAddImage(destination.get(), image.get(), nullptr);
  // Adding an image alone writes nothing; the file appears only on finalising and starts with the
  // JPEG start-of-image marker FF D8.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(CGImageDestinationFinalize(destination.get()));
  EXPECT_EQ(readFile(path).substr(0, 2), "\xFF\xD8");

  // A PNG type and an empty path are refused at creation.
  EXPECT_EQ(CGImageDestinationCreateWithURL(path.c_str(), "public.png", 1, nullptr), nullptr);
  EXPECT_EQ(CGImageDestinationCreateWithURL("", kUTTypeJPEG, 1, nullptr), nullptr);
  Owned<CGImageDestination> nowhere(
      CGImageDestinationCreateWithURL((dir.path() / "missing" / "x.jpg").c_str(), kUTTypeJPEG, 1, nullptr));
  CGImageDestinationAddImage(nowhere.get(), image.get(), nullptr);
  // A path in a directory that does not exist fails at finalising.
  EXPECT_FALSE(CGImageDestinationFinalize(nowhere.get()));
}

TEST(JpegDestination, InjectedFailuresSkipThenFail) {
  std::vector<uint8_t> data;
  // As the three calls below show, the first later call succeeds, the second returns null and the
  // third succeeds again.
  imageio_sim::failCall("CGImageDestinationCreateWithData", 1, 1);
  Owned<CGImageDestination> first(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
  EXPECT_TRUE(first);
  EXPECT_EQ(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr), nullptr);
  Owned<CGImageDestination> third(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
  EXPECT_TRUE(third);
  // Injecting a failure into CGContextDrawImage is refused with std::invalid_argument.
  EXPECT_THROW(imageio_sim::failCall("CGContextDrawImage"), std::invalid_argument);
}
