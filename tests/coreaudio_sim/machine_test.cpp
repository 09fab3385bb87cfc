// The simulated machine's own promises: listener threading and batches, remove-waits, stop-waits,
// I/O feeding, taps, failure injection, scenarios and leak counters.
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreAudioSim/Control.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/busy_threads.h"
#include "../support/temp_dir.h"

namespace sim = coreaudio_sim;
using namespace std::chrono_literals;

namespace {

// Address of the system object's device list. Listeners are registered and removed with this same
// address value, so a removal matches the address, proc and client used when adding.
constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
// Serves both as a listener address and as the address read with AudioObjectGetPropertyData to
// learn which device is the current default input.
constexpr AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice,
                                                   kAudioObjectPropertyScopeGlobal, 0};

// Input-only device that plays a 1 kHz sine at amplitude 0.5. Peak checks rely on that amplitude:
// as 16-bit integers 0.5 is about 16384, which the 14000 to 16500 bounds in the render test
// bracket. The sample rate and buffer size are left to the spec's defaults.
sim::DeviceSpec mic(const std::string& uid, UInt32 channels = 1) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid + " name";
  d.input.channels = channels;
  d.signal.kind = sim::SignalSpec::Kind::Sine;
  d.signal.frequency = 1000;
  d.signal.amplitude = 0.5;
  return d;
}

// Output-only device with two channels and no input side, so input-scope properties such as the
// input volume are unknown on it.
sim::DeviceSpec speakers(const std::string& uid) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid + " name";
  d.output.channels = 2;
  return d;
}

// Each test starts and ends on an empty machine. base_ is read after that reset, so leak checks
// compare against what an empty machine already counts rather than against zero.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset(sim::Machine::Empty);
    base_ = sim::counters();
  }
  // Resetting here also clears devices, units and failures left behind when a test stops at a
  // failed ASSERT, so they do not carry over into the next test.
  void TearDown() override { sim::reset(sim::Machine::Empty); }
  // Everything a test made must be gone when it has cleaned up.
  void expectNoLeaks() {
    // Compared field by field so a failure names the kind of object that leaked. Only meaningful
    // once the test has removed every listener and disposed or destroyed everything it created.
    sim::Counters c = sim::counters();
    EXPECT_EQ(c.units, base_.units);
    EXPECT_EQ(c.ioProcs, base_.ioProcs);
    EXPECT_EQ(c.listeners, base_.listeners);
    EXPECT_EQ(c.taps, base_.taps);
    EXPECT_EQ(c.aggregateDevices, base_.aggregateDevices);
    EXPECT_EQ(c.cfObjects, base_.cfObjects);
    EXPECT_EQ(c.queues, base_.queues);
  }
  sim::Counters base_;
};

// Listener that records, under mu, the addresses of each call and the thread that made it. Tests
// read calls after flushNotifications has delivered everything.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<AudioObjectPropertyAddress>> calls;
  std::vector<std::thread::id> threads;

  // n and a are the addresses delivered together, so calls.size() counts deliveries and
  // calls[i].size() counts the addresses in one delivery. client is the Recorder pointer given
  // when the listener was added.
  static OSStatus proc(AudioObjectID, UInt32 n, const AudioObjectPropertyAddress* a, void* client) {
    auto* self = static_cast<Recorder*>(client);
    std::lock_guard lock(self->mu);
    self->calls.emplace_back(a, a + n);
    self->threads.push_back(std::this_thread::get_id());
    self->cv.notify_all();
    return 0;
  }
};

TEST_F(MachineTest, ListenersRunOnOneNotificationThreadWithTheWholeBatch) {
  Recorder r;
  // Both listeners share the same proc and client and differ only in the address.
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultInput, Recorder::proc, &r), noErr);
  {
    // Changes made while the batch object lives are held back and delivered together when it goes
    // out of scope.
    sim::NotificationBatch batch;
    sim::addDevice(mic("usb-mic"));
    sim::setDefaultInput("usb-mic");
  }
  // Made outside any batch, so it arrives as a separate delivery that carries only the device list
  // address.
  sim::addDevice(mic("second"));
  sim::flushNotifications();
  // Two deliveries in all: the batch and the later add. The proc is expected once per delivery,
  // not once for each of the two registrations.
  ASSERT_EQ(r.calls.size(), 2u);
  ASSERT_EQ(r.calls[0].size(), 2u);  // both addresses of the batch in one call
  EXPECT_EQ(r.calls[0][0].mSelector, kAudioHardwarePropertyDevices);
  EXPECT_EQ(r.calls[0][1].mSelector, kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(r.calls[1].size(), 1u);
  // Listeners run off the test thread, and all deliveries arrive on one and the same notification
  // thread.
  EXPECT_NE(r.threads[0], std::this_thread::get_id());
  EXPECT_EQ(r.threads[0], r.threads[1]);
  // Each registration is removed with exactly the address, proc and client it was added with; the
  // leak check then expects the listener count back at its base.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, Recorder::proc, &r), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultInput, Recorder::proc, &r), noErr);
  expectNoLeaks();
}

// Sleeps 150 ms between setting entered and setting finished, so a remove issued after entered is
// seen can show whether it waited: finished is true on return only if it did.
struct SlowListener {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
    auto* self = static_cast<SlowListener*>(client);
    self->entered = true;
    std::this_thread::sleep_for(150ms);
    self->finished = true;
    return 0;
  }
};

TEST_F(MachineTest, RemovingAListenerWaitsForItsCallInFlight) {
  // Heap-allocated so the test can delete it right after the remove; that delete is sound only if
  // the remove waited for the call under way.
  auto* l = new SlowListener();
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, SlowListener::proc, l), noErr);
  sim::addDevice(mic("a"));
  while (!l->entered) std::this_thread::sleep_for(1ms);
  // Issued while the listener sleeps inside its call on the notification thread.
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices, SlowListener::proc, l), noErr);
  EXPECT_TRUE(l->finished);  // freeing the client data now is safe
  delete l;
  // A further notification on the same address; if the removed listener were still called it would
  // touch the deleted object.
  sim::addDevice(mic("b"));  // a removed listener is not called again
  sim::flushNotifications();
  expectNoLeaks();
}

// Listener that unregisters itself from inside its own call, which must not block waiting for the
// call it is in.
struct SelfRemover {
  int calls = 0;
  // object is the system object it was registered on; it removes with the same kDevices, proc and
  // client so the removal matches the registration.
  static OSStatus proc(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client) {
    auto* self = static_cast<SelfRemover*>(client);
    ++self->calls;
    // Removing itself from the notification thread must not wait for itself.
    AudioObjectRemovePropertyListener(object, &kDevices, proc, client);
    return 0;
  }
};

TEST_F(MachineTest, AListenerCanRemoveItselfFromTheNotificationThread) {
  SelfRemover s;
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, SelfRemover::proc, &s), noErr);
  sim::addDevice(mic("a"));
  sim::addDevice(mic("b"));
  sim::flushNotifications();
  // Two device adds but one call: the removal took effect before the second notification was
  // delivered.
  EXPECT_EQ(s.calls, 1);
  expectNoLeaks();
}

