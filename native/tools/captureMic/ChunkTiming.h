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

// How far a buffer that starts at `t` on the device's clock (and lasts `duration`) moves the time line,
// where the audio so far ends at `audioEnd` and the wall clock saw `sincePrevious` seconds pass since
// the buffer before came. The wall clock tells how long the device was silent: what passed beyond the
// length of the buffer before. Where the device's time stamps say the same, within `slack` and half
// the break, they place the buffer, and the break is filled exactly. Where they do not (its clock
// jumped, forward or back, with or without a stall), the time line moves so that the break filled is
// what the wall clock saw, none where that is within `slack`. 0 for a buffer that follows on within
// `tolerance` or comes early by less than its length.
double timeLineShift(double audioEnd, double t, double duration, double sincePrevious, double tolerance, double slack);

// How far the wall clock's view of a buffer's arrival may stray from its audio: the tap thread
// wakes late now and then, and buffers of several device cycles come at the cycles' pace.
double wallClockSlack(double duration);

}  // namespace norva_mic
