// JPEG destinations over libjpeg-turbo's TurboJPEG interface: 4:2:0 chroma, the accurate DCT.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "ImageIO/ImageIO.h"
#include "internal.h"

using imageio_sim::detail::injectedFailure;

// A destination writes to memory when `data` is set and to `path` otherwise; Finalize checks
// `data` first, so exactly one of the two is meant to be filled in by the two create calls.
struct CGImageDestination {
  std::string path;                      // file destinations
  std::vector<uint8_t>* data = nullptr;  // memory destinations
  size_t capacity = 1;
  // Only the first image added is kept. The destructor releases it, and CGImageRelease ignores
  // null, so a destination that never got an image is freed without trouble.
  CGImageRef image = nullptr;  // the first image added, retained
  double quality = 0.75;       // ImageIO's own default when none is given
  ~CGImageDestination() { CGImageRelease(image); }
};

namespace {

// With this deleter, the compressor handle in Finalize is destroyed on every return path,
// including the early failures.
struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// TurboJPEG allocates the output buffer itself, so it must be given back with tjFree rather than
// free or delete.
struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Null properties, a missing key or a NaN or infinite value leave `quality` as it was. Any other
// value is clamped, so 1.4 becomes 1.0 and -2 becomes 0.0.
void readQuality(const CGImageDestinationProperties* properties, double& quality) {
  if (!properties) return;
  const auto it = properties->find(kCGImageDestinationLossyCompressionQuality);
  if (it != properties->end() && std::isfinite(it->second)) quality = std::clamp(it->second, 0.0, 1.0);
}

bool isJpeg(const char* type) { return type && std::strcmp(type, kUTTypeJPEG) == 0; }

// write may store only part of the buffer, so the loop advances until all bytes are written. EINTR
// retries. A zero return or any other error stops the loop with false, and a failing close also
// returns false.
bool writeAll(const std::string& path, const unsigned char* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

CGImageDestinationRef CGImageDestinationCreateWithURL(const char* path, const char* type, size_t count,
                                                      const CGImageDestinationProperties*) {
  // The injected failure is consumed before the arguments are checked, so a call with bad
  // arguments still uses one up.
  if (injectedFailure("CGImageDestinationCreateWithURL")) return nullptr;
  if (!path || !*path || !isJpeg(type) || count == 0) return nullptr;
  auto destination = new CGImageDestination;
  destination->path = path;
  destination->capacity = count;
  return destination;
}

CGImageDestinationRef CGImageDestinationCreateWithData(std::vector<uint8_t>* data, const char* type, size_t count,
                                                       const CGImageDestinationProperties*) {
  if (injectedFailure("CGImageDestinationCreateWithData")) return nullptr;
  // The vector is borrowed, not owned: the caller keeps it alive until Finalize, and Release does
  // not free it.
  if (!data || !isJpeg(type) || count == 0) return nullptr;
  auto destination = new CGImageDestination;
  destination->data = data;
  destination->capacity = count;
  return destination;
}

void CGImageDestinationAddImage(CGImageDestinationRef destination, CGImageRef image,
                                const CGImageDestinationProperties* properties) {
  // A JPEG holds one image; more than that is ignored.
  if (!destination || !image || destination->image) return;
  destination->image = CGImageRetain(image);
  // Quality is read only when the image is accepted, so properties passed with later, ignored
  // images change nothing.
  readQuality(properties, destination->quality);
}

bool CGImageDestinationFinalize(CGImageDestinationRef destination) {
  if (!destination || !destination->image) return false;
  // This comes after the image check, so a finalize without an image consumes no injected failure.
  if (injectedFailure("CGImageDestinationFinalize")) return false;
  const CGImage& image = *destination->image;
  std::unique_ptr<void, TjFree> compressor(tjInitCompress());
  if (!compressor) return false;
  // The 0..1 quality maps to TurboJPEG's 1..100 scale: 0.75 rounds to 75, and 0.0 gives 0, which
  // is raised to 1.
  const int quality = std::clamp(static_cast<int>(std::lround(destination->quality * 100)), 1, 100);
  // With the skipped-alpha layout the fourth byte is ignored as padding; the premultiplied layout
  // is passed as BGRA.
  const int format = (image.bitmapInfo & kCGBitmapAlphaInfoMask) == kCGImageAlphaNoneSkipFirst ? TJPF_BGRX : TJPF_BGRA;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(compressor.get(), image.pixels.get(), static_cast<int>(image.width),
                                 static_cast<int>(image.bytesPerRow), static_cast<int>(image.height), format, &jpeg,
                                 &size, TJSAMP_420, quality, 0);
  // The buffer is taken over before the status is checked, so it is freed even when compression
  // fails.
  std::unique_ptr<unsigned char, BufferFree> owned(jpeg);
  if (status != 0 || !jpeg) return false;
  if (destination->data) {
    // Any earlier contents of the vector are replaced.
    destination->data->assign(jpeg, jpeg + size);
    return true;
  }
  return writeAll(destination->path, jpeg, size);
}

void CGImageDestinationRelease(CGImageDestinationRef destination) { delete destination; }
