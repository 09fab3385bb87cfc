// The screen's state and its test controls; display identities and the screen-recording permission.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "internal.h"

namespace screencapture_sim {

namespace detail {

namespace {

// Decrements a delivery count when the delivery has run (or was dropped).
struct DeliveryDone {
  // This lives inside each dispatched block, so the count drops after the block's body finishes,
  // and waiters are then woken to check again.
  ~DeliveryDone() {
    Sim::get().deliveries--;
    Sim::get().changed();
  }
};

FrameSpec defaultGradient(Color from, Color to, bool vertical) {
  FrameSpec spec;
  spec.kind = FrameSpec::Kind::Gradient;
  spec.from = from;
  spec.to = to;
  spec.vertical = vertical;
  return spec;
}

}  // namespace

// This queue is internal, so it is not counted in queues.
Sim::Sim() { callbackQueue_ = makeInternalQueue("screencapture_sim.callbacks"); }

Sim& Sim::get() {
  // The object is built on first use with the default screen already in place, before any scenario
  // is applied.
  static Sim* sim = [] {
    auto* s = new Sim();  // never destroyed: queue and stream threads may outlive static destructors
    resetLocked(*s, Screen::Default);
    return s;
  }();
  static std::once_flag once;
  // initializeFromEnvironment calls back into get() on the same thread through reset, addDisplay
  // and the rest. The thread_local flag lets those nested calls skip call_once, which would
  // otherwise wait on itself. Other threads still wait in call_once until the scenario is applied.
  static thread_local bool initializing = false;
  if (!initializing) {
    std::call_once(once, [] {
      initializing = true;
      initializeFromEnvironment();
      initializing = false;
    });
  }
  return *sim;
}

// The first rule for this call, in the order rules were added, wins. The copy returned keeps the
// count it had before this use. A count of -1 is never decremented, so that rule stays. With a
// count of 2, the first call leaves 1 and the second call erases the rule.
std::optional<FaultRule> Sim::takeFault(const std::string& call) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call) continue;
    FaultRule rule = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return rule;
  }
  return std::nullopt;
}

void Sim::deliver(std::function<void()> block) { deliverOn(callbackQueue_, std::move(block)); }

void Sim::deliverOn(const dispatch_queue_t& queue, std::function<void()> block) {
  // With a null queue the block is dropped and never counted.
  if (!queue) return;
  // The count goes up before dispatch, so waitUntilIdle cannot see idle while the block is still
  // waiting to run.
  deliveries++;
  dispatch_async(queue, [block = std::move(block)] {
    DeliveryDone done;
    block();
  });
}

void Sim::hold(std::function<void()> release) {
  std::lock_guard lock(mu);
  held.push_back(std::move(release));
}

void Sim::changed() {
  // Notifying under idleMu means a waiter that has just checked its predicate but not yet slept
  // cannot miss the wakeup.
  std::lock_guard lock(idleMu);
  idleCv.notify_all();
}

bool Sim::idle() const {
  // Running streams and held answers are not part of this test; waitUntilIdle checks the held
  // answers separately.
  return streams.load() == 0 && pixelBuffers.load() == 0 && queues.load() == 0 && deliveries.load() == 0;
}

const DisplaySpec* findDisplay(const Sim& sim, CGDirectDisplayID id) {
  for (const DisplaySpec& d : sim.displays)
    if (d.id == id) return &d;
  return nullptr;
}

const WindowSpec* findWindow(const Sim& sim, CGWindowID id) {
  for (const WindowSpec& w : sim.windows)
    if (w.id == id) return &w;
  return nullptr;
}

// The main display is the first one flagged main, or else the first display, or 0 when there are
// no displays.
CGDirectDisplayID mainDisplayLocked(const Sim& sim) {
  for (const DisplaySpec& d : sim.displays)
    if (d.main) return d.id;
  return sim.displays.empty() ? 0 : sim.displays.front().id;
}