TEST_F(MachineTest, PropertiesCanBeAbsentFailOrChangeWithNotification) {
  AudioObjectID id = sim::addDevice(mic("m"));
  AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  Float64 value = 0;
  UInt32 size = sizeof value;
  // The spec sets no rate, so the device reports its default nominal rate of 48000.
  ASSERT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), noErr);
  EXPECT_EQ(value, 48000.0);

  // Fields in order: call name, status to return, number of uses, object and selector. With 2 uses
  // the next two matching reads return -50 and the third reads normally.
  sim::failCall({"AudioObjectGetPropertyData", -50, 2, id, kAudioDevicePropertyNominalSampleRate});
  EXPECT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), -50);
  EXPECT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), -50);
  EXPECT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), noErr);  // two uses only

  Recorder r;
  // Listener on the device's own nominal rate, not on the system object.
  ASSERT_EQ(AudioObjectAddPropertyListener(id, &rate, Recorder::proc, &r), noErr);
  // Changing the rate posts a notification for the address; flushNotifications waits until it has
  // been delivered.
  sim::setNominalRate("m", 44100);
  sim::flushNotifications();
  ASSERT_EQ(r.calls.size(), 1u);
  ASSERT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), noErr);
  EXPECT_EQ(value, 44100.0);
  AudioObjectPropertyAddress format{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
  AudioStreamBasicDescription asbd{};
  size = sizeof asbd;
  // The input stream format follows the nominal rate, so after the change it too reports 44100.
  ASSERT_EQ(AudioObjectGetPropertyData(id, &format, 0, nullptr, &size, &asbd), noErr);
  EXPECT_EQ(asbd.mSampleRate, 44100.0);

  // Once removed, both the value and its size read as unknown, and a later rate change does not
  // bring the property back; a listener registered on it can still be removed with noErr.
  sim::removeProperty(id, rate);
  EXPECT_EQ(AudioObjectGetPropertyData(id, &rate, 0, nullptr, &size, &value), kAudioHardwareUnknownPropertyError);
  sim::setNominalRate("m", 32000);  // a removed property stays removed
  EXPECT_EQ(AudioObjectGetPropertyDataSize(id, &rate, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(AudioObjectRemovePropertyListener(id, &rate, Recorder::proc, &r), noErr);
  expectNoLeaks();
}

TEST_F(MachineTest, StringPropertiesAreCountedCFStringsThatFailWhenTheBufferIsShort) {
  AudioObjectID id = sim::addDevice(mic("abc"));
  AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  // The string comes back as a new CF object owned by the caller: the cfObjects counter is one
  // above its base until the CFRelease below.
  ASSERT_EQ(AudioObjectGetPropertyData(id, &uid, 0, nullptr, &size, &text), noErr);
  EXPECT_EQ(sim::counters().cfObjects, base_.cfObjects + 1);
  char buffer[8];
  // A buffer of 4 holds the three characters and the terminating zero; a buffer of 3 fails
  // outright rather than returning a cut string.
  EXPECT_TRUE(CFStringGetCString(text, buffer, 4, kCFStringEncodingUTF8));  // "abc" and its NUL
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(CFStringGetCString(text, buffer, 3, kCFStringEncodingUTF8));
  EXPECT_EQ(CFStringGetLength(text), 3);
  CFRelease(text);
  // For this five-byte UTF-8 literal the asserts expect a length of 3, since CFStringGetLength
  // counts characters, and a failed conversion to ASCII.
  CFStringRef accented = CFStringCreateWithCString(nullptr, "\xC3\xA9t\xC3\xA9", kCFStringEncodingUTF8);
  EXPECT_EQ(CFStringGetLength(accented), 3);
  EXPECT_FALSE(CFStringGetCString(accented, buffer, 8, kCFStringEncodingASCII));
  CFRelease(accented);
  expectNoLeaks();
}

// An input callback that renders every cycle into its own buffer.
struct Capture {
  // Must be set before the unit starts, since proc renders from it; makeInputUnit sets it once the
  // unit is initialized.
  AudioUnit unit = nullptr;
  std::atomic<int> calls{0};
  // Milliseconds each cycle sleeps after rendering, to keep a cycle open while another thread
  // stops the unit.
  std::atomic<int> sleepMs{0};
  // When set, the cycle stops its own unit from the I/O thread.
  std::atomic<bool> stopFromCallback{false};
  // Status of the last AudioUnitRender, kept so injected render failures can be checked.
  std::atomic<OSStatus> lastStatus{0};
  std::atomic<UInt32> lastFrames{0};
  std::atomic<UInt64> lastHostTime{0};
  std::thread::id ioThread;
  std::vector<int16_t> samples;
  // True from entry to exit of each cycle; tests poll it to know a cycle is under way or has
  // ended.
  std::atomic<bool> inCallback{false};

  // The list argument is ignored: the callback pulls input by rendering into its own one-buffer
  // list of frames 16-bit samples, matching the mono 16-bit client format makeInputUnit sets.
  // Fields are updated in order and calls is bumped only after any sleep and self-stop, so a
  // change in calls means the whole cycle is done.
  static OSStatus proc(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
                       UInt32 frames, AudioBufferList*) {
    auto* self = static_cast<Capture*>(ref);
    self->inCallback = true;
    self->ioThread = std::this_thread::get_id();
    std::vector<int16_t> data(frames);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    // One channel, frames times 2 bytes, backed by data, which outlives the render call.
    list.mBuffers[0] = {1, static_cast<UInt32>(data.size() * 2), data.data()};
    self->lastStatus = AudioUnitRender(self->unit, flags, ts, bus, frames, &list);
    self->samples = data;
    self->lastFrames = frames;
    self->lastHostTime = ts->mHostTime;
    if (self->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(self->sleepMs.load()));
    // Stopping from the unit's own I/O thread; the machine must return without waiting for the
    // cycle that is making the call.
    if (self->stopFromCallback) AudioOutputUnitStop(self->unit);
    ++self->calls;
    self->inCallback = false;
    return 0;
  }
};

// Sets up a HAL output unit for input only: input enabled on element 1, output disabled on element
// 0, then device, input callback and client format, and initializes it. rate is the client rate
// the callback receives; the machine converts from the device rate. EXPECT is used instead of
// ASSERT because the helper returns a value. c.unit is set last so the callback can render.
AudioUnit makeInputUnit(AudioObjectID device, Capture& c, double rate) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent comp = AudioComponentFindNext(nullptr, &d);
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(comp, &unit), noErr);
  UInt32 on = 1, off = 0;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4), noErr);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4), noErr);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4),
            noErr);
  AURenderCallbackStruct cb{Capture::proc, &c};
  EXPECT_EQ(
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb),
      noErr);
  // Fields in order: rate, linear PCM, signed packed integer, 2 bytes per packet, 1 frame per
  // packet, 2 bytes per frame, 1 channel, 16 bits.
  AudioStreamBasicDescription f{
      rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0};
  // Set on the output scope of element 1, the side of the input element that the application
  // reads.
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof f),
            noErr);
  EXPECT_EQ(AudioUnitInitialize(unit), noErr);
  c.unit = unit;
  return unit;
}

TEST_F(MachineTest, InputUnitsRenderTheDeviceSignalInTheirClientFormatOnTheDeviceThread) {
  // Manual pacing: the device runs cycles only when step is called, and they run on its I/O
  // thread.
  sim::setPacing(sim::Pacing::Manual);
  sim::DeviceSpec spec = mic("m");
  spec.sampleRate = 48000;
  // 480 frames at 48 kHz is a 10 ms device buffer.
  spec.bufferFrames = 480;
  AudioObjectID id = sim::addDevice(spec);
  Capture c;
  AudioUnit unit = makeInputUnit(id, c, 16000);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  // Set before before is read, so the stamps of the stepped cycles can be shown to lie earlier
  // than that host time.
  sim::setHostTimeSkew("m", -2400000);  // 100 ms early
  const UInt64 before = AudioGetCurrentHostTime();
  // step returns how many cycles actually ran and returns once they have.
  ASSERT_EQ(sim::step(id, 3), 3);
  EXPECT_EQ(c.calls, 3);
  EXPECT_NE(c.ioThread, std::this_thread::get_id());
  EXPECT_EQ(c.lastStatus, noErr);
  EXPECT_EQ(c.lastFrames, 160u);  // 480 device frames at 48 kHz are 160 frames at 16 kHz
  EXPECT_LT(c.lastHostTime.load(), before);
  int16_t peak = 0;
  for (int16_t s : c.samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_GT(peak, 14000);  // a 0.5 sine as 16-bit integers
  EXPECT_LT(peak, 16500);
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  // With its only unit stopped the device has no client, so stepping runs nothing and returns 0.
  EXPECT_EQ(sim::step(id, 1), 0);  // nothing started on the device any more
  // A null buffer list is rejected as a parameter error.
  EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 1, 16, nullptr), kAudio_ParamError);
  AudioBufferList list{};
  int16_t data[16];
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, sizeof data, data};
  // A valid list rendered outside any I/O cycle is refused.
  EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 1, 16, &list), kAudioUnitErr_CannotDoInCurrentContext);
  // Disposing removes the unit, so the units counter can return to its base.
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  expectNoLeaks();
}

