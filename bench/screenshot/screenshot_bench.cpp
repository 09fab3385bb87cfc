// The work of a screenshot after its frame has arrived, as a capture does it: the image copied out
// of the frame into the block the previous run's image gave back, the difference hash of the full
// frame taken along the copy, the high-quality downscale to fit 3000 x 3000, the JPEG at quality 80
// in memory. One thread.
//
//   norva-bench-screenshot make-frame <frame.bgra>
//       writes the 5120 x 2880 BGRA test frame
//   norva-bench-screenshot size
//       prints the size the frame is scaled to, "<width>x<height>"
//   norva-bench-screenshot serve <frame.bgra> <out.jpg> <scaled.bgra>
//       does the work once for every line read on standard input, answering "seconds: <s>" (the
//       process's CPU time for it); at the end of the input writes the last JPEG and the scaled
//       image before encoding, and prints the JPEG's size, the image size and the hash
//   norva-bench-screenshot area-psnr <frame.bgra> <scaled> <bgra|rgb> <width> <height>
//       PSNR of a scaled image against exact area averaging of the frame, on every 5th pixel
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <CoreGraphics/CGBitmapContext.h>

#include "../../tests/support/image_pixels.h"
#include "FrameImages.h"
#include "ImageHash.h"
#include "easylogging++.h"

INITIALIZE_EASYLOGGINGPP

