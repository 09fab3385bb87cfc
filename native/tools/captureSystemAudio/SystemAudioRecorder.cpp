/*
 * Runs the program's start-up on a thread of its own, turns captured buffers into chunk files, and
 * owns the single stop path. startUp blocks in ScreenRecorder::start for the whole capture.
 * onBuffer feeds the assembler and saves each finished chunk on a two-worker pool. cleanup stops
 * the capture, saves what is held and waits for the saves, while mu_ guards screenRecorder_ and
 * stopping_, which both threads touch.
 */
#include "SystemAudioRecorder.h"

#include <thread>

#include "ChunkNames.h"
#include "OutputLines.h"
#include "WavChunkWriter.h"

namespace norva_system_audio {

namespace {

using norva_tools::printLine;

}  // namespace

SystemAudioRecorder::SystemAudioRecorder(Arguments arguments, norva_tools::RunLoop& mainLoop,
                                         norva_tools::ExitGate& exitGate)
    : arguments_(std::move(arguments)),
      mainLoop_(mainLoop),
      exitGate_(exitGate),
      assembler_(arguments_.bufferFrameLimit) {}

void SystemAudioRecorder::startScreenRecorder() {
  // Captures this; main never deletes the recorder, so the detached thread can keep using it.
  std::thread([this] { startUp(); }).detach();
}

void SystemAudioRecorder::startUp() {
  std::shared_ptr<ScreenRecorder> recorder = ScreenRecorder::make(mainLoop_, CaptureCore::make());
  {
    std::lock_guard lock(mu_);
    // Stored first so that a cleanup from here on can stop it.
    screenRecorder_ = recorder;
  }
  recorder->stop();
  recorder->monitorAvailableContent();
  if (!recorder->canRecord()) exitGate_.exit(ERROR_NO_PERMISSION_TO_RECORD, [] { printLine("CANNOT RECORD"); });
  if (!announce("OK TO RECORD")) return;
  recorder->monitorAvailableContent();
  // Set before start, which hands the handler to the capture core.
  recorder->setPcmBufferHandler([this](const AVAudioPCMBufferPtr& buffer, double end) { onBuffer(buffer, end); });
  // A stop that came during the start-up leaves nothing to start.
  if (!announce("STARTING RECORDING")) return;
  try {
    recorder->start();
  } catch (const ScreenRecorderError&) {
    exitGate_.exit(ERROR_NO_DISPLAY_FOUND, [] { printLine("No display found"); });
  } catch (const std::exception& e) {
    const std::string description = e.what();
    exitGate_.exit(1, [&] {
      printLine("Unknown error: " + description);
      cleanup();
    });
  }
  // The capture was stopped: the process ends through a stop request.
}

void SystemAudioRecorder::onBuffer(const AVAudioPCMBufferPtr& buffer, double end) {
  std::optional<TimedChunk> chunk = assembler_.add(buffer, end);
  if (!chunk) return;
  std::string path = chunkPath(*chunk);
  // The chunk is moved into the task and written off the capture thread.
  saves_.submit([chunk = std::move(*chunk), path = std::move(path)] { saveToWav(chunk.pieces, path); });
}

bool SystemAudioRecorder::announce(const std::string& line) {
  std::lock_guard lock(mu_);
  // Check and print happen under the same lock that cleanup takes to set the flag, so no start-up
  // line appears once stopping has begun.
  if (stopping_) return false;
  printLine(line);
  return true;
}

std::string SystemAudioRecorder::chunkPath(const TimedChunk& chunk) const {
  return norva_tools::chunkFilePath(arguments_.folder, chunk.start, chunk.end, kChunkSuffix);
}

void SystemAudioRecorder::cleanup() {
  std::shared_ptr<ScreenRecorder> recorder;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    recorder = screenRecorder_;
  }
  if (recorder) recorder->stop();
  if (const std::optional<TimedChunk> last = assembler_.takeRemainder()) saveToWav(last->pieces, chunkPath(*last));
  // A chunk closed just before the stop is still being written.
  saves_.waitIdle();
  norva_tools::printLastLine("Screen recorder stopped.");
}

void SystemAudioRecorder::stopAndExit(int status) {
  exitGate_.exit(status, [this] { cleanup(); });
}

}  // namespace norva_system_audio
