// Test controls of the image stand-in: make a call fail as it would when memory or the encoder
// gives out. They change nothing unless a test calls them.
#pragma once

#include <string>

namespace imageio_sim {

// call: "CGBitmapContextCreate", "CGBitmapContextCreateImage", "CGDataProviderCreateWithData",
// "CGImageCreate", "CGImageDestinationCreateWithURL", "CGImageDestinationCreateWithData" (these
// return null) or "CGImageDestinationFinalize" (false).
// After `skip` calls that succeed, the next `count` calls fail. Throws std::invalid_argument for
// another name.
void failCall(const std::string& call, int count = 1, int skip = 0);
void clearFailures();

}  // namespace imageio_sim