// This leaves the live counters, the held answers and liveStreams untouched. Bumping the
// generation stops the timed events of any earlier scenario.
void resetLocked(Sim& sim, Screen screen) {
  sim.displays.clear();
  sim.windows.clear();
  sim.permission = true;
  sim.faults.clear();
  sim.generation++;
  sim.timeScale = 1.0;
  sim.audio = AudioSource{};
  // An empty screen has no displays and no windows at all.
  if (screen == Screen::Empty) return;

  DisplaySpec display;
  display.id = 1;
  display.frame = CGRectMake(0, 0, 1920, 1080);
  display.main = true;
  display.frames = defaultGradient({20, 40, 80, 255}, {230, 200, 160, 255}, false);
  sim.displays.push_back(display);

  WindowSpec notes;
  notes.id = 100;
  notes.title = "Meeting notes";
  notes.applicationName = "Norva";
  notes.bundleIdentifier = "com.norva.desktop";
  // This window belongs to the calling process itself.
  notes.processID = static_cast<int>(::getpid());
  notes.frame = CGRectMake(120, 80, 1280, 800);
  notes.frames = defaultGradient({250, 250, 250, 255}, {60, 90, 140, 255}, true);
  sim.windows.push_back(notes);

  WindowSpec menuBar;
  menuBar.id = 101;
  menuBar.title = "Menubar";
  menuBar.applicationName = "Window Server";
  menuBar.bundleIdentifier = "com.apple.WindowServer";
  menuBar.layer = 25;
  menuBar.frame = CGRectMake(0, 0, 1920, 24);
  menuBar.frames.kind = FrameSpec::Kind::Solid;
  menuBar.frames.color = {236, 236, 236, 255};
  sim.windows.push_back(menuBar);
}

NSErrorPtr makeError(long code, const std::string& message) {
  return std::make_shared<const NSError>(NSError{SCStreamErrorDomain, code, message});
}

NSErrorPtr declinedError() {
  return makeError(SCStreamErrorUserDeclined, "The user declined TCCs for application, window, display capture");
}

}  // namespace detail

using detail::Sim;

// The dropped answers never run, so their completion handlers are never called.
void reset(Screen screen) {
  Sim& sim = Sim::get();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(sim.mu);
    detail::resetLocked(sim, screen);
    dropped.swap(sim.held);
  }
  dropped.clear();  // what the held answers keep goes outside the lock
  // The held count may have gone to zero, so waitUntilIdle is woken to check again.
  sim.changed();
}

bool addDisplay(const DisplaySpec& spec) {
  // validateFrameSpec runs before any change, and a bad spec throws. A duplicate id returns false
  // and changes nothing.
  detail::validateFrameSpec(spec.frames);
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  if (detail::findDisplay(sim, spec.id)) return false;
  // Clearing the other flags keeps at most one display marked main.
  if (spec.main)
    for (DisplaySpec& d : sim.displays) d.main = false;
  sim.displays.push_back(spec);
  return true;
}

bool addWindow(const WindowSpec& spec) {
  detail::validateFrameSpec(spec.frames);
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  if (detail::findWindow(sim, spec.id)) return false;
  sim.windows.push_back(spec);
  return true;
}

bool removeDisplay(CGDirectDisplayID id) {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  // The result is true only if something was actually removed.
  return std::erase_if(sim.displays, [&](const DisplaySpec& d) { return d.id == id; }) > 0;
}

bool removeWindow(CGWindowID id) {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  return std::erase_if(sim.windows, [&](const WindowSpec& w) { return w.id == id; }) > 0;
}

void setPermission(bool granted) {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  sim.permission = granted;
}

void setTimeScale(double scale) {
  // The negated test also rejects NaN.
  if (!(scale > 0.0)) throw std::invalid_argument("the time scale must be above 0");
  Sim::get().timeScale = scale;
}