namespace {

constexpr int kWidth = 5120;
constexpr int kHeight = 2880;

uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// A desktop: a gradient behind windows with title bars, lines of text (glyphs of 2-pixel strokes,
// as text is drawn at twice the point size on such a screen) and a photograph-like smooth area.
std::vector<uint8_t> MakeFrame() {
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4);
  const auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &frame[(static_cast<size_t>(y) * kWidth + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      set(x, y, static_cast<uint8_t>(30 + x * 200 / kWidth), static_cast<uint8_t>(50 + y * 150 / kHeight), 180);
  for (uint32_t w = 0; w < 14; ++w) {
    const int left = static_cast<int>(Mix(w * 4 + 1) % (kWidth - 2200));
    const int top = static_cast<int>(Mix(w * 4 + 2) % (kHeight - 1400));
    const int width = 600 + static_cast<int>(Mix(w * 4 + 3) % 1600);
    const int height = 400 + static_cast<int>(Mix(w * 4 + 4) % 1000);
    const bool photo = w % 4 == 3;
    for (int y = top; y < top + height; ++y) {
      for (int x = left; x < left + width; ++x) {
        if (y < top + 40) {
          set(x, y, 60, 60, 64);
          continue;
        }
        if (photo) {
          const double u = (x - left) / 97.0;
          const double v = (y - top) / 61.0;
          set(x, y, static_cast<uint8_t>(128 + 90 * std::sin(u) * std::cos(v * 0.7)),
              static_cast<uint8_t>(120 + 80 * std::sin(u * 0.6 + v)),
              static_cast<uint8_t>(110 + 70 * std::cos(u - v * 0.4)));
          continue;
        }
        // Lines 32 pixels apart; glyphs 12 x 18 pixels with 4 pixels between them, some strokes each.
        const int line = (y - top - 48) / 32;
        const int row = (y - top - 48) % 32;
        const int column = (x - left - 24) / 16;
        const int cx = (x - left - 24) % 16;
        // Coverage of the pixel by the glyph's strokes: 2 pixels of ink with a pixel of half
        // coverage on each side, as anti-aliased text.
        int coverage = 0;
        if (y >= top + 48 && row < 20 && x >= left + 24 && x < left + width - 24 && cx < 14) {
          const uint32_t glyph = Mix(static_cast<uint32_t>(line * 4099 + column + w * 7919));
          const auto stroke = [](int at, int from) {
            return at == from || at == from + 3 ? 1 : at > from && at < from + 3 ? 2 : 0;
          };
          if (glyph % 7 != 0) {
            const int parts[] = {(glyph >> 3) & 1 ? stroke(cx, 0) : 0, (glyph >> 4) & 1 ? stroke(cx, 10) : 0,
                                 (glyph >> 5) & 1 ? stroke(row, 0) : 0, (glyph >> 6) & 1 ? stroke(row, 8) : 0,
                                 (glyph >> 7) & 1 ? stroke(row, 16) : 0};
            for (int part : parts) coverage = std::max(coverage, part);
          }
        }
        const uint8_t grey = static_cast<uint8_t>(242 - coverage * (242 - 35) / 2);
        set(x, y, grey, grey, grey);
      }
    }
  }
  return frame;
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// CPU time, user and system, of the whole process: time spent waiting for a core on a busy machine
// does not count, work on any other thread would.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int Serve(const char* framePath, const char* outPath, const char* scaledPath) {
  std::vector<uint8_t> frame = ReadFile(framePath);
  if (frame.size() != static_cast<size_t>(kWidth) * kHeight * 4) {
    std::fprintf(stderr, "%s is not a %dx%d BGRA frame\n", framePath, kWidth, kHeight);
    return 1;
  }
  norva_screenshot::CaptureConfig config;  // 3000 x 3000 at quality 80, into memory
  std::string hash;
  std::vector<uint8_t> jpeg;
  norva_screenshot::ScopedCGImage scaled;
  norva_screenshot::FrameStorage storage;  // as a capture back end keeps it between captures
  // One run per line: the bench alternates our runs with the peer's.
  for (std::string line; std::getline(std::cin, line);) {
    scaled.reset();  // the previous run's image goes before this run, as it would in a loop
    const double started = ProcessCpuSeconds();
    norva_screenshot::DHashBuilder hasher(kWidth, kHeight);
    const norva_screenshot::ScopedCGImage image = norva_screenshot::CGImageFromPixelBuffer(
        frame.data(), kWidth, kHeight, kWidth * 4, storage, [&hasher](const uint8_t* row) { hasher.AddRow(row); });
    hash = norva_screenshot::FormatDHash(hasher.Hash());
    scaled = norva_screenshot::ScaleImageIfNeeded(image.get(), config);
    jpeg = norva_screenshot::EncodeToJpeg(scaled.get(), config);
    std::printf("seconds: %.4f\n", ProcessCpuSeconds() - started);
    std::fflush(stdout);
  }
  if (!scaled) {
    std::fprintf(stderr, "no run was asked for\n");
    return 1;
  }
  WriteFile(outPath, jpeg);
  WriteFile(scaledPath, test_support::PixelsOf(scaled.get()));
  std::printf("jpeg_bytes: %zu\nsize: %zux%zu\nhash: %s\n", jpeg.size(), CGImageGetWidth(scaled.get()),
              CGImageGetHeight(scaled.get()), hash.c_str());
  return 0;
}

// Exact area averaging of the frame for target pixel (x, y), channel c (0 blue, 1 green, 2 red).
double AreaAverage(const std::vector<uint8_t>& frame, int width, int height, int x, int y, int c) {
  const double sx = static_cast<double>(kWidth) / width;
  const double sy = static_cast<double>(kHeight) / height;
  const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
  double sum = 0;
  double area = 0;
  for (int v = static_cast<int>(y0); v < static_cast<int>(std::ceil(y1)) && v < kHeight; ++v) {
    const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
    for (int u = static_cast<int>(x0); u < static_cast<int>(std::ceil(x1)) && u < kWidth; ++u) {
      const double wx = std::min<double>(u + 1, x1) - std::max<double>(u, x0);
      sum += wx * wy * frame[(static_cast<size_t>(v) * kWidth + u) * 4 + c];
      area += wx * wy;
    }
  }
  return sum / area;
}

int AreaPsnr(const char* framePath, const char* scaledPath, const std::string& order, int width, int height) {
  const std::vector<uint8_t> frame = ReadFile(framePath);
  const std::vector<uint8_t> scaled = ReadFile(scaledPath);
  const int pixelBytes = order == "rgb" ? 3 : 4;
  if (scaled.size() != static_cast<size_t>(width) * height * pixelBytes) {
    std::fprintf(stderr, "%s is not a %dx%d %s image\n", scaledPath, width, height, order.c_str());
    return 1;
  }
  double squared = 0;
  size_t count = 0;
  for (int y = 0; y < height; y += 5)
    for (int x = 0; x < width; x += 5)
      for (int c = 0; c < 3; ++c) {
        const size_t at = (static_cast<size_t>(y) * width + x) * pixelBytes + (order == "rgb" ? 2 - c : c);
        const double d = AreaAverage(frame, width, height, x, y, c) - scaled[at];
        squared += d * d;
        ++count;
      }
  std::printf("psnr: %.2f\n", 10 * std::log10(255.0 * 255.0 / (squared / count)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  el::Configurations quiet;
  quiet.setToDefault();
  quiet.set(el::Level::Global, el::ConfigurationType::Enabled, "false");
  el::Loggers::reconfigureAllLoggers(quiet);
  if (argc == 3 && std::strcmp(argv[1], "make-frame") == 0) {
    const std::vector<uint8_t> frame = MakeFrame();
    WriteFile(argv[2], frame);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "size") == 0) {
    const norva_screenshot::CaptureConfig config;
    const norva_screenshot::PixelSize size =
        norva_screenshot::FitWithin(kWidth, kHeight, config.maxWidth, config.maxHeight);
    std::printf("%dx%d\n", size.width, size.height);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argv[3], argv[4]);
  if (argc == 7 && std::strcmp(argv[1], "area-psnr") == 0)
    return AreaPsnr(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  std::fprintf(stderr, "usage: %s make-frame | size | serve | area-psnr (see the source)\n", argv[0]);
  return 2;
}
