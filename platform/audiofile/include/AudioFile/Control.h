// Test controls of the audio-file stand-in. They change nothing unless a test asks.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstdint>

namespace audiofile_sim {

// Every AudioFileReadBytes whose range reaches byte `offset` of the sample data (of any file) fails
// with `status`, `count` times (-1: always), without reading anything.
void failReadsFrom(uint64_t offset, OSStatus status, int count = -1);
void clearFailures();

}  // namespace audiofile_sim
