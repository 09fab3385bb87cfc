// AVFAudio's audio engine, reduced to what a recorder uses of it: the input node on the system's
// default input device (of the simulated machine, platform/coreaudio), prepare, start and stop,
// one input tap, the last render time and the configuration-change notification.
#pragma once

#include <AVFAudio/AVAudioTime.h>
#include <AVFAudio/AVFAudio.h>
#include <Foundation/NSError.h>
#include <Foundation/NSNotificationCenter.h>

#include <functional>
#include <memory>

using AVAudioNodeBus = unsigned long;
// Called on the engine's tap thread, one buffer at a time, with the host time (and sample time)
// of the buffer's first frame.
using AVAudioNodeTapBlock = std::function<void(const AVAudioPCMBufferPtr& buffer, const AVAudioTimePtr& when)>;

// Posted (sender: the engine) on a thread of the engine's own when, while it runs, the default
// input device changes, the device's rate or input format changes, or the device goes away. The
// engine has stopped itself by then.
inline const NSNotificationName AVAudioEngineConfigurationChangeNotification =
    "AVAudioEngineConfigurationChangeNotification";

namespace avfaudio_detail {
class EngineCore;
}

class AVAudioInputNode {
 public:
  // The default input device's format: 32-bit float, one plane per channel, at its nominal rate.
  // Without a default input device: no channel, at 44100 Hz.
  AVAudioFormatPtr inputFormatForBus(AVAudioNodeBus bus) const;
  AVAudioFormatPtr outputFormatForBus(AVAudioNodeBus bus) const;
  // One tap on bus 0: buffers of `bufferSize` frames (at least one) in `format` (null: the
  // node's format), while the engine runs. A second install replaces the first.
  void installTapOnBus(AVAudioNodeBus bus, AVAudioFrameCount bufferSize, AVAudioFormatPtr format,
                       AVAudioNodeTapBlock tapBlock);
  // After it returns the block is never called again; a call under way is waited for unless this
  // is the tap thread itself. Frames gathered for an unfinished buffer are dropped.
  void removeTapOnBus(AVAudioNodeBus bus);
  // The time of the last render cycle since the engine started; null before the first one and
  // while the engine is stopped.
  AVAudioTimePtr lastRenderTime() const;

 private:
  friend class AVAudioEngine;
  explicit AVAudioInputNode(std::shared_ptr<avfaudio_detail::EngineCore> core) : core_(std::move(core)) {}
  std::shared_ptr<avfaudio_detail::EngineCore> core_;
};

class AVAudioEngine {
 public:
  AVAudioEngine();
  // Stops the engine and removes the tap.
  ~AVAudioEngine();
  AVAudioEngine(const AVAudioEngine&) = delete;
  AVAudioEngine& operator=(const AVAudioEngine&) = delete;

  AVAudioInputNode& inputNode() { return inputNode_; }
  // Makes the I/O unit ready; start does it when needed.
  void prepare();
  // False (with *outError set when given) when the input cannot run: no default input device, or
  // the device refuses.
  bool startAndReturnError(NSErrorPtr* outError);
  // Waits for a render cycle under way unless called from it.
  void stop();
  bool isRunning() const;

 private:
  std::shared_ptr<avfaudio_detail::EngineCore> core_;
  AVAudioInputNode inputNode_;
};
