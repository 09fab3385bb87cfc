// When a chunk ends and what its name says: plain arithmetic on Unix times (seconds).
#pragma once

#include <cstdint>

namespace norva_mic {

// Whether the buffer at time `t` closes the chunk in progress: `chunkLength` seconds or more from
// the end of the last finished chunk (`startDate`, negative before the first), or from the first
// buffer's time for the first chunk.
bool chunkIsDue(double t, double startDate, double firstBufferTime, double chunkLength);

struct ChunkSpan {
  double start = 0;
  double end = 0;
};

// The span of a chunk of `seconds` of audio finished at time `t`: the first chunk (startDate < 0)
// ends at `t`, a later one starts where the previous one ended and lasts its audio's length.
ChunkSpan chunkSpan(double startDate, double t, double seconds);

// The frames of silence that stand for a break in the device's audio: from `audioEnd` (where the
// audio written so far ends) to `t` (where the next buffer starts), at `rate`. Breaks shorter than
// four frames, and buffers that come early, give 0: the audio is never cut or shifted.
int64_t gapFrames(double audioEnd, double t, double rate);

// How far a buffer that starts at `t` (and lasts `duration`) moves the time line, where the audio
// so far ends at `audioEnd`, the wall clock reads `now` and saw `sincePrevious` seconds pass since
// the buffer before came. A device clock that went back by more than a buffer starts a new time
// line where the audio ends. A break ahead is a stall only where the wall clock saw the audio stop
// (this buffer came at least half the break later than one buffer after the one before); then it
// keeps only as much of it as the wall clock saw pass, give or take a buffer (what goes beyond
// `tolerance` moves the time line back). Where the audio kept coming, the device's clock jumped:
// the time line moves back by the whole break. 0 for a buffer that follows on.
double timeLineShift(double audioEnd, double t, double duration, double now, double sincePrevious, double tolerance);

}  // namespace norva_mic