TEST_F(MachineTest, StoppingWaitsForTheRunningCycleUnlessCalledFromIt) {
  AudioObjectID id = sim::addDevice(mic("m"));
  Capture c;
  c.sleepMs = 100;
  AudioUnit unit = makeInputUnit(id, c, 48000);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);  // real-time pacing
  while (!c.inCallback) std::this_thread::sleep_for(1ms);
  // The callback is asleep for 100 ms at this point; stop is expected to block until that cycle
  // has returned.
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  EXPECT_FALSE(c.inCallback);  // the callback under way has finished
  // No further cycle may start after stop has returned, checked over 50 ms.
  const int calls = c.calls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.calls, calls);

  c.sleepMs = 0;
  c.stopFromCallback = true;
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  // Waits up to 500 ms for the first cycle after the restart, then another 50 ms in which no
  // second cycle may run.
  for (int i = 0; i < 500 && c.calls == calls; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.calls, calls + 1);  // stopped itself from the I/O thread, without a deadlock
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  expectNoLeaks();
}

// A callback that holds its cycle until the test opens the gate.
struct Gate {
  // Handshake between an I/O cycle and the test: the cycle blocks in pass until release; mu and cv
  // guard all three flags.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  bool finished = false;

  // Announces entry, then waits until the gate is opened. finished is set under the lock after
  // opening, so hasFinished tells whether the cycle has passed the gate.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    finished = true;
  }
  // Gives up after 10 s and returns false, so a cycle that never runs fails the test instead of
  // hanging it.
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool hasFinished() {
    std::lock_guard lock(mu);
    return finished;
  }
  // Adapts the gate to an input render callback; the refCon is the Gate.
  static OSStatus unitProc(void* gate, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                           AudioBufferList*) {
    static_cast<Gate*>(gate)->pass();
    return 0;
  }
  // Adapts the gate to a device IOProc; the client data is the Gate.
  static OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* gate) {
    static_cast<Gate*>(gate)->pass();
    return 0;
  }
};

// Removing a device erases it at once but joins its I/O thread only when the cycle under way ends;
// a stop in between must still wait for that cycle, since its caller frees the callback's data next.
TEST_F(MachineTest, StoppingWaitsForTheCycleEvenWhileItsDeviceIsBeingRemoved) {
  // Runs the same sequence for an input audio unit and for a raw IOProc on the device.
  struct Case {
    const char* name;
    bool unit;
  };
  for (const Case& c : {Case{"audio unit", true}, Case{"IOProc", false}}) {
    SCOPED_TRACE(c.name);
    AudioObjectID id = sim::addDevice(mic("m"));  // real-time pacing
    Gate gate;
    AudioUnit unit = nullptr;
    AudioDeviceIOProcID proc = nullptr;
    if (c.unit) {
      // makeInputUnit needs a Capture; its callback is replaced by the gate's before the unit
      // starts.
      Capture unused;
      unit = makeInputUnit(id, unused, 48000);
      AURenderCallbackStruct cb{Gate::unitProc, &gate};
      ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                                     sizeof cb),
                noErr);
      ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
    } else {
      ASSERT_EQ(AudioDeviceCreateIOProcID(id, Gate::ioProc, &gate, &proc), noErr);
      ASSERT_EQ(AudioDeviceStart(id, proc), noErr);
    }
    // A cycle is now held open in pass.
    ASSERT_TRUE(gate.waitEntered());
    // On its own thread because removing the device blocks until the held cycle ends.
    std::thread remover([] { sim::removeDevice("m"); });
    // The device leaves lookup at once even though its I/O thread is still in the held cycle;
    // waits up to 10 s for that.
    for (int i = 0; i < 10000 && sim::deviceId("m") != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sim::deviceId("m"), 0u);

    std::atomic<bool> cycleDoneAtReturn{false};
    // Stop runs on another thread since it is expected to block until the gate opens; it records
    // whether the cycle had finished at the moment stop returned.
    std::thread stopper([&] {
      // id refers to a device already erased, yet stop is expected to return noErr.
      EXPECT_EQ(c.unit ? AudioOutputUnitStop(unit) : AudioDeviceStop(id, proc), noErr);
      cycleDoneAtReturn = gate.hasFinished();
    });
    std::this_thread::sleep_for(100ms);  // time for a stop that does not wait to return
    gate.release();
    // Stopper is joined before the remover: stop must have returned once the cycle ended.
    stopper.join();
    remover.join();
    // False would mean stop returned while the callback was still inside its cycle.
    EXPECT_TRUE(cycleDoneAtReturn);
    if (c.unit) {
      EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    } else {
      EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), noErr);
    }
    expectNoLeaks();
  }
}

// Records the time stamp of every IOProc cycle and the host time at which the first one ran.
struct Stamps {
  // Collects the time stamp of each cycle; mu guards seen and firstCallAt because proc runs on the
  // I/O thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AudioTimeStamp> seen;
  UInt64 firstCallAt = 0;

  // On the first cycle it also reads the current host time, so the first stamp can be shown not to
  // lie after the moment its cycle actually ran.
  static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* self = static_cast<Stamps*>(client);
    std::lock_guard lock(self->mu);
    if (self->seen.empty()) self->firstCallAt = AudioGetCurrentHostTime();
    self->seen.push_back(*now);
    self->cv.notify_all();
    return 0;
  }
  // Waits up to 10 s for at least n cycles.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  // Returns the stamps so far and clears them along with firstCallAt, so the next phase starts
  // empty.
  std::vector<AudioTimeStamp> take() {
    std::lock_guard lock(mu);
    firstCallAt = 0;
    return std::exchange(seen, {});
  }
};

// Converts seconds to host ticks rounded to the nearest tick, the unit in which stamp differences
// are compared exactly.
int64_t ticksOf(double seconds) { return std::llround(seconds * static_cast<double>(kHostTimeTicksPerSecond)); }

// Host time comes from the device's clock, as on real hardware: the moment it started plus its
// sample time at its rate, plus the skew a test sets. When the I/O thread happens to wake (late on a
// busy machine, at once when stepped) never shows in it.
TEST_F(MachineTest, HostTimeFollowsTheDeviceClock) {
  sim::DeviceSpec spec = mic("m");
  // Buffer size sets the step of the clock: each cycle moves sample time by 480 frames.
  spec.bufferFrames = 480;  // 10 ms at 48 kHz
  AudioObjectID id = sim::addDevice(spec);
  Stamps stamps;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, Stamps::proc, &stamps, &proc), noErr);

  // Read before the device starts, so it bounds the first stamp from below.
  const UInt64 started = AudioGetCurrentHostTime();
  {
    // The device runs while BusyThreads is alive, so wake-up delays of the I/O thread must not
    // show in the stamps.
    test_support::BusyThreads load;
    ASSERT_EQ(AudioDeviceStart(id, proc), noErr);  // real-time pacing
    ASSERT_TRUE(stamps.waitFor(30));
    ASSERT_EQ(AudioDeviceStop(id, proc), noErr);
  }
  // Copied before take, which zeroes it.
  const UInt64 firstCallAt = stamps.firstCallAt;
  std::vector<AudioTimeStamp> seen = stamps.take();
  ASSERT_GE(seen.size(), 30u);
  // The clock started when the device started running.
  EXPECT_GE(seen[0].mHostTime, started);
  EXPECT_LE(seen[0].mHostTime, firstCallAt);
  // Each host time offset from the first stamp must equal the sample offset at 48 kHz converted to
  // ticks: 10 cycles later the sample offset is 4800 frames, 0.1 s, so the host offset must be
  // ticksOf(0.1) exactly.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(seen[i].mHostTime - seen[0].mHostTime),
              ticksOf((seen[i].mSampleTime - seen[0].mSampleTime) / 48000.0))
        << "cycle " << i;
  }

  // Stepped cycles run back to back, yet their host times are a buffer apart; after a rate change
  // the clock goes on from where it was, and a skew moves it as a whole.
  sim::setPacing(sim::Pacing::Manual);
  const UInt64 restart = AudioGetCurrentHostTime();
  // The device was stopped above, so this start restarts its clock.
  ASSERT_EQ(AudioDeviceStart(id, proc), noErr);
  // Two cycles at 48 kHz: 480 frames each, 10 ms apart.
  ASSERT_EQ(sim::step(id, 2), 2);
  // Halving the rate doubles a buffer's duration to 20 ms; the clock carries on from where it was.
  sim::setNominalRate("m", 24000);
  ASSERT_EQ(sim::step(id, 2), 2);
  // The skew is applied to the stamp as a whole, so the gap into the next cycle shrinks by that
  // many ticks.
  sim::setHostTimeSkew("m", -2400000);
  ASSERT_EQ(sim::step(id, 1), 1);
  seen = stamps.take();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_GE(seen[0].mHostTime, restart);  // idle devices start their clock anew
  // Gaps between the five cycles: 10 ms between the 48 kHz ones, 10 ms from the last 48 kHz cycle
  // to the first 24 kHz one, since the buffer before it was still at 48 kHz, then 20 ms, then 20
  // ms less the skew.
  const int64_t expected[] = {ticksOf(0.01), ticksOf(0.01), ticksOf(0.02), ticksOf(0.02) - 2400000};
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(seen[i].mHostTime - seen[i - 1].mHostTime), expected[i - 1]) << "cycle " << i;
  }
  ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), noErr);
  expectNoLeaks();
}

