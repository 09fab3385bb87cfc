// The engine's input node over the simulated machine: one HAL output unit with its input side on,
// bound at each start to the default input device of that moment. Render cycles (on the device's
// I/O thread) gather frames into tap buffers, which a tap thread of the engine hands to the tap
// block; property listeners on the system and on the bound device tell a notice thread when the
// configuration changed, and that thread stops the engine and posts the notification.
#include <AVFAudio/AVAudioEngine.h>
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace avfaudio_detail {

namespace {

// Rate reported when there is no default input device or it gives no positive rate.
constexpr double kRateWithoutDevice = 44100.0;

// Reads a fixed-size property of the main element and succeeds only if the call works and fills
// exactly sizeof value bytes.
template <class T>
bool readProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                  T& value) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = sizeof value;
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) == noErr && size == sizeof value;
}

// Gives kAudioObjectUnknown when the system object cannot report a default input.
AudioObjectID defaultInputDevice() {
  AudioObjectID device = kAudioObjectUnknown;
  if (!readProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                    device))
    return kAudioObjectUnknown;
  return device;
}

// Sums the channels of every buffer in the device's input-scope stream configuration; gives 0 when
// reading the size or the data fails.
UInt32 inputChannels(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr ||
      size < offsetof(AudioBufferList, mBuffers))
    return 0;
  // The buffer is at least one AudioBufferList long, so reading the header stays in bounds even
  // for a short reply.
  std::vector<uint8_t> bytes(std::max<size_t>(size, sizeof(AudioBufferList)), 0);
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data()) != noErr) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  // mNumberBuffers is followed only as far as the returned size can hold. Example: a header plus
  // two AudioBuffers gives room 2, so a claim of three buffers reads only two.
  const size_t room = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  UInt32 channels = 0;
  for (size_t i = 0; i < list->mNumberBuffers && i < room; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

// Rate and input channel count that set the engine's format; compared as a whole to spot a
// configuration change.
struct DeviceShape {
  double rate = kRateWithoutDevice;
  UInt32 channels = 0;
  bool operator==(const DeviceShape&) const = default;
};

// An unknown device keeps the default rate and zero channels; a failed or non-positive rate read
// also keeps the default rate.
DeviceShape shapeOf(AudioObjectID device) {
  DeviceShape shape;
  if (device == kAudioObjectUnknown) return shape;
  Float64 rate = 0;
  if (readProperty(device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, rate) && rate > 0)
    shape.rate = rate;
  shape.channels = inputChannels(device);
  return shape;
}

// 32-bit float, one plane per channel (a format without channels when the shape has none).
AVAudioFormatPtr formatOf(const DeviceShape& shape) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = shape.rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  d.mBytesPerPacket = 4;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 4;
  d.mChannelsPerFrame = shape.channels;
  d.mBitsPerChannel = 32;
  return AVAudioFormat::initWithStreamDescription(&d);
}

// Same shape as the converter's errors, but in the avfaudio error domain.
NSErrorPtr engineError(OSStatus status) {
  auto error = std::make_shared<NSError>();
  error->domain = "com.apple.coreaudio.avfaudio";
  error->code = status;
  error->localizedDescription =
      "The operation couldn\u2019t be completed. (com.apple.coreaudio.avfaudio error " + std::to_string(status) + ".)";
  return error;
}

// One listener registration, kept so that stop removes exactly what start added.
struct Watched {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
};

// What the engine watches while it runs on `device`.
std::vector<Watched> watchedFor(AudioObjectID device) {
  const UInt32 glob = kAudioObjectPropertyScopeGlobal;
  const UInt32 input = kAudioObjectPropertyScopeInput;
  return {
      {kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice, glob, 0}},
      {kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, glob, 0}},
      {device, {kAudioDevicePropertyDeviceIsAlive, glob, 0}},
      {device, {kAudioDevicePropertyNominalSampleRate, glob, 0}},
      {device, {kAudioDevicePropertyStreamFormat, input, 0}},
      {device, {kAudioDevicePropertyStreamConfiguration, input, 0}},
  };
}

// e is null for exceptions of unknown type.
void logFailure(const char* what, const std::exception* e) {
  std::fprintf(stderr, "AVAudioEngine: %s failed%s%s\n", what, e ? ": " : "", e ? e->what() : "");
}

}  // namespace

