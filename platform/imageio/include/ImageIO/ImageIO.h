// Image destinations for JPEG, over libjpeg-turbo: into a file or into memory, written when the
// destination is finalized. Quality comes from kCGImageDestinationLossyCompressionQuality (0 to 1).
#pragma once

#include <CoreGraphics/CGImage.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CGImageDestination;
using CGImageDestinationRef = CGImageDestination*;

// A dictionary keyed by the property names below (a CFDictionary on the platform).
using CGImageDestinationProperties = std::map<std::string, double>;

inline constexpr const char* kCGImageDestinationLossyCompressionQuality = "kCGImageDestinationLossyCompressionQuality";
inline constexpr const char* kUTTypeJPEG = "public.jpeg";

// The file at `path` (UTF-8 bytes; the platform takes a file URL) is written by Finalize, replacing
// what is there. Null for an empty path or a type other than JPEG.
CGImageDestinationRef CGImageDestinationCreateWithURL(const char* path, const char* type, size_t count,
                                                      const CGImageDestinationProperties* options);
// Finalize replaces the contents of `data`, which must outlive the destination.
CGImageDestinationRef CGImageDestinationCreateWithData(std::vector<uint8_t>* data, const char* type, size_t count,
                                                       const CGImageDestinationProperties* options);
void CGImageDestinationAddImage(CGImageDestinationRef destination, CGImageRef image,
                                const CGImageDestinationProperties* properties);
// False when no image was added or the encoding or the write failed (the file may then be partial).
bool CGImageDestinationFinalize(CGImageDestinationRef destination);
// Released with CFRelease on the platform.
void CGImageDestinationRelease(CGImageDestinationRef destination);