TEST_F(MachineTest, RenderFailuresCanBeInjected) {
  sim::setPacing(sim::Pacing::Manual);
  AudioObjectID id = sim::addDevice(mic("m"));
  Capture c;
  AudioUnit unit = makeInputUnit(id, c, 48000);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  // No object or selector: the failure matches the next AudioUnitRender of any unit, once.
  sim::failCall({"AudioUnitRender", kAudioUnitErr_NoConnection, 1});
  sim::step(id, 1);
  // The first stepped cycle's render returns the injected status; the next one renders normally
  // because the single use is spent.
  EXPECT_EQ(c.lastStatus, kAudioUnitErr_NoConnection);
  sim::step(id, 1);
  EXPECT_EQ(c.lastStatus, noErr);
  AudioComponentInstanceDispose(unit);
  expectNoLeaks();
}

// IOProc that counts cycles in the atomic int passed as client data.
OSStatus countCycles(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  ++*static_cast<std::atomic<int>*>(client);
  return 0;
}

// A stop call made to fail leaves the unit or IOProc running, but disposing or destroying it still
// ends its callbacks: the caller frees their context right after.
TEST_F(MachineTest, DisposingAndDestroyingStopEvenWhenStopIsMadeToFail) {
  sim::setPacing(sim::Pacing::Manual);
  AudioObjectID id = sim::addDevice(mic("m"));
  Capture c;
  AudioUnit unit = makeInputUnit(id, c, 48000);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  // A count of -1 fails every matching call until clearFailures.
  sim::failCall({"AudioOutputUnitStop", kAudioHardwareUnspecifiedError, -1});
  EXPECT_EQ(AudioOutputUnitStop(unit), kAudioHardwareUnspecifiedError);
  // The failed stop left the unit running, so a cycle still runs.
  EXPECT_EQ(sim::step(id, 1), 1);
  // Disposing succeeds despite the failing stop and ends the unit's cycles.
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  EXPECT_EQ(sim::step(id, 1), 0);
  EXPECT_EQ(c.calls, 1);

  std::atomic<int> cycles{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, countCycles, &cycles, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(id, proc), noErr);
  sim::failCall({"AudioDeviceStop", kAudioHardwareUnspecifiedError, -1});
  EXPECT_EQ(AudioDeviceStop(id, proc), kAudioHardwareUnspecifiedError);
  // As with the unit, the IOProc keeps running after its failed stop.
  EXPECT_EQ(sim::step(id, 1), 1);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), noErr);
  EXPECT_EQ(sim::step(id, 1), 0);
  EXPECT_EQ(cycles.load(), 1);
  // Both -1 failures would otherwise stay in force for the rest of the machine's life.
  sim::clearFailures();
  expectNoLeaks();
}

// Plays a constant through a default output unit.
OSStatus playConstant(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                      AudioBufferList* io) {
  // Writes 0.25 into every frame of the first buffer, assuming the mono Float32 format set on the
  // unit, and sets the byte size to the frames written.
  auto* out = static_cast<float*>(io->mBuffers[0].mData);
  for (UInt32 i = 0; i < frames; ++i) out[i] = 0.25f;
  io->mBuffers[0].mDataByteSize = frames * sizeof(float);
  return 0;
}

// IOProc on an aggregate device that records the largest absolute sample across all input buffers
// of the latest cycle. stopSelf makes it stop itself from the I/O thread, which needs procId.
struct TapReader {
  std::atomic<int> calls{0};
  std::atomic<float> peak{0};
  std::atomic<bool> stopSelf{false};
  AudioDeviceIOProcID procId = nullptr;
  static OSStatus proc(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* self = static_cast<TapReader*>(client);
    float p = 0;
    // mDataByteSize / 4 counts Float32 samples in each buffer.
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
      auto* s = static_cast<const float*>(in->mBuffers[b].mData);
      for (UInt32 i = 0; i < in->mBuffers[b].mDataByteSize / 4; ++i) p = std::max(p, std::fabs(s[i]));
    }
    self->peak = p;
    ++self->calls;
    if (self->stopSelf) AudioDeviceStop(device, self->procId);
    return 0;
  }
};

// Creates a global stereo tap excluding no process, then a private aggregate device whose tap list
// holds one entry keyed by the tap's UUID. uid must differ between aggregates that exist at once.
// The dictionary and array retain what is put in them, so every CF object created here is released
// afterwards; otherwise the cfObjects counter would not return to its base.
AudioObjectID makeAggregateOnTap(AudioObjectID& tap, const std::string& uid = "agg-uid") {
  CATapDescription description;
  description.initStereoGlobalTapButExcludeProcesses({});
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), noErr);
  // The tap's UUID string links the aggregate's sub-tap entry to the tap just created.
  CFStringRef tapUid = CFStringCreateWithCString(nullptr, description.UUIDString().c_str(), kCFStringEncodingUTF8);
  const void* subKeys[] = {CFSTR(kAudioSubTapUIDKey)};
  const void* subValues[] = {tapUid};
  CFDictionaryRef sub = CFDictionaryCreate(nullptr, subKeys, subValues, 1, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
  const void* items[] = {sub};
  CFArrayRef list = CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
  CFMutableDictionaryRef desc =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(desc, CFSTR(kAudioAggregateDeviceNameKey), CFSTR("agg"));
  CFStringRef uidString = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  CFDictionarySetValue(desc, CFSTR(kAudioAggregateDeviceUIDKey), uidString);
  // Marked private, and given the tap list, an array holding the one sub-tap dictionary.
  CFDictionarySetValue(desc, CFSTR(kAudioAggregateDeviceIsPrivateKey), kCFBooleanTrue);
  CFDictionarySetValue(desc, CFSTR(kAudioAggregateDeviceTapListKey), list);
  AudioObjectID aggregate = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, &aggregate), noErr);
  CFRelease(desc);
  CFRelease(uidString);
  CFRelease(list);
  CFRelease(sub);
  CFRelease(tapUid);
  return aggregate;
}