// Shared state behind the engine and its input node. The tap and notice threads hold it through
// shared_from_this. mu_ guards the unit and run state, tapMu_ the tap and render data, and
// noticeMu_ the change flag; start takes mu_ before tapMu_.
class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  // sender is only passed on as the sender of the notification.
  explicit EngineCore(const void* sender) : sender_(sender) {}

  // Reads the current default input on every call, so the format follows the device even while
  // stopped.
  AVAudioFormatPtr hardwareFormat() const { return formatOf(shapeOf(defaultInputDevice())); }

  // The status is dropped here; start creates the unit again if this failed.
  void prepare() {
    std::lock_guard lock(mu_);
    prepareLocked();
  }

  bool start(NSErrorPtr* outError) {
    std::unique_lock lock(mu_);
    // Starting an engine that is already running reports success and does nothing.
    if (running_) return true;
    // Started before any listener is added, so a change those listeners report has a thread to
    // handle it.
    startNoticeThread();
    const OSStatus prepared = prepareLocked();
    const AudioObjectID device = defaultInputDevice();
    const DeviceShape shape = shapeOf(device);
    OSStatus status = prepared;
    // No device, or a device without input channels, fails with kAudioUnitErr_NoConnection before
    // the unit is bound.
    if (status == noErr && (device == kAudioObjectUnknown || shape.channels == 0)) status = kAudioUnitErr_NoConnection;
    if (status == noErr)
      status = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                    sizeof device);
    if (status == noErr) {
      std::lock_guard tapLock(tapMu_);
      // An installed tap's format wins over the device's shape; useRenderFormat refuses a format
      // without channels.
      status = useRenderFormat(tap_ ? tap_->format : formatOf(shape));
      // Frame counting restarts with each start, so sample times in lastRenderTime and in tap
      // buffers count from zero.
      renderedFrames_ = 0;
      lastRender_.reset();
    }
    if (status == noErr) status = AudioOutputUnitStart(unit_);
    if (status != noErr) {
      if (outError) *outError = engineError(status);
      return false;
    }
    running_ = true;
    // device_ and shape_ are the baseline that changed() compares against.
    device_ = device;
    shape_ = shape;
    for (const Watched& w : watchedFor(device)) {
      // listening_ holds only the listeners that were added, so stop removes exactly those.
      if (AudioObjectAddPropertyListener(w.object, &w.address, listener, this) == noErr)
        listening_.push_back(w);
      else
        noteChange();  // the device went away meanwhile
    }
    // Released first because changed() takes mu_ itself.
    lock.unlock();
    // A change between reading the device and listening would otherwise go unnoticed.
    if (changed()) noteChange();
    return true;
  }

  // The unit is stopped and the listeners removed after mu_ is let go; a listener that fires
  // meanwhile calls changed(), which then finds the engine stopped.
  void stop() {
    std::vector<Watched> listening;
    AudioUnit unit = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
      listening.swap(listening_);
      unit = unit_;
    }
    AudioOutputUnitStop(unit);
    for (const Watched& w : listening) AudioObjectRemovePropertyListener(w.object, &w.address, listener, this);
    // A partly filled tap buffer is dropped, so frames from before a stop never join frames from
    // after the next start.
    std::lock_guard tapLock(tapMu_);
    lastRender_.reset();
    if (tap_) tap_->pending.reset();
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Replaces any tap. A zero buffer size becomes 1 frame, and a null format becomes the current
  // hardware format.
  void installTap(AVAudioFrameCount bufferSize, AVAudioFormatPtr format, AVAudioNodeTapBlock block) {
    removeTap();
    startTapThread();
    std::lock_guard lock(tapMu_);
    auto tap = std::make_shared<Tap>();
    tap->bufferSize = std::max<AVAudioFrameCount>(bufferSize, 1);
    tap->format = format ? std::move(format) : hardwareFormat();
    tap->block = std::move(block);
    tap_ = tap;
    // The render cycle holds this lock too, so it never sees half of the change.
    if (unit_) useRenderFormat(tap->format);
  }

  // Drops the tap and its queued buffers, then waits for a block already running to finish. On the
  // tap thread itself it cannot wait, since that thread is the one that clears delivering_.
  void removeTap() {
    std::unique_lock lock(tapMu_);
    tap_.reset();
    deliveries_.clear();
    if (std::this_thread::get_id() != tapThreadId_) tapIdle_.wait(lock, [&] { return !delivering_; });
  }

  // Null before the first render cycle of a run and after stop.
  AVAudioTimePtr lastRenderTime() const {
    std::lock_guard lock(tapMu_);
    return lastRender_;
  }

  // The quit flags stay set, so neither start nor installTap can start the threads again
  // afterwards.
  void shutdown() {
    stop();
    removeTap();
    std::thread tapThread;
    std::thread noticeThread;
    {
      std::lock_guard lock(tapMu_);
      quitTap_ = true;
      tapThread = std::move(tapThread_);
    }
    tapWake_.notify_all();
    {
      std::lock_guard lock(noticeMu_);
      quitNotice_ = true;
      noticeThread = std::move(noticeThread_);
    }
    noticeWake_.notify_all();
    // A thread that is the caller cannot join itself; once detached, it still holds its own
    // shared_ptr to this core.
    for (std::thread* t : {&tapThread, &noticeThread}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id())
        t->detach();  // the engine goes away inside its own callback
      else
        t->join();
    }
    std::lock_guard lock(mu_);
    // exchange clears unit_ in the same step that takes it, so the unit is disposed of once.
    if (AudioUnit unit = unit_.exchange(nullptr)) AudioComponentInstanceDispose(unit);
  }

 private:
  // A delivery holds the tap it was gathered for, which keeps that block alive while it runs even
  // after the tap is replaced.
  struct Tap {
    AVAudioFrameCount bufferSize = 0;
    AVAudioFormatPtr format;
    AVAudioNodeTapBlock block;
    AVAudioPCMBufferPtr pending;  // frames gathered for the next buffer
    // Host and sample time of pending's first frame.
    AVAudioTimePtr pendingTime;
  };
  struct Delivery {
    std::shared_ptr<Tap> tap;
    AVAudioPCMBufferPtr buffer;
    AVAudioTimePtr when;
  };

  // Builds a HAL output unit with input on bus 1 enabled, output on bus 0 disabled, and render as
  // its input callback. The unit is stored only if every step succeeds; otherwise it is disposed
  // of and the status returned.
  OSStatus prepareLocked() {
    if (unit_) return noErr;
    AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &d);
    AudioUnit unit = nullptr;
    OSStatus status = AudioComponentInstanceNew(component, &unit);
    if (status != noErr) return status;
    const UInt32 on = 1;
    const UInt32 off = 0;
    const AURenderCallbackStruct callback{render, this};
    if (status == noErr)
      status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on);
    if (status == noErr)
      status =
          AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, sizeof off);
    if (status == noErr)
      status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                    &callback, sizeof callback);
    if (status == noErr) status = AudioUnitInitialize(unit);
    if (status != noErr) {
      AudioComponentInstanceDispose(unit);
      return status;
    }
    unit_ = unit;
    return noErr;
  }

  // With tapMu_ held.
  OSStatus useRenderFormat(const AVAudioFormatPtr& format) {
    if (!format || format->channelCount() == 0) return kAudioUnitErr_FormatNotSupported;
    const OSStatus status = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                                 format->streamDescription(), sizeof(AudioStreamBasicDescription));
    if (status == noErr) renderFormat_ = format;
    return status;
  }

  // The data list argument goes unused, because onCycle pulls samples itself with AudioUnitRender.
  // Exceptions are logged and noErr is returned regardless.
  static OSStatus render(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
                         UInt32 frames, AudioBufferList*) {
    auto& self = *static_cast<EngineCore*>(refCon);
    try {
      self.onCycle(flags, *timeStamp, bus, frames);
    } catch (const std::exception& e) {
      logFailure("a render cycle", &e);
    }
    return noErr;
  }

  void onCycle(AudioUnitRenderActionFlags* flags, const AudioTimeStamp& timeStamp, UInt32 bus, UInt32 frames) {
    std::lock_guard lock(tapMu_);
    const AVAudioFormatPtr format = renderFormat_;
    if (!format) return;
    // lastRender_ advances even without a tap; renderedFrames_ counts every cycle's frames since
    // the start of the run.
    lastRender_ = AVAudioTime::timeWithHostTime(timeStamp.mHostTime, renderedFrames_, format->sampleRate());
    const AVAudioFramePosition firstFrame = renderedFrames_;
    renderedFrames_ += frames;
    if (!tap_ || frames == 0) return;
    // A fresh buffer sized to this cycle, which AudioUnitRender fills.
    AVAudioPCMBufferPtr cycle = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
    if (!cycle) return;
    cycle->setFrameLength(frames);
    if (AudioUnitRender(unit_, flags, &timeStamp, bus, frames, cycle->mutableAudioBufferList()) != noErr) return;
    Tap& tap = *tap_;
    if (tap.format != format) return;  // a tap of another format waits for the next start
    const UInt32 frameBytes = format->streamDescription()->mBytesPerFrame;
    UInt32 taken = 0;
    // Tap buffers span cycles. Example: bufferSize 1024 with cycles of 600: the first cycle leaves
    // 600 pending, and the second takes 424 to complete and queue that buffer, then starts the
    // next with 176.
    while (taken < frames) {
      if (!tap.pending) {
        tap.pending = AVAudioPCMBuffer::initWithPCMFormat(format, tap.bufferSize);
        if (!tap.pending) return;
        // The new buffer's host time is shifted by the frames already taken in this cycle, and its
        // sample time is the run's frame count at that point.
        const double offset = static_cast<double>(taken) / format->sampleRate();
        tap.pendingTime = AVAudioTime::timeWithHostTime(timeStamp.mHostTime + AVAudioTime::hostTimeForSeconds(offset),
                                                        firstFrame + taken, format->sampleRate());
      }
      AVAudioPCMBuffer& pending = *tap.pending;
      const UInt32 room = pending.frameCapacity() - pending.frameLength();
      const UInt32 n = std::min(room, frames - taken);
      const AudioBufferList* from = cycle->audioBufferList();
      AudioBufferList* to = pending.mutableAudioBufferList();
      // This works for planar and interleaved formats alike, since mBytesPerFrame is the size of
      // one frame within one buffer.
      for (UInt32 b = 0; b < from->mNumberBuffers && b < to->mNumberBuffers; ++b)
        std::memcpy(
            static_cast<uint8_t*>(to->mBuffers[b].mData) + static_cast<size_t>(pending.frameLength()) * frameBytes,
            static_cast<const uint8_t*>(from->mBuffers[b].mData) + static_cast<size_t>(taken) * frameBytes,
            static_cast<size_t>(n) * frameBytes);
      pending.setFrameLength(pending.frameLength() + n);
      taken += n;
      if (pending.frameLength() == pending.frameCapacity()) {
        deliveries_.push_back({tap_, std::move(tap.pending), std::move(tap.pendingTime)});
        tap.pending.reset();
        tapWake_.notify_all();
      }
    }
  }

  // Does nothing if the thread already exists or shutdown has begun.
  void startTapThread() {
    std::lock_guard lock(tapMu_);
    if (tapThread_.joinable() || quitTap_) return;
    tapThread_ = std::thread([self = shared_from_this()] { self->tapLoop(); });
  }

  // Runs queued deliveries oldest first with tapMu_ released, so render cycles keep queuing while
  // a block runs. delivering_ brackets each call for removeTap's wait, and quitting leaves the
  // rest of the queue unrun.
  void tapLoop() {
    std::unique_lock lock(tapMu_);
    tapThreadId_ = std::this_thread::get_id();
    for (;;) {
      tapWake_.wait(lock, [&] { return quitTap_ || !deliveries_.empty(); });
      if (quitTap_) return;
      Delivery delivery = std::move(deliveries_.front());
      deliveries_.pop_front();
      delivering_ = true;
      lock.unlock();
      try {
        delivery.tap->block(delivery.buffer, delivery.when);
      } catch (const std::exception& e) {
        logFailure("a tap block", &e);
      } catch (...) {
        logFailure("a tap block", nullptr);
      }
      // The buffer and tap are released before the lock is taken again, so their destructors run
      // without tapMu_ held.
      delivery = {};
      lock.lock();
      delivering_ = false;
      tapIdle_.notify_all();
    }
  }

  // Any watched property change is checked against the baseline, and only a real change is noted.
  static OSStatus listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    auto& self = *static_cast<EngineCore*>(clientData);
    if (self.changed()) self.noteChange();
    return noErr;
  }

  // Whether the running engine's device is no longer the default input, is gone, or has another
  // rate or channel count than when the engine started.
  bool changed() const {
    AudioObjectID device;
    DeviceShape shape;
    {
      std::lock_guard lock(mu_);
      if (!running_) return false;
      device = device_;
      shape = shape_;
    }
    // Checked in order: still the default input, still alive, and the same rate and channels.
    if (defaultInputDevice() != device) return true;
    UInt32 alive = 0;
    if (!readProperty(device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, alive) || !alive)
      return true;
    return !(shapeOf(device) == shape);
  }

  // Only sets a flag, so several notes made before the notice thread wakes collapse into one
  // check.
  void noteChange() {
    {
      std::lock_guard lock(noticeMu_);
      changeNoted_ = true;
    }
    noticeWake_.notify_all();
  }

  void startNoticeThread() {
    std::lock_guard lock(noticeMu_);
    if (noticeThread_.joinable() || quitNotice_) return;
    noticeThread_ = std::thread([self = shared_from_this()] { self->noticeLoop(); });
  }

  void noticeLoop() {
    std::unique_lock lock(noticeMu_);
    for (;;) {
      noticeWake_.wait(lock, [&] { return quitNotice_ || changeNoted_; });
      if (quitNotice_) return;
      changeNoted_ = false;
      // noticeMu_ is released while stopping and posting, so listeners can keep noting changes
      // while observers run.
      lock.unlock();
      // One notification per run: the engine stops itself first, so later changes find it stopped.
      // A change noted while an observer restarted the engine may be settled by that restart.
      if (running() && changed()) {
        stop();
        try {
          NSNotificationCenter::defaultCenter().postNotificationName(AVAudioEngineConfigurationChangeNotification,
                                                                     sender_);
        } catch (const std::exception& e) {
          logFailure("a configuration-change observer", &e);
        } catch (...) {
          logFailure("a configuration-change observer", nullptr);
        }
      }
      lock.lock();
    }
  }

  const void* const sender_;

  mutable std::mutex mu_;  // the unit and the running state
  // Written under mu_; render cycles and tap changes read it without that lock.
  std::atomic<AudioUnit> unit_{nullptr};
  bool running_ = false;
  AudioObjectID device_ = kAudioObjectUnknown;
  DeviceShape shape_;
  std::vector<Watched> listening_;

  mutable std::mutex tapMu_;  // the tap, the render format and what render cycles leave
  std::condition_variable tapWake_;
  std::condition_variable tapIdle_;
  // The format set on the unit's input bus. onCycle renders in it and feeds the tap only when the
  // tap's format is this same object.
  AVAudioFormatPtr renderFormat_;
  AVAudioFramePosition renderedFrames_ = 0;
  AVAudioTimePtr lastRender_;
  std::shared_ptr<Tap> tap_;
  // Completed tap buffers waiting for the tap thread, oldest first.
  std::deque<Delivery> deliveries_;
  bool delivering_ = false;
  bool quitTap_ = false;
  std::thread tapThread_;
  // Set by the tap thread itself, so removeTap can tell when it is called from inside a tap block.
  std::thread::id tapThreadId_;

  std::mutex noticeMu_;
  std::condition_variable noticeWake_;
  // Set by noteChange and cleared by the notice thread before it checks.
  bool changeNoted_ = false;
  bool quitNotice_ = false;
  std::thread noticeThread_;
};

}  // namespace avfaudio_detail

