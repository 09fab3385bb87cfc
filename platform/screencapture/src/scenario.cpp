// JSON scenarios and actions: one vocabulary for black-box tests of executables (a file named by
// NORVA_SCREENCAPTURE_SCENARIO, read when the screen first starts) and for the node control addon.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ScenarioEvents/TimedEvents.h"
#include "internal.h"

namespace screencapture_sim {

namespace {

using nlohmann::json;

Color colorFrom(const json& j) {
  if (!j.is_array() || j.size() < 3 || j.size() > 4)
    throw std::invalid_argument("a colour is [r, g, b] or [r, g, b, a]");
  // With three entries, alpha defaults to 255.
  return {j[0].get<uint8_t>(), j[1].get<uint8_t>(), j[2].get<uint8_t>(),
          j.size() == 4 ? j[3].get<uint8_t>() : uint8_t(255)};
}

CGRect rectFrom(const json& j) {
  // x and y default to 0. width and height are required, and at() throws when either is missing.
  return CGRectMake(j.value("x", 0.0), j.value("y", 0.0), j.at("width").get<double>(), j.at("height").get<double>());
}

FrameSpec framesFrom(const json& j) {
  FrameSpec f;
  // kind defaults to a gradient. A field that is absent keeps the FrameSpec default, and an
  // unknown kind throws.
  const std::string kind = j.value("kind", "gradient");
  if (kind == "solid") {
    f.kind = FrameSpec::Kind::Solid;
    if (j.contains("color")) f.color = colorFrom(j["color"]);
  } else if (kind == "gradient") {
    f.kind = FrameSpec::Kind::Gradient;
    if (j.contains("from")) f.from = colorFrom(j["from"]);
    if (j.contains("to")) f.to = colorFrom(j["to"]);
    f.vertical = j.value("vertical", false);
  } else if (kind == "cells") {
    f.kind = FrameSpec::Kind::Cells;
    // Cells default to a 9 by 8 grid, but the cell list itself is required.
    f.columns = j.value("columns", 9);
    f.rows = j.value("rows", 8);
    f.cells = j.at("cells").get<std::vector<uint8_t>>();
  } else if (kind == "file") {
    f.kind = FrameSpec::Kind::File;
    f.path = j.at("path").get<std::string>();
    f.fileWidth = j.at("width").get<int>();
    f.fileHeight = j.at("height").get<int>();
  } else {
    throw std::invalid_argument("unknown frame kind: " + kind);
  }
  return f;
}

DisplaySpec displayFrom(const json& j) {
  DisplaySpec d;
  // id and frame are required. main defaults to false, and addDisplay later decides which display
  // stays main.
  d.id = j.at("id").get<CGDirectDisplayID>();
  d.frame = rectFrom(j.at("frame"));
  d.main = j.value("main", false);
  if (j.contains("frames")) d.frames = framesFrom(j["frames"]);
  return d;
}

WindowSpec windowFrom(const json& j) {
  WindowSpec w;
  w.id = j.at("id").get<CGWindowID>();
  w.title = j.value("title", std::string());
  // "app": null makes a window without an owning application.
  w.hasApplication = !(j.contains("app") && j["app"].is_null());
  if (w.hasApplication) w.applicationName = j.value("app", std::string());
  w.bundleIdentifier = j.value("bundle_id", std::string());
  w.processID = j.value("pid", 0);
  // The 0L literal makes the layer read as a long.
  w.layer = j.value("layer", 0L);
  w.frame = rectFrom(j.at("frame"));
  w.onScreen = j.value("on_screen", true);
  w.desktop = j.value("desktop", false);
  if (j.contains("frames")) w.frames = framesFrom(j["frames"]);
  return w;
}

// call is required and mode defaults to an error. Whether this call accepts this mode is checked
// by failCall, not here.
FaultRule faultFrom(const json& j) {
  FaultRule r;
  r.call = j.at("call").get<std::string>();
  const std::string mode = j.value("mode", "error");
  if (mode == "error")
    r.mode = FaultRule::Mode::Error;
  else if (mode == "nil")
    r.mode = FaultRule::Mode::Nil;
  else if (mode == "silent")
    r.mode = FaultRule::Mode::Silent;
  else if (mode == "hold")
    r.mode = FaultRule::Mode::Hold;
  else if (mode == "no_image")
    r.mode = FaultRule::Mode::NoImage;
  else if (mode == "invalid")
    r.mode = FaultRule::Mode::Invalid;
  else if (mode == "no_format")
    r.mode = FaultRule::Mode::NoFormat;
  else if (mode == "no_data")
    r.mode = FaultRule::Mode::NoData;
  else if (mode == "zero_frames")
    r.mode = FaultRule::Mode::ZeroFrames;
  else if (mode == "int16")
    r.mode = FaultRule::Mode::Int16;
  else
    throw std::invalid_argument("unknown fault mode: " + mode);
  // Absent message and code keep FaultRule's defaults. count defaults to a single use.
  r.message = j.value("message", r.message);
  r.code = j.value("code", r.code);
  r.count = j.value("count", 1);
  return r;
}

AudioSignal signalFrom(const json& j) {
  AudioSignal s;
  // kind defaults to silence, and a path is read only for a file signal.
  const std::string kind = j.value("kind", "silence");
  if (kind == "silence")
    s.kind = AudioSignal::Kind::Silence;
  else if (kind == "sine")
    s.kind = AudioSignal::Kind::Sine;
  else if (kind == "file")
    s.kind = AudioSignal::Kind::File;
  else
    throw std::invalid_argument("unknown signal kind: " + kind);
  s.frequency = j.value("frequency", s.frequency);
  s.amplitude = j.value("amplitude", s.amplitude);
  if (s.kind == AudioSignal::Kind::File) s.path = j.at("path").get<std::string>();
  s.loop = j.value("loop", false);
  return s;
}

AudioSpec audioFrom(const json& j) {
  AudioSpec a;
  if (j.contains("signal")) a.signal = signalFrom(j["signal"]);
  if (j.contains("own_signal")) a.ownSignal = signalFrom(j["own_signal"]);
  a.bufferFrames = j.value("buffer_frames", a.bufferFrames);
  a.clock = j.value("clock", a.clock);
  // Only "realtime" and "free" are accepted.
  const std::string pacing = j.value("pacing", "realtime");
  if (pacing == "realtime")
    a.pacing = AudioSpec::Pacing::RealTime;
  else if (pacing == "free")
    a.pacing = AudioSpec::Pacing::FreeRunning;
  else
    throw std::invalid_argument("unknown pacing: " + pacing);
  return a;
}

json countersJson() {
  const Counters c = counters();
  // deliveries is not reported here, although waitUntilIdle waits on it.
  return json{{"streams", c.streams},
              {"runningStreams", c.runningStreams},
              {"pixelBuffers", c.pixelBuffers},
              {"queues", c.queues},
              {"held", c.held},
              {"permissionPrompts", c.permissionPrompts}};
}

// Actions that report something return it as JSON; every other action returns null. A reset here
// defaults to the empty screen, while applyScenario defaults to the default screen.
json run(const json& a) {
  const std::string action = a.at("action").get<std::string>();
  if (action == "reset") {
    reset(a.value("screen", "empty") == "default" ? Screen::Default : Screen::Empty);
  } else if (action == "add_display") {
    // A taken id throws, so a scenario cannot silently keep the old source.
    if (!addDisplay(displayFrom(a))) throw std::invalid_argument("display id taken: " + a.at("id").dump());
  } else if (action == "add_window") {
    if (!addWindow(windowFrom(a))) throw std::invalid_argument("window id taken: " + a.at("id").dump());
  } else if (action == "remove_display") {
    return removeDisplay(a.at("id").get<CGDirectDisplayID>());
  } else if (action == "remove_window") {
    return removeWindow(a.at("id").get<CGWindowID>());
  } else if (action == "set_permission") {
    setPermission(a.at("granted").get<bool>());
  } else if (action == "set_time_scale") {
    setTimeScale(a.at("scale").get<double>());
  } else if (action == "fail") {
    failCall(faultFrom(a));
  } else if (action == "set_audio") {
    setAudio(audioFrom(a));
  } else if (action == "stop_streams_with_error") {
    // When code or message is absent, the stop reads as an internal error.
    return stopStreamsWithError(a.value("code", long{SCStreamErrorInternalError}),
                                a.value("message", std::string("The stream stopped")));
  } else if (action == "clear_faults") {
    clearFaults();
  } else if (action == "release_held") {
    return releaseHeld();
  } else if (action == "counters") {
    return countersJson();
  } else if (action == "wait_until_idle") {
    // The timeout defaults to 10 seconds, and the answer is whether the screen went idle in time.
    return waitUntilIdle(a.value("timeout_ms", 10000));
  } else {
    throw std::invalid_argument("unknown action: " + action);
  }
  return nullptr;
}

// This is true once any reset has bumped the generation that was read earlier.
bool resetSince(uint64_t generation) {
  detail::Sim& sim = detail::Sim::get();
  std::lock_guard lock(sim.mu);
  return sim.generation != generation;
}

}  // namespace

// Parse errors and every error thrown by run reach the caller as exceptions.
std::string applyAction(const std::string& text) { return run(json::parse(text)).dump(); }

FrameSpec frameSpecFromJson(const std::string& text) {
  FrameSpec spec = framesFrom(json::parse(text));
  detail::validateFrameSpec(spec);
  return spec;
}

void applyScenario(const std::string& text) {
  const json s = json::parse(text);
  if (!s.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  // The scenario always starts from a fresh screen. The steps then go in order: displays, windows,
  // permission, time scale, audio and, last of all, faults.
  reset(s.value("screen", "default") == "empty" ? Screen::Empty : Screen::Default);
  for (const json& d : s.value("displays", json::array()))
    if (!addDisplay(displayFrom(d))) throw std::invalid_argument("display id taken: " + d.at("id").dump());
  for (const json& w : s.value("windows", json::array()))
    if (!addWindow(windowFrom(w))) throw std::invalid_argument("window id taken: " + w.at("id").dump());
  if (s.contains("permission")) setPermission(s["permission"].get<bool>());
  if (s.contains("time_scale")) setTimeScale(s["time_scale"].get<double>());
  if (s.contains("audio")) setAudio(audioFrom(s["audio"]));
  for (const json& f : s.value("failures", json::array())) failCall(faultFrom(f));
  // The generation is read after the setup, so the timed events run only until the next reset.
  // That includes a reset action among the events themselves.
  uint64_t generation = 0;
  {
    detail::Sim& sim = detail::Sim::get();
    std::lock_guard lock(sim.mu);
    generation = sim.generation;
  }
  scenario_events::startTimedEvents(
      s.value("events", json::array()), [generation] { return !resetSince(generation); }, [](const json& e) { run(e); },
      "screencapture");
}

void loadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read scenario file " + path);
  std::stringstream text;
  // The whole file is read into one string before parsing.
  text << in.rdbuf();
  applyScenario(text.str());
}

namespace detail {

void initializeFromEnvironment() {
  const char* path = std::getenv("NORVA_SCREENCAPTURE_SCENARIO");
  // An unset or empty variable means no scenario, and the default screen stays.
  if (!path || !*path) return;
  try {
    loadScenarioFile(path);
  } catch (const std::exception& e) {
    // A broken scenario must not pass for a screen the test did not ask for.
    std::fprintf(stderr, "screencapture scenario %s: %s\n", path, e.what());
    std::fflush(stderr);
    // _Exit ends the process with status 2 without running static destructors or atexit handlers.
    std::_Exit(2);
  }
}

}  // namespace detail

}  // namespace screencapture_sim
