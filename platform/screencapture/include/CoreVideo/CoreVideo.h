// Pixel buffers as the simulated screen delivers them: reference counted, 32-bit BGRA, rows padded
// to 64 bytes. Each buffer starts with one reference and is freed by its last release.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <ScreenCaptureSim/Export.h>

#include <cstddef>

using OSType = UInt32;
using CVReturn = int32_t;
using CVOptionFlags = uint64_t;

struct __CVBuffer;
using CVBufferRef = __CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVBufferRef;

// The memory a frame lives in; it lasts as long as its pixel buffer.
struct __IOSurface;
using IOSurfaceRef = __IOSurface*;

constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'
constexpr CVOptionFlags kCVPixelBufferLock_ReadOnly = 1;

enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnInvalidArgument = -6661,
  kCVReturnUnsupported = -6667,
};

extern "C" {
SCSIM_API CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
SCSIM_API void CVPixelBufferRelease(CVPixelBufferRef buffer);
// Locks must be balanced with the same flags; the bytes stay valid while the buffer is locked.
SCSIM_API CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
SCSIM_API CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
SCSIM_API void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
SCSIM_API size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
SCSIM_API size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
SCSIM_API size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
SCSIM_API OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
// Every buffer of the simulated screen has one; not retained for the caller.
SCSIM_API IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);
}
