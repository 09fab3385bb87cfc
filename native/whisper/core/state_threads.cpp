#include "state_threads.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace norva_whisper {

namespace {

// The pool functions live in the CPU variant the registry loaded; the registry hands them out.
struct PoolFunctions {
  decltype(ggml_threadpool_new)* make = nullptr;
  decltype(ggml_threadpool_free)* free = nullptr;
};

PoolFunctions poolFunctions() {
  PoolFunctions functions;
  ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
  if (cpu == nullptr) return functions;
  functions.make =
      reinterpret_cast<decltype(ggml_threadpool_new)*>(ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_new"));
  functions.free =
      reinterpret_cast<decltype(ggml_threadpool_free)*>(ggml_backend_reg_get_proc_address(cpu, "ggml_threadpool_free"));
  return functions;
}

}  // namespace

StateThreads::StateThreads(whisper_state* state, int threads) : state_(state) { make(threads); }

StateThreads::~StateThreads() { end(); }

void StateThreads::make(int threads) {
  if (state_ == nullptr || threads <= 1) return;
  const PoolFunctions functions = poolFunctions();
  if (functions.make == nullptr || functions.free == nullptr) return;
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  // Between computations the threads sleep rather than spin: the library's spectrogram threads run
  // between them, and other transcriptions run while this one waits for its turn.
  params.poll = 0;
  pool_ = functions.make(&params);
  if (pool_ == nullptr) return;
  freePool_ = functions.free;
  threads_ = threads;
  whisper_state_set_threadpool(state_, pool_);
}

void StateThreads::end() {
  if (pool_ == nullptr) return;
  whisper_state_set_threadpool(state_, nullptr);
  freePool_(pool_);
  pool_ = nullptr;
  threads_ = 0;
}

void StateThreads::pause() {
  // Replacing the pool pauses it; its next computation wakes it.
  if (pool_ != nullptr) whisper_state_set_threadpool(state_, nullptr);
}

void StateThreads::resume(int threads) {
  if (pool_ != nullptr && threads == threads_) {
    whisper_state_set_threadpool(state_, pool_);
    return;
  }
  end();
  make(threads);
}

}  // namespace norva_whisper
