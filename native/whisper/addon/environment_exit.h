#pragma once
// The end of the environment (the main thread or a worker) that queued transcriptions. Before a
// process ends, process.exit() included, the host runs whatever is left queued on its worker pool, and
// an environment that is torn down (a worker terminated or done, an embedder stopping Node) runs its
// queued work before anything else of its clean-up. Two signs come before either: the "exit" event of
// the environment's `process` (an exit by process.exit() or an uncaught exception, in the main thread
// or a worker), and a turn of the environment's event loop in which JavaScript can no longer run (a
// teardown). From then on, transcriptions still waiting for their turn are given up instead of
// started, so that the end waits only for those already computing.

#include <stop_token>

#include <napi.h>
#include <node_api.h>

namespace norva_whisper {

class EnvironmentExit {
 public:
  EnvironmentExit() = default;
  EnvironmentExit(const EnvironmentExit&) = delete;
  EnvironmentExit& operator=(const EnvironmentExit&) = delete;
  ~EnvironmentExit();

  // A transcription is queued in `env`: the token it waits for its turn with, stopped once the
  // environment goes away. Starts watching for that while any transcription is queued. JavaScript
  // thread.
  std::stop_token queued(Napi::Env env);
  // A transcription queued in this environment has completed or was given up. JavaScript thread.
  void completed();

 private:
  struct LoopWatch;

  static Napi::Value onExit(const Napi::CallbackInfo& info);
  void listenForExit(Napi::Env env);
  void watchLoop(Napi::Env env);

  std::stop_source exit_;
  bool listening_ = false;
  LoopWatch* watch_ = nullptr;  // owned by the event loop until its handle is closed
  unsigned queued_ = 0;
};

}  // namespace norva_whisper