TEST_F(MachineTest, TapsHearOutputUnitsAndOtherAppsUnlessPermissionIsOff) {
  sim::addDevice(speakers("spk"));
  sim::setDefaultOutput("spk");
  AudioObjectID tap = 0;
  // tap receives the tap's object id; the aggregate device's id is returned.
  AudioObjectID aggregate = makeAggregateOnTap(tap);
  ASSERT_NE(aggregate, 0u);
  EXPECT_EQ(sim::counters().taps, base_.taps + 1);
  EXPECT_EQ(sim::counters().aggregateDevices, base_.aggregateDevices + 1);
  // The tap's format shows on both sides of the aggregate device.
  for (UInt32 scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
    AudioObjectPropertyAddress a{kAudioDevicePropertyStreamFormat, scope, 0};
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    ASSERT_EQ(AudioObjectGetPropertyData(aggregate, &a, 0, nullptr, &size, &f), noErr);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);
  }

  // A default output unit plays to the current default output, here spk.
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput, kAudioUnitManufacturer_Apple, 0,
                              0};
  AudioUnit out = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &out), noErr);
  AudioStreamBasicDescription f{
      48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
  // The client format is set on the input scope of element 0, the side the application feeds
  // through the render callback.
  ASSERT_EQ(AudioUnitSetProperty(out, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f), noErr);
  AURenderCallbackStruct cb{playConstant, nullptr};
  ASSERT_EQ(AudioUnitSetProperty(out, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(out), noErr);

  TapReader reader;
  ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, TapReader::proc, &reader, &reader.procId), noErr);
  // Manual pacing from here on, so each device runs only when stepped.
  sim::setPacing(sim::Pacing::Manual);
  ASSERT_EQ(AudioOutputUnitStart(out), noErr);
  ASSERT_EQ(AudioDeviceStart(aggregate, reader.procId), noErr);
  // The speakers run first so there is played output for the tap to hear when the aggregate device
  // then runs.
  sim::step(sim::deviceId("spk"), 2);
  sim::step(aggregate, 1);
  // The tap hears exactly the constant the output unit played.
  EXPECT_NEAR(reader.peak.load(), 0.25f, 1e-6);
  EXPECT_FALSE(sim::takePlayedAudio("spk").empty());

  // With permission off the tap delivers silence while the speakers go on playing.
  sim::setTapPermission(false);
  sim::step(sim::deviceId("spk"), 1);
  sim::step(aggregate, 1);
  EXPECT_EQ(reader.peak.load(), 0.0f);

  sim::setTapPermission(true);
  AudioOutputUnitStop(out);
  sim::SignalSpec other;
  other.kind = sim::SignalSpec::Kind::Sine;
  other.amplitude = 0.5;
  // With the output unit stopped, the tap hears only the audio set as other applications' output,
  // a 0.5 sine, so the peak comes close to 0.5.
  sim::setOtherAppAudio(other);
  sim::step(aggregate, 2);
  EXPECT_GT(reader.peak.load(), 0.45f);

  // Stopping from the device's own I/O thread returns without waiting for itself.
  reader.stopSelf = true;
  const int calls = reader.calls;
  // This cycle stops its own IOProc; the next step finds nothing running and returns 0, and the
  // cycle count rose by exactly one.
  sim::step(aggregate, 1);
  EXPECT_EQ(sim::step(aggregate, 1), 0);
  EXPECT_EQ(reader.calls, calls + 1);

  // Teardown order: IOProc, aggregate device, tap, output unit; the counters must then all be back
  // at their base.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, reader.procId), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  EXPECT_EQ(AudioComponentInstanceDispose(out), noErr);
  expectNoLeaks();
}

TEST_F(MachineTest, CreateCallsCanFailOrYieldNoObject) {
  // A failure with status noErr makes the call succeed yet hand back no object.
  sim::failCall({"AudioHardwareCreateProcessTap", noErr, 1});
  // The next device start fails with a timeout status, once.
  sim::failCall({"AudioDeviceStart", MACH_RCV_TIMED_OUT, 1});
  CATapDescription description;
  // Starts non-zero so the check below shows the call wrote 0 rather than leaving the value alone.
  AudioObjectID tap = 123;
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), noErr);
  EXPECT_EQ(tap, 0u);
  // The failure was used up by the call above, so this creation yields a real tap.
  AudioObjectID aggregate = makeAggregateOnTap(tap);
  ASSERT_NE(tap, 0u);
  TapReader reader;
  ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, TapReader::proc, &reader, &reader.procId), noErr);
  // The failed start leaves nothing running, so the IOProc can be destroyed without a stop.
  EXPECT_EQ(AudioDeviceStart(aggregate, reader.procId), MACH_RCV_TIMED_OUT);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, reader.procId), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  // Destroying the same tap twice reports a bad object the second time.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
  expectNoLeaks();
}

// A rebuilt tap comes with a new aggregate device: the switch keeps every new one quiet.
TEST_F(MachineTest, AggregateDevicesMadeWhileNewOnesStallStartStalled) {
  sim::addDevice(speakers("spk"));
  sim::setDefaultOutput("spk");
  sim::setPacing(sim::Pacing::Manual);
  AudioObjectID taps[3] = {};
  AudioObjectID before = makeAggregateOnTap(taps[0], "before");
  // The action is given as JSON text and answers as JSON text; this action answers null. From
  // here, every aggregate device made starts stalled.
  EXPECT_EQ(sim::applyAction(R"({"action": "stall_new_aggregates"})"), "null");
  AudioObjectID stalled = makeAggregateOnTap(taps[1], "stalled");
  // The same switch, turned off through the function call; aggregates made afterwards run
  // normally.
  sim::stallNewAggregateDevices(false);
  AudioObjectID after = makeAggregateOnTap(taps[2], "after");

  const AudioObjectID aggregates[] = {before, stalled, after};
  TapReader readers[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AudioDeviceCreateIOProcID(aggregates[i], TapReader::proc, &readers[i], &readers[i].procId), noErr);
    ASSERT_EQ(AudioDeviceStart(aggregates[i], readers[i].procId), noErr);
    // step runs two cycles on each device, stalled or not, and reports both.
    EXPECT_EQ(sim::step(aggregates[i], 2), 2);  // time goes on for all three
  }
  EXPECT_EQ(readers[0].calls, 2);
  // Only the aggregate made while the switch was on got no callback.
  EXPECT_EQ(readers[1].calls, 0);
  EXPECT_EQ(readers[2].calls, 2);
  // The aggregate is addressed by the uid it was created with.
  sim::stallDevice("stalled", false);
  sim::step(stalled, 1);
  EXPECT_EQ(readers[1].calls, 1);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregates[i], readers[i].procId), noErr);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregates[i]), noErr);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(taps[i]), noErr);
  }
  expectNoLeaks();

  // A reset switches it off.
  sim::stallNewAggregateDevices(true);
  // Reset clears the switch set just before it, so the fresh aggregate below runs its IOProc at
  // once.
  sim::reset(sim::Machine::Empty);
  sim::addDevice(speakers("spk"));
  sim::setDefaultOutput("spk");
  sim::setPacing(sim::Pacing::Manual);
  AudioObjectID tap = 0;
  AudioObjectID fresh = makeAggregateOnTap(tap, "fresh");
  TapReader reader;
  ASSERT_EQ(AudioDeviceCreateIOProcID(fresh, TapReader::proc, &reader, &reader.procId), noErr);
  ASSERT_EQ(AudioDeviceStart(fresh, reader.procId), noErr);
  sim::step(fresh, 1);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(fresh, reader.procId), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(fresh), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  expectNoLeaks();
}

TEST_F(MachineTest, UnitsRecordEveryPropertySetAndFollowTheDefaultInput) {
  sim::addDevice(mic("one"));
  sim::addDevice(mic("two"));
  sim::setDefaultInput("one");
  sim::setPacing(sim::Pacing::Manual);
  // A voice-processing I/O unit; the manufacturer field is left 0 and still found.
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, 0, 0, 0};
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), noErr);
  UInt32 agc = 1;
  ASSERT_EQ(AudioUnitSetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, &agc, 4),
            noErr);
  Capture c;
  // Set by hand because this unit is not built by makeInputUnit; Capture::proc renders from it.
  c.unit = unit;
  AURenderCallbackStruct cb{Capture::proc, &c};
  ASSERT_EQ(
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb),
      noErr);
  // Every AudioUnitSetProperty on the unit is recorded in order with its raw bytes: the AGC flag
  // first, then the input callback.
  auto sets = sim::unitPropertySets(unit);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, kAUVoiceIOProperty_VoiceProcessingEnableAGC);
  // The UInt32 value 1 as its four bytes in memory, least significant first as the assert expects.
  EXPECT_EQ(sets[0].data, std::vector<uint8_t>({1, 0, 0, 0}));
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  // No current device was set on the unit, so it runs on the default input.
  EXPECT_EQ(sim::units().at(0).inputDevice, sim::deviceId("one"));
  sim::setDefaultInput("two");
  // Changing the default input moves the running unit at once: the old device then runs no cycle
  // when stepped and the new one runs one.
  EXPECT_EQ(sim::units().at(0).inputDevice, sim::deviceId("two"));
  EXPECT_EQ(sim::step(sim::deviceId("one"), 1), 0);
  EXPECT_EQ(sim::step(sim::deviceId("two"), 1), 1);
  // Disposed without a stop; the leak check shows nothing is left running.
  AudioComponentInstanceDispose(unit);
  expectNoLeaks();
}

