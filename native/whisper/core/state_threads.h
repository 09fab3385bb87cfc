#pragma once
// The compute threads of one transcription's turn, made once and kept for its computations. Without
// them the speech library starts and joins its worker threads for every computation (a slice makes a
// dozen: the convolution, the encoder, the cross attention and each decoded token). Freshly started
// threads often land on a CPU that is still busy, and the threads already running spin at the next
// barrier until they run; on small models that cost about doubled each slice that followed another
// transcription's turn.

#include "whisper.h"

namespace norva_whisper {

class StateThreads {
 public:
  // `threads` threads for the computations of `state`. With one thread, or without a CPU back end that
  // offers pools, the library computes as it does by itself.
  StateThreads(whisper_state* state, int threads);
  // Hands the state back to the library's own threads and ends the pool's.
  ~StateThreads();
  StateThreads(const StateThreads&) = delete;
  StateThreads& operator=(const StateThreads&) = delete;

  // While the turn is with another transcription: the threads sleep.
  void pause();
  // The turn is back, with `threads` threads: the same pool, or a new one when the count changed.
  void resume(int threads);

 private:
  void make(int threads);
  void end();

  whisper_state* state_;
  ggml_threadpool* pool_ = nullptr;
  void (*freePool_)(ggml_threadpool*) = nullptr;  // from the CPU variant that made the pool
  int threads_ = 0;
};

}  // namespace norva_whisper