void failCall(const FaultRule& rule) {
  using Mode = FaultRule::Mode;
  struct Allowed {
    const char* call;
    std::vector<Mode> modes;
  };
  // Only these pairs of call and mode are accepted. For example, "frame" with NoImage is accepted,
  // but "frame" with Error throws.
  static const Allowed kAllowed[] = {
      {"getShareableContent", {Mode::Error, Mode::Nil, Mode::Silent, Mode::Hold}},
      {"addStreamOutput", {Mode::Error}},
      {"startCapture", {Mode::Error, Mode::Silent, Mode::Hold}},
      {"stopCapture", {Mode::Error, Mode::Silent, Mode::Hold}},
      {"frame", {Mode::Silent, Mode::Hold, Mode::NoImage}},
      {"audio", {Mode::Silent, Mode::Invalid, Mode::NoFormat, Mode::NoData, Mode::ZeroFrames, Mode::Int16}},
  };
  const auto it =
      std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) { return rule.call == a.call; });
  if (it == std::end(kAllowed)) throw std::invalid_argument("unknown call: " + rule.call);
  if (std::find(it->modes.begin(), it->modes.end(), rule.mode) == it->modes.end())
    throw std::invalid_argument("that mode does not apply to " + rule.call);
  // A count is a number of uses, or -1 for a rule that never runs out.
  if (rule.count == 0 || rule.count < -1) throw std::invalid_argument("count must be positive or -1");
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  sim.faults.push_back(rule);
}

void clearFaults() {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  sim.faults.clear();
}

int releaseHeld() {
  Sim& sim = Sim::get();
  std::deque<std::function<void()>> released;
  {
    std::lock_guard lock(sim.mu);
    released.swap(sim.held);
  }
  // The held blocks run outside mu. A block that holds something again puts it in the new
  // sim.held, not in this batch.
  for (auto& release : released) release();
  const int count = static_cast<int>(released.size());
  released.clear();
  sim.changed();
  // This is the number of held answers that were run.
  return count;
}

Counters counters() {
  Sim& sim = Sim::get();
  Counters c;
  // Each counter is read on its own, so together they are not one consistent snapshot.
  c.streams = sim.streams.load();
  c.runningStreams = sim.runningStreams.load();
  c.pixelBuffers = sim.pixelBuffers.load();
  c.queues = sim.queues.load();
  c.permissionPrompts = sim.permissionPrompts.load();
  std::lock_guard lock(sim.mu);
  c.held = static_cast<int64_t>(sim.held.size());
  return c;
}

bool waitUntilIdle(int timeoutMs) {
  Sim& sim = Sim::get();
  const auto heldNone = [&] {
    std::lock_guard lock(sim.mu);
    return sim.held.empty();
  };
  std::unique_lock lock(sim.idleMu);
  // The predicate takes mu while holding idleMu, so nothing may call changed() while holding mu.
  // The result is false if the timeout passes before the screen is idle.
  return sim.idleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sim.idle() && heldNone(); });
}

}  // namespace screencapture_sim

using screencapture_sim::detail::Sim;

CGDirectDisplayID CGMainDisplayID() {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  return screencapture_sim::detail::mainDisplayLocked(sim);
}

boolean_t CGDisplayIsMain(CGDirectDisplayID display) {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  // Display 0 is never main, even on an empty screen where mainDisplayLocked answers 0.
  return display != 0 && display == screencapture_sim::detail::mainDisplayLocked(sim);
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  const screencapture_sim::DisplaySpec* spec = screencapture_sim::detail::findDisplay(sim, display);
  // An unknown display gets a zero rectangle.
  return spec ? spec->frame : CGRectMake(0, 0, 0, 0);
}

bool CGPreflightScreenCaptureAccess() {
  Sim& sim = Sim::get();
  std::lock_guard lock(sim.mu);
  return sim.permission;
}

bool CGRequestScreenCaptureAccess() {
  Sim& sim = Sim::get();
  // Each request counts as a prompt. It only reports the current permission and never changes it.
  sim.permissionPrompts++;
  std::lock_guard lock(sim.mu);
  return sim.permission;
}