TEST_F(MachineTest, RemovingADeviceNotifiesLivenessTheListAndANewDefault) {
  AudioObjectID a = sim::addDevice(mic("a"));
  sim::addDevice(mic("b"));
  sim::setDefaultInput("a");
  sim::flushNotifications();
  Recorder system, device;
  AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
  // All three wildcards: the listener hears every property change of the system object.
  AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                 kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &any, Recorder::proc, &system), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(a, &alive, Recorder::proc, &device), noErr);
  // Returns true because a device with that uid existed.
  ASSERT_TRUE(sim::removeDevice("a"));
  sim::flushNotifications();
  // The removed device's listener hears its liveness change once.
  ASSERT_EQ(device.calls.size(), 1u);
  ASSERT_EQ(system.calls.size(), 1u);
  EXPECT_EQ(system.calls[0].size(), 2u);  // the list and the default input
  UInt32 value = 1, size = 4;
  // Reads on a removed device fail as a bad object.
  EXPECT_EQ(AudioObjectGetPropertyData(a, &alive, 0, nullptr, &size, &value), kAudioHardwareBadObjectError);
  AudioObjectID def = 0;
  size = 4;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size, &def), noErr);
  // The only remaining input device becomes the default input.
  EXPECT_EQ(def, sim::deviceId("b"));
  // A listener on a vanished device can still be removed.
  EXPECT_EQ(AudioObjectRemovePropertyListener(a, &alive, Recorder::proc, &device), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &any, Recorder::proc, &system), noErr);
  expectNoLeaks();
}

// An event that waits for a file runs only once the file exists, however long that takes.
TEST_F(MachineTest, ScenarioEventsCanWaitForAFile) {
  test_support::TempDir dir;
  const std::string go = (dir.path() / "go").string();
  // at_ms is 0, yet the event must wait for the file named in after_file.
  sim::applyScenario(R"({"events": [{"after_file": ")" + go +
                     R"(", "at_ms": 0, "action": "add_device", "uid": "late", "input": {"channels": 1}}]})");
  // After 100 ms without the file the device must still be missing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim::deviceId("late"), 0u) << "the event ran before its file existed";
  // Creating the file releases the event; the test then polls for the device for up to 20 s.
  std::ofstream(go).put('\n');
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sim::deviceId("late") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_NE(sim::deviceId("late"), 0u);
}

TEST_F(MachineTest, ScenariosBuildTheMachineAndRunTimedEvents) {
  // Builds the machine from JSON: devices, defaults, pacing, microphone authorization, failures
  // and timed events in one call. The failure's selector is a four-character code, and the read of
  // kAudioObjectPropertyName below hits it; count -1 keeps it active until cleared.
  sim::applyScenario(R"({
    "machine": "empty",
    "devices": [
      {"uid": "usb", "name": "USB Mic", "input": {"channels": 2, "bits": 24, "float": false, "latency": 100},
       "rate": 44100, "transport": "usb "},
      {"uid": "spk", "output": {"channels": 2}}
    ],
    "default_input": "usb", "default_output": "spk", "pacing": "manual", "mic_authorization": 2,
    "failures": [{"call": "AudioObjectGetPropertyData", "uid": "usb", "selector": "lnam", "status": -50, "count": -1}],
    "events": [{"at_ms": 30, "action": "rename_device", "uid": "usb", "name": "Renamed"}]
  })");
  EXPECT_EQ(sim::pacing(), sim::Pacing::Manual);
  EXPECT_EQ(sim::micAuthorization(), 2);
  AudioObjectID usb = sim::deviceId("usb");
  ASSERT_NE(usb, 0u);
  AudioObjectPropertyAddress format{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  // The scenario's input format is read back: rate 44100, 24 bits, and integer samples because
  // float is false.
  ASSERT_EQ(AudioObjectGetPropertyData(usb, &format, 0, nullptr, &size, &f), noErr);
  EXPECT_EQ(f.mSampleRate, 44100.0);
  EXPECT_EQ(f.mBitsPerChannel, 24u);
  EXPECT_EQ(f.mFormatFlags & kAudioFormatFlagIsSignedInteger, kAudioFormatFlagIsSignedInteger);
  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef text = nullptr;
  size = sizeof text;
  // The injected failure answers the name read.
  EXPECT_EQ(AudioObjectGetPropertyData(usb, &name, 0, nullptr, &size, &text), -50);
  sim::clearFailures();
  // Long enough for the rename event at 30 ms to have run.
  std::this_thread::sleep_for(100ms);
  size = sizeof text;
  ASSERT_EQ(AudioObjectGetPropertyData(usb, &name, 0, nullptr, &size, &text), noErr);
  char buffer[64];
  ASSERT_TRUE(CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "Renamed");
  CFRelease(text);
  // An unknown action throws.
  EXPECT_THROW(sim::applyAction(R"({"action": "warp"})"), std::exception);
  // A removal answers true, as JSON text, when the device existed.
  EXPECT_EQ(sim::applyAction(R"({"action": "remove_device", "uid": "spk"})"), "true");
}

TEST_F(MachineTest, TheDefaultMachineHasAMicrophoneAndSpeakers) {
  // Resetting to the default machine creates the built-in microphone and speakers and makes them
  // the defaults.
  sim::reset(sim::Machine::Default);
  AudioObjectID in = 0, out = 0;
  UInt32 size = 4;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size, &in), noErr);
  AudioObjectPropertyAddress outAddr{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &outAddr, 0, nullptr, &size, &out), noErr);
  EXPECT_EQ(in, sim::deviceId("BuiltInMicrophoneDevice"));
  EXPECT_EQ(out, sim::deviceId("BuiltInSpeakerDevice"));
}

}  // namespace