// Both bus formats are the current hardware format, whatever the bus number.
AVAudioFormatPtr AVAudioInputNode::inputFormatForBus(AVAudioNodeBus) const { return core_->hardwareFormat(); }

AVAudioFormatPtr AVAudioInputNode::outputFormatForBus(AVAudioNodeBus) const { return core_->hardwareFormat(); }

void AVAudioInputNode::installTapOnBus(AVAudioNodeBus, AVAudioFrameCount bufferSize, AVAudioFormatPtr format,
                                       AVAudioNodeTapBlock tapBlock) {
  core_->installTap(bufferSize, std::move(format), std::move(tapBlock));
}

void AVAudioInputNode::removeTapOnBus(AVAudioNodeBus) { core_->removeTap(); }

AVAudioTimePtr AVAudioInputNode::lastRenderTime() const { return core_->lastRenderTime(); }

// The engine names itself as the notification sender; the input node shares the same core.
AVAudioEngine::AVAudioEngine() : core_(std::make_shared<avfaudio_detail::EngineCore>(this)), inputNode_(core_) {}

// If called from inside one of the core's own threads, that thread is detached and keeps the core
// alive until it ends.
AVAudioEngine::~AVAudioEngine() { core_->shutdown(); }

void AVAudioEngine::prepare() { core_->prepare(); }

bool AVAudioEngine::startAndReturnError(NSErrorPtr* outError) { return core_->start(outError); }

void AVAudioEngine::stop() { core_->stop(); }

bool AVAudioEngine::isRunning() const { return core_->running(); }
