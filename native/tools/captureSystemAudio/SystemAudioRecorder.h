// The program's own logic: the start-up sequence with its status lines, the chunk handler, chunk
// saves in the background, and the one stop path (cleanup, then exit with the status of the first
// stop or exit request).
#pragma once

#include <memory>
#include <mutex>

#include "Arguments.h"
#include "ChunkAssembler.h"
#include "ExitGate.h"
#include "RunLoop.h"
#include "ScreenRecorder.h"
#include "WorkerPool.h"

namespace norva_system_audio {

inline constexpr int ERROR_MISSING_PARAMETER = 150;
inline constexpr int ERROR_NO_DISPLAY_FOUND = 151;
inline constexpr int ERROR_NO_PERMISSION_TO_RECORD = 152;

class SystemAudioRecorder {
 public:
  SystemAudioRecorder(Arguments arguments, norva_tools::RunLoop& mainLoop, norva_tools::ExitGate& exitGate);

  // Runs the start-up sequence on a thread of its own and returns at once.
  void startScreenRecorder();
  // Ends the process with `status` after the cleanup, unless an earlier request is ending it.
  [[noreturn]] void stopAndExit(int status);

 private:
  void startUp();
  void onBuffer(const AVAudioPCMBufferPtr& buffer, double end);
  // Prints a start-up line, unless the stop has begun: no start-up line follows the stop's lines.
  bool announce(const std::string& line);
  // Stops the capture, writes the held audio as a last chunk, waits for every chunk save and
  // prints "Screen recorder stopped.".
  void cleanup();
  std::string chunkPath(const TimedChunk& chunk) const;

  const Arguments arguments_;
  norva_tools::RunLoop& mainLoop_;
  norva_tools::ExitGate& exitGate_;
  ChunkAssembler assembler_;
  norva_tools::WorkerPool saves_{2};

  std::mutex mu_;
  std::shared_ptr<ScreenRecorder> screenRecorder_;
  bool stopping_ = false;
};

}  // namespace norva_system_audio