namespace {

// Output queue client. The callback takes mu, records the returned buffer and its thread, and
// frees the buffer. The test disposes the queue while holding mu, so disposal must return even
// while a callback is blocked on that lock.
struct QueueClient {
  std::mutex mu;  // held by the test while it disposes, like a sink that stops under its own lock
  std::vector<AudioQueueBufferRef> returned;
  std::atomic<int> count{0};
  std::thread::id thread;
  static void callback(void* user, AudioQueueRef queue, AudioQueueBufferRef buffer) {
    auto* self = static_cast<QueueClient*>(user);
    std::lock_guard lock(self->mu);
    self->returned.push_back(buffer);
    self->thread = std::this_thread::get_id();
    AudioQueueFreeBuffer(queue, buffer);
    ++self->count;
  }
};

TEST_F(MachineTest, AudioQueuesPlayOnTheDefaultOutputAndHandBuffersBackOnTheirOwnThread) {
  sim::addDevice(speakers("spk"));
  sim::setDefaultOutput("spk");
  sim::setPacing(sim::Pacing::Manual);
  AudioStreamBasicDescription f{
      48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
  // Static: a callback that was under way at dispose may still finish after the test.
  static QueueClient client;
  {
    // The client is static and outlives each run of the test, so its state is reset first.
    std::lock_guard lock(client.mu);
    client.returned.clear();
    client.count = 0;
  }
  AudioQueueRef queue = nullptr;
  // No run loop is given, so callbacks run on a thread the queue provides.
  ASSERT_EQ(AudioQueueNewOutput(&f, QueueClient::callback, &client, nullptr, nullptr, 0, &queue), noErr);
  AudioStreamBasicDescription int16 = f;
  int16.mFormatFlags = kAudioFormatFlagIsSignedInteger;
  int16.mBitsPerChannel = 16;
  AudioQueueRef rejected = nullptr;
  // Only the Float32 format is accepted; the 16-bit integer one is refused and creates no queue.
  EXPECT_EQ(AudioQueueNewOutput(&int16, QueueClient::callback, &client, nullptr, nullptr, 0, &rejected),
            kAudioFormatUnsupportedDataFormatError);
  std::vector<AudioQueueBufferRef> buffers;
  // Two buffers of 600 mono Float32 frames, one at +0.5 and one at -0.5.
  for (float level : {0.5f, -0.5f}) {
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue, 600 * 4, &b), noErr);
    auto* s = static_cast<float*>(b->mAudioData);
    for (int i = 0; i < 600; ++i) s[i] = level;
    b->mAudioDataByteSize = 600 * 4;
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue, b, 0, nullptr), noErr);
    buffers.push_back(b);
  }
  // One queue exists; the refused one did not count.
  EXPECT_EQ(sim::counters().queues, base_.queues + 1);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  ASSERT_EQ(sim::step(sim::deviceId("spk"), 3), 3);  // 1536 frames cover both buffers
  // Waits up to 1 s for both buffers to come back.
  for (int i = 0; i < 1000 && client.count < 2; ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(client.mu);
    // Buffers come back in the order they were enqueued.
    EXPECT_EQ(client.returned, buffers);
    EXPECT_NE(client.thread, std::this_thread::get_id());
  }
  std::vector<float> played = sim::takePlayedAudio("spk");
  // Three cycles of 512 frames: frames 0 to 599 hold the first buffer, 600 to 1199 the second, and
  // the rest is silence.
  ASSERT_EQ(played.size(), 1536u);
  EXPECT_FLOAT_EQ(played[0], 0.5f);
  EXPECT_FLOAT_EQ(played[700], -0.5f);
  EXPECT_FLOAT_EQ(played[1300], 0.0f);  // an empty queue plays silence

  // A buffer comes back while the owner disposes the queue under the lock its callback takes.
  AudioQueueBufferRef last = nullptr;
  // 400 bytes hold 100 Float32 frames.
  ASSERT_EQ(AudioQueueAllocateBuffer(queue, 400, &last), noErr);
  last->mAudioDataByteSize = 400;
  std::memset(last->mAudioData, 0, 400);
  ASSERT_EQ(AudioQueueEnqueueBuffer(queue, last, 0, nullptr), noErr);
  {
    // While the test holds the lock, the step plays the buffer and its callback blocks on mu; an
    // immediate dispose must still return.
    std::lock_guard lock(client.mu);
    sim::step(sim::deviceId("spk"), 1);
    ASSERT_EQ(AudioQueueDispose(queue, true), noErr);
  }
  // The disposed queue is refused as invalid.
  EXPECT_EQ(AudioQueueStart(queue, nullptr), kAudioQueueErr_InvalidQueue);
  EXPECT_EQ(sim::counters().queues, base_.queues);
  // Gives the callback that was blocked on the lock time to finish before the leak check.
  std::this_thread::sleep_for(20ms);
  expectNoLeaks();
}

}  // namespace

namespace {

TEST_F(MachineTest, TheDefaultDeviceAndTheInputVolumeCanBeSet) {
  AudioObjectID micId = sim::addDevice(mic("m"));
  AudioObjectID spkId = sim::addDevice(speakers("s"));
  struct Case {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<uint8_t> value;
    OSStatus status;
  };
  // Raw bytes of a value: a float gives 4 bytes and a double 8, which is how the size check is
  // exercised.
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 0};
  // Expected results in order: a valid volume, a volume above 1, a value of the wrong size, a
  // device without input, an output-only device as default input, a microphone as default input,
  // and a write to the read-only UID.
  const Case cases[] = {
      {micId, volume, bytes(0.5f), noErr},
      {micId, volume, bytes(1.5f), kAudioHardwareIllegalOperationError},
      {micId, volume, bytes(0.5), kAudioHardwareBadPropertySizeError},
      {spkId, volume, bytes(0.5f), kAudioHardwareUnknownPropertyError},  // no input side
      {kAudioObjectSystemObject, kDefaultInput, bytes(spkId), kAudioHardwareBadDeviceError},
      {kAudioObjectSystemObject, kDefaultInput, bytes(micId), noErr},
      {micId,
       {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0},
       bytes(1),
       kAudioHardwareIllegalOperationError},
  };
  // On failure the object and selector of the case are printed.
  for (const Case& c : cases)
    EXPECT_EQ(AudioObjectSetPropertyData(c.object, &c.address, 0, nullptr, static_cast<UInt32>(c.value.size()),
                                         c.value.data()),
              c.status)
        << c.object << " " << c.address.mSelector;
  Float32 v = 0;
  UInt32 size = sizeof v;
  ASSERT_EQ(AudioObjectGetPropertyData(micId, &volume, 0, nullptr, &size, &v), noErr);
  // The refused volume writes left the accepted 0.5 in place.
  EXPECT_EQ(v, 0.5f);
  AudioObjectID def = 0;
  size = sizeof def;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size, &def), noErr);
  EXPECT_EQ(def, micId);
}

}  // namespace

namespace {

// Writes a mono 16-bit WAV file of the given samples.
void writeWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Renders one cycle of a device through an input unit in Float32 mono at the device's rate.
struct FloatCapture {
  // Appends every successfully rendered cycle to samples, so its size counts frames delivered
  // across cycles.
  AudioUnit unit = nullptr;
  std::vector<float> samples;
  std::atomic<int> calls{0};
  // Renders into a one-buffer list of frames Float32 samples, 4 bytes each.
  static OSStatus proc(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
                       UInt32 frames, AudioBufferList*) {
    auto* self = static_cast<FloatCapture*>(ref);
    std::vector<float> data(frames);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, static_cast<UInt32>(data.size() * 4), data.data()};
    // Cycles whose render fails add nothing but are still counted in calls.
    if (AudioUnitRender(self->unit, flags, ts, bus, frames, &list) == noErr)
      self->samples.insert(self->samples.end(), data.begin(), data.end());
    ++self->calls;
    return 0;
  }
  // Opens an input unit on the device and starts it.
  OSStatus start(AudioObjectID device) {
    AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, 0, 0, 0};
    const OSStatus status = AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit);
    if (status != noErr) return status;
    UInt32 on = 1;
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
    AURenderCallbackStruct cb{proc, this};
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb);
    return AudioOutputUnitStart(unit);
  }
};

TEST_F(MachineTest, DevicesCanPlayAPcmFileAndStall) {
  const std::string path = ::testing::TempDir() + "coreaudio_signal.wav";
  std::vector<int16_t> file(700);
  // A ramp from -14000 rising by 40 per sample, ending at 13960, so every sample differs and an
  // offset or reordering would show.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<int16_t>(i * 40 - 14000);
  writeWav(path, file, 48000);
  sim::DeviceSpec spec = mic("m");
  // 256 frames per cycle, so three cycles give 768 frames: the 700 file samples and then 68 of
  // silence.
  spec.bufferFrames = 256;
  spec.signal.kind = sim::SignalSpec::Kind::File;
  spec.signal.path = path;
  spec.signal.loop = false;
  AudioObjectID id = sim::addDevice(spec);
  sim::setPacing(sim::Pacing::Manual);

  FloatCapture c;
  ASSERT_EQ(c.start(id), noErr);
  ASSERT_EQ(sim::step(id, 3), 3);
  ASSERT_EQ(c.samples.size(), 768u);
  // Each 16-bit sample arrives as its value divided by 32768.
  for (size_t i = 0; i < file.size(); ++i) ASSERT_FLOAT_EQ(c.samples[i], file[i] / 32768.0f) << i;
  EXPECT_EQ(c.samples[750], 0.0f);  // not looped: silence after the end

  // A stalled device keeps counting cycles but calls none of its clients.
  sim::stallDevice("m", true);
  const uint64_t cycles = sim::cycleCount(id);
  EXPECT_EQ(sim::step(id, 2), 2);  // time goes on ...
  EXPECT_EQ(sim::cycleCount(id), cycles + 2);
  EXPECT_EQ(c.calls, 3);  // ... but nothing is called
  sim::stallDevice("m", false);
  sim::step(id, 1);
  // After the stall ends, the next step calls the client again.
  EXPECT_EQ(c.calls, 4);
  AudioComponentInstanceDispose(c.unit);
  // The file is removed after the unit is disposed, so no cycle reads it afterwards.
  std::remove(path.c_str());
  expectNoLeaks();
}

