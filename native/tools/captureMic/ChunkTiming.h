// When a chunk ends and what its name says: plain arithmetic on Unix times (seconds).
#pragma once

namespace norva_mic {

// Whether the buffer at time `t` closes the chunk in progress: `chunkLength` seconds or more from
// the end of the last finished chunk (`startDate`, negative before the first), or from the
// controller's creation for the first chunk.
bool chunkIsDue(double t, double startDate, double appCreatedTime, double chunkLength);

struct ChunkSpan {
  double start = 0;
  double end = 0;
};

// The span of a chunk of `seconds` of audio finished at time `t`: the first chunk (startDate < 0)
// ends at `t`, a later one starts where the previous one ended and lasts its audio's length.
ChunkSpan chunkSpan(double startDate, double t, double seconds);

}  // namespace norva_mic