// A signal file that is no regular file (a pipe here) would never finish reading: it is refused as
// unreadable, without holding up the caller or the machine.
TEST_F(MachineTest, ASignalFileThatIsNoRegularFileIsSilence) {
  test_support::TempDir dir;
  const std::string pipe = (dir.path() / "signal.wav").string();
  // A named pipe in place of the signal file.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  AudioObjectID id = sim::addDevice(mic("m"));
  std::atomic<bool> returned{false};
  // Set from another thread: opening a pipe for reading can block until a writer appears, which
  // would hang the test thread.
  std::thread setter([&] {
    sim::SignalSpec signal;
    signal.kind = sim::SignalSpec::Kind::File;
    signal.path = pipe;
    sim::setSignal("m", signal);
    returned = true;
  });
  // Waits up to 10 s for setSignal to return.
  for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
  const bool returnedInTime = returned;
  if (!returnedInTime) ::close(::open(pipe.c_str(), O_WRONLY));  // an end of file lets the reader go
  setter.join();
  EXPECT_TRUE(returnedInTime);

  sim::setPacing(sim::Pacing::Manual);
  FloatCapture c;
  ASSERT_EQ(c.start(id), noErr);
  // The unreadable signal gives silence: frames arrive and all are zero.
  ASSERT_EQ(sim::step(id, 2), 2);
  ASSERT_FALSE(c.samples.empty());
  for (float v : c.samples) ASSERT_EQ(v, 0.0f);
  AudioComponentInstanceDispose(c.unit);
  expectNoLeaks();
}

TEST_F(MachineTest, AnAbnormalIOStopIsNotifiedOnTheDevice) {
  AudioObjectID id = sim::addDevice(speakers("s"));
  Recorder r;
  AudioObjectPropertyAddress stopped{kAudioDevicePropertyIOStoppedAbnormally, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListener(id, &stopped, Recorder::proc, &r), noErr);
  // Posts the abnormal-stop notification on the device, which only its own listener hears.
  sim::fireIOStoppedAbnormally("s");
  sim::flushNotifications();
  ASSERT_EQ(r.calls.size(), 1u);
  // The one delivery carries the abnormal-stop address.
  EXPECT_EQ(r.calls[0][0].mSelector, kAudioDevicePropertyIOStoppedAbnormally);
  EXPECT_EQ(AudioObjectRemovePropertyListener(id, &stopped, Recorder::proc, &r), noErr);
  expectNoLeaks();
}

}  // namespace

namespace {

TEST_F(MachineTest, RealTimePacingKeepsToTheBufferDurationAndFreeRunningDoesNot) {
  AudioObjectID id = sim::addDevice(mic("m"));  // 512 frames at 48 kHz: a cycle every 10.7 ms
  Capture c;
  AudioUnit unit = makeInputUnit(id, c, 48000);
  const auto start = std::chrono::steady_clock::now();
  // Real-time pacing: cycles run on the device's own schedule.
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  std::this_thread::sleep_for(200ms);
  const uint64_t realTime = sim::cycleCount(id);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Never more cycles than elapsed time allows, plus 2 of slack: 0.2 s divided by 10.67 ms gives
  // 18.75, so at most about 20.
  EXPECT_LE(static_cast<double>(realTime), elapsed / (512.0 / 48000.0) + 2);  // never ahead of the clock
  EXPECT_GE(realTime, 1u);
  sim::setPacing(sim::Pacing::FreeRunning);
  std::this_thread::sleep_for(200ms);
  // Free-running cycles run as fast as they can: more than 60 in 200 ms, over three times the
  // real-time rate.
  EXPECT_GT(sim::cycleCount(id) - realTime, 60u);
  AudioComponentInstanceDispose(unit);
  expectNoLeaks();
}

}  // namespace

namespace {

TEST_F(MachineTest, NameAndManufacturerReadAsCStringsCutAtTheCallersBuffer) {
  sim::DeviceSpec spec = mic("m");
  spec.name = "USB Mic";
  spec.manufacturer = std::string(70, 'x');
  AudioObjectID id = sim::addDevice(spec);
  const AudioObjectPropertyAddress name{kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeInput, 0};
  const AudioObjectPropertyAddress maker{kAudioDevicePropertyDeviceManufacturer, kAudioObjectPropertyScopeInput, 0};
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  UInt32 size = sizeof buffer;
  ASSERT_EQ(AudioObjectGetPropertyData(id, &name, 0, nullptr, &size, buffer), noErr);
  // size comes back as the bytes written: seven characters and the zero byte.
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(buffer, "USB Mic");
  // 70 characters and a zero byte do not fit: the buffer is full and has no zero byte.
  size = sizeof buffer;
  ASSERT_EQ(AudioObjectGetPropertyData(id, &maker, 0, nullptr, &size, buffer), noErr);
  // The 70-character name is cut at the caller's 64 bytes with no zero byte, and size reports 64.
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(std::string(buffer, 64), std::string(64, 'x'));
  ASSERT_EQ(AudioObjectGetPropertyDataSize(id, &maker, 0, nullptr, &size), noErr);
  // The size query reports the full length: 70 characters plus the zero byte.
  EXPECT_EQ(size, 71u);
  // The default machine's devices have a manufacturer; renaming changes the C-string name too.
  sim::reset(sim::Machine::Default);
  // The default machine's microphone, whose name is read again after the rename.
  const AudioObjectID builtIn = sim::deviceId("BuiltInMicrophoneDevice");
  size = sizeof buffer;
  ASSERT_EQ(AudioObjectGetPropertyData(builtIn, &maker, 0, nullptr, &size, buffer), noErr);
  EXPECT_STREQ(buffer, "Apple Inc.");
  sim::renameDevice("BuiltInMicrophoneDevice", "Other");
  size = sizeof buffer;
  ASSERT_EQ(AudioObjectGetPropertyData(builtIn, &name, 0, nullptr, &size, buffer), noErr);
  // Renaming changes the C-string name read on the input scope too.
  EXPECT_STREQ(buffer, "Other");
}

// Each case sets the authorization status and the answer a request would get, then checks what the
// request returns and the status it leaves.
TEST_F(MachineTest, MicrophoneRequestsAreCountedAndAnsweredFromTheStatus) {
  struct Case {
    int status;
    bool answer;
    bool granted;
    int statusAfter;
  };
  // A decided status answers for itself; an undecided one takes the answer and keeps it.
  const Case cases[] = {
      {3, false, true, 3}, {2, true, false, 2}, {1, true, false, 1}, {0, true, true, 3}, {0, false, false, 2}};
  // Every request adds one to the count, whatever its outcome.
  int requests = sim::micRequestCount();
  for (const Case& c : cases) {
    sim::setMicAuthorization(c.status);
    sim::setMicRequestAnswer(c.answer);
    const sim::MicRequestOutcome outcome = sim::requestMicAccess();
    EXPECT_EQ(outcome.granted, c.granted) << c.status << " " << c.answer;
    EXPECT_EQ(sim::micAuthorization(), c.statusAfter) << c.status << " " << c.answer;
    EXPECT_EQ(sim::micRequestCount(), ++requests);
  }
  // Applying a scenario sets the status, answer and delay, and restarts the request count at 0.
  sim::applyScenario(R"({"mic_authorization": 0, "mic_request_answer": false, "mic_request_delay_ms": 250})");
  EXPECT_EQ(sim::micRequestCount(), 0);
  EXPECT_EQ(sim::micRequestDelay(), 250);
  // The outcome reports the configured delay; the count then reads 1, as JSON text.
  EXPECT_EQ(sim::requestMicAccess().delayMs, 250);
  EXPECT_EQ(sim::applyAction(R"({"action": "mic_request_count"})"), "1");
  sim::applyAction(R"({"action": "set_mic_request_delay", "milliseconds": 20})");
  EXPECT_EQ(sim::micRequestDelay(), 20);
  // A reset clears the delay and the request count back to 0.
  sim::reset(sim::Machine::Empty);
  EXPECT_EQ(sim::micRequestDelay(), 0);
  EXPECT_EQ(sim::micRequestCount(), 0);
}

}  // namespace
