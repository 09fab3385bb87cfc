// JSON scenarios and actions: the same vocabulary drives black-box tests of executables (a file
// named by NORVA_COREAUDIO_SCENARIO, read when the machine first starts) and the node control addon.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ScenarioEvents/TimedEvents.h"
#include "internal.h"

namespace coreaudio_sim {

namespace {

using nlohmann::json;

// Null gives the fallback, and numbers pass through unchanged. A four-character string is packed
// big-endian, so "ABCD" becomes 0x41424344, and "*" is accepted as shorthand for "****". Other
// string lengths throw, and any other JSON type throws from get<std::string>.
UInt32 codeOf(const json& v, UInt32 fallback) {
  if (v.is_null()) return fallback;
  if (v.is_number()) return v.get<UInt32>();
  const std::string s = v.get<std::string>();
  if (s == "*" || s == "****") return 0x2A2A2A2A;
  if (s.size() != 4) throw std::invalid_argument("four-character code expected: '" + s + "'");
  return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}

bool isInput(const json& j) {
  // A missing scope means input, and any value other than "input" or "output" throws.
  const std::string scope = j.value("scope", "input");
  if (scope != "input" && scope != "output") throw std::invalid_argument("scope must be \"input\" or \"output\"");
  return scope == "input";
}

SignalSpec signalFrom(const json& j) {
  SignalSpec s;
  // Kind defaults to silence. Frequency and amplitude keep SignalSpec's own defaults when absent,
  // and loop defaults to true.
  const std::string kind = j.value("kind", "silence");
  if (kind == "sine")
    s.kind = SignalSpec::Kind::Sine;
  else if (kind == "file")
    s.kind = SignalSpec::Kind::File;
  else if (kind == "silence")
    s.kind = SignalSpec::Kind::Silence;
  else
    throw std::invalid_argument("unknown signal kind: " + kind);
  s.frequency = j.value("frequency", s.frequency);
  s.amplitude = j.value("amplitude", s.amplitude);
  s.path = j.value("path", std::string());
  s.loop = j.value("loop", true);
  return s;
}

ScopeSpec scopeFrom(const json& j) {
  ScopeSpec s;
  // An omitted channel count gives 0 channels. Format defaults are 32-bit float.
  s.channels = j.value("channels", 0u);
  s.bitsPerChannel = j.value("bits", 32u);
  s.isFloat = j.value("float", true);
  s.latencyFrames = j.value("latency", 0u);
  s.safetyOffsetFrames = j.value("safety_offset", 0u);
  s.streamLatencyFrames = j.value("stream_latency", 0u);
  return s;
}

DeviceSpec deviceFrom(const json& j) {
  DeviceSpec d;
  // The uid is required, and at() throws when it is missing. The name falls back to the uid.
  d.uid = j.at("uid").get<std::string>();
  d.name = j.value("name", d.uid);
  d.manufacturer = j.value("manufacturer", std::string());
  // An absent input or output block leaves DeviceSpec's default for that scope.
  if (j.contains("input")) d.input = scopeFrom(j["input"]);
  if (j.contains("output")) d.output = scopeFrom(j["output"]);
  d.sampleRate = j.value("rate", 48000.0);
  d.bufferFrames = j.value("buffer_frames", 512u);
  d.hidden = j.value("hidden", false);
  // Class and transport accept either a number or a four-character code, with built-in defaults.
  d.classId = codeOf(j.value("class", json()), kAudioDeviceClassID);
  d.transport = codeOf(j.value("transport", json()), kAudioDeviceTransportTypeBuiltIn);
  d.runningSomewhere = j.value("running_somewhere", false);
  d.inputVolume = j.value("input_volume", 0.75f);
  if (j.contains("signal")) d.signal = signalFrom(j["signal"]);
  return d;
}

AudioObjectID objectFrom(const json& j) {
  // A uid takes precedence and must name an existing device, because deviceId returning 0 throws
  // here. Otherwise the numeric "object" is used, defaulting to 0.
  if (j.contains("uid")) {
    AudioObjectID id = deviceId(j["uid"].get<std::string>());
    if (!id) throw std::invalid_argument("no device with uid " + j["uid"].get<std::string>());
    return id;
  }
  return j.value("object", 0u);
}

FailureRule failureFrom(const json& j) {
  FailureRule r;
  r.call = j.at("call").get<std::string>();
  // A string status is read as a four-character code. Without a status the rule uses
  // kAudioHardwareUnspecifiedError.
  r.status = j.contains("status") ? static_cast<OSStatus>(codeOf(j["status"], 0)) : kAudioHardwareUnspecifiedError;
  // An integer status is re-read as a signed value, so negative OSStatus codes keep their sign.
  if (j.contains("status") && j["status"].is_number_integer()) r.status = j["status"].get<int64_t>();
  // Without a count the rule applies once.
  r.count = j.value("count", 1);
  if (j.contains("uid") || j.contains("object")) r.object = objectFrom(j);
  r.selector = codeOf(j.value("selector", json()), kAudioObjectPropertySelectorWildcard);
  // Only four-character strings or numbers set the scope; any other string leaves the rule's
  // default scope.
  if (j.contains("scope") && j["scope"].is_string() && j["scope"].get<std::string>().size() == 4)
    r.scope = codeOf(j["scope"], 0);
  else if (j.contains("scope") && j["scope"].is_number())
    r.scope = j["scope"].get<UInt32>();
  r.element = j.value("element", kAudioObjectPropertyElementWildcard);
  return r;
}

Pacing pacingFrom(const std::string& s) {
  if (s == "realtime") return Pacing::RealTime;
  if (s == "manual") return Pacing::Manual;
  if (s == "free") return Pacing::FreeRunning;
  throw std::invalid_argument("pacing must be realtime, manual or free");
}

// Dispatches one action object. Actions that produce nothing fall through to a null result, and an
// unknown action or malformed field throws.
json run(const json& a) {
  const std::string action = a.at("action").get<std::string>();
  // The uid is read lazily, so actions that never need it do not require it, and those that do
  // throw when it is missing.
  auto uid = [&] { return a.at("uid").get<std::string>(); };
  if (action == "reset") {
    // The machine defaults to empty here, while applyScenario defaults to the default machine.
    reset(a.value("machine", "empty") == "default" ? Machine::Default : Machine::Empty);
  } else if (action == "add_device") {
    AudioObjectID id = addDevice(deviceFrom(a));
    // addDevice returning 0 is treated as a uid clash.
    if (!id) throw std::invalid_argument("cannot add device " + uid() + ": the uid is taken");
    return id;
  } else if (action == "remove_device") {
    return removeDevice(uid());
  } else if (action == "rename_device") {
    renameDevice(uid(), a.at("name").get<std::string>());
  } else if (action == "set_default_input") {
    // An absent uid passes an empty string.
    setDefaultInput(a.value("uid", std::string()));
  } else if (action == "set_default_output") {
    setDefaultOutput(a.value("uid", std::string()));
  } else if (action == "set_rate") {
    setNominalRate(uid(), a.at("rate").get<double>());
  } else if (action == "set_format") {
    setStreamFormat(uid(), isInput(a), scopeFrom(a));
  } else if (action == "set_latency") {
    setLatency(uid(), isInput(a), a.at("frames").get<UInt32>());
  } else if (action == "set_safety_offset") {
    setSafetyOffset(uid(), isInput(a), a.at("frames").get<UInt32>());
  } else if (action == "set_stream_latency") {
    setStreamLatency(uid(), isInput(a), a.at("frames").get<UInt32>());
  } else if (action == "set_buffer_frames") {
    setBufferFrames(uid(), a.at("frames").get<UInt32>());
  } else if (action == "set_running_somewhere") {
    setRunningSomewhere(uid(), a.at("running").get<bool>());
  } else if (action == "set_alive") {
    setAlive(uid(), a.at("alive").get<bool>());
  } else if (action == "set_signal") {
    setSignal(uid(), signalFrom(a.at("signal")));
  } else if (action == "stall") {
    stallDevice(uid(), a.value("stalled", true));
  } else if (action == "stall_new_aggregates") {
    stallNewAggregateDevices(a.value("stalled", true));
  } else if (action == "io_stopped_abnormally") {
    fireIOStoppedAbnormally(uid());
  } else if (action == "set_host_time_skew") {
    setHostTimeSkew(uid(), a.at("ticks").get<int64_t>());
  } else if (action == "remove_property") {
    removeProperty(objectFrom(a),
                   {codeOf(a.at("selector"), 0), codeOf(a.value("scope", json("glob")), 0), a.value("element", 0u)});
  } else if (action == "set_property") {
    AudioObjectPropertyAddress addr{codeOf(a.at("selector"), 0), codeOf(a.value("scope", json("glob")), 0),
                                    a.value("element", 0u)};
    const bool notifyIt = a.value("notify", true);
    // The value type follows which key is present: string first, then f64, otherwise u32, which is
    // then required.
    if (a.contains("string")) {
      setStringProperty(objectFrom(a), addr, a["string"].get<std::string>(), notifyIt);
    } else if (a.contains("f64")) {
      const double v = a["f64"].get<double>();
      setProperty(objectFrom(a), addr, &v, sizeof v, notifyIt);
    } else {
      const UInt32 v = a.at("u32").get<UInt32>();
      setProperty(objectFrom(a), addr, &v, sizeof v, notifyIt);
    }
  } else if (action == "notify") {
    std::vector<AudioObjectPropertyAddress> addrs;
    for (const json& x : a.at("addresses"))
      addrs.push_back({codeOf(x.at("selector"), 0), codeOf(x.value("scope", json("glob")), 0), x.value("element", 0u)});
    notify(objectFrom(a), addrs);
  } else if (action == "fail") {
    failCall(failureFrom(a));
  } else if (action == "clear_failures") {
    clearFailures();
  } else if (action == "set_pacing") {
    setPacing(pacingFrom(a.at("pacing").get<std::string>()));
  } else if (action == "step") {
    // Cycles defaults to 1, and step's result is returned as the action's result.
    return step(deviceId(uid()), a.value("cycles", 1));
  } else if (action == "set_tap_permission") {
    setTapPermission(a.at("granted").get<bool>());
  } else if (action == "set_other_app_audio") {
    setOtherAppAudio(signalFrom(a.at("signal")));
  } else if (action == "set_mic_authorization") {
    setMicAuthorization(a.at("status").get<int>());
  } else if (action == "set_mic_request_answer") {
    setMicRequestAnswer(a.at("granted").get<bool>());
  } else if (action == "set_mic_request_delay") {
    setMicRequestDelay(a.at("milliseconds").get<int>());
  } else if (action == "mic_request_count") {
    return micRequestCount();
  } else if (action == "flush_notifications") {
    flushNotifications();
  } else if (action == "pause_notifications") {
    pauseNotifications(a.value("paused", true));
  } else if (action == "counters") {
    Counters c = counters();
    return json{{"units", c.units},
                {"ioProcs", c.ioProcs},
                {"listeners", c.listeners},
                {"taps", c.taps},
                {"aggregateDevices", c.aggregateDevices},
                {"cfObjects", c.cfObjects},
                {"queues", c.queues}};
  } else if (action == "devices") {
    // Devices are listed in deviceOrder, read while m.mu is held.
    json list = json::array();
    auto& m = detail::Machine::get();
    std::lock_guard lock(m.mu);
    for (AudioObjectID id : m.deviceOrder) {
      auto& d = m.devices[id];
      list.push_back({{"id", id},
                      {"uid", d.spec.uid},
                      {"name", d.spec.name},
                      {"manufacturer", d.spec.manufacturer},
                      {"inputChannels", d.spec.input.channels},
                      {"outputChannels", d.spec.output.channels},
                      {"rate", d.spec.sampleRate},
                      {"isDefaultInput", id == m.defaultInput},
                      {"isDefaultOutput", id == m.defaultOutput}});
    }
    return list;
  } else if (action == "units") {
    json list = json::array();
    // Subtypes are rendered as four-character text via detail::fourcc.
    for (const UnitInfo& u : units())
      list.push_back({{"subType", detail::fourcc(u.subType)},
                      {"initialized", u.initialized},
                      {"running", u.running},
                      {"inputDevice", u.inputDevice},
                      {"outputDevice", u.outputDevice}});
    return list;
  } else if (action == "take_played_audio") {
    return takePlayedAudio(uid());
  } else {
    throw std::invalid_argument("unknown action: " + action);
  }
  return nullptr;
}

}  // namespace

// Parses one action, runs it and serialises the result, so actions without a result yield "null".
// Parse errors propagate as exceptions.
std::string applyAction(const std::string& text) { return run(json::parse(text)).dump(); }

void applyScenario(const std::string& text) {
  json s = json::parse(text);
  if (!s.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  // The reset comes first. Devices are added before the default input and output are set, so those
  // uids can resolve.
  reset(s.value("machine", "default") == "empty" ? Machine::Empty : Machine::Default);
  // Read right after the reset, so the events' guard holds only while the counter still has this
  // value.
  const uint64_t generation = detail::scenarioGeneration().load();
  for (const json& d : s.value("devices", json::array())) {
    // A zero id from addDevice means the uid is already taken, which rejects the whole scenario.
    if (!addDevice(deviceFrom(d)))
      throw std::invalid_argument("duplicate device uid " + d.at("uid").get<std::string>());
  }
  if (s.contains("default_input")) setDefaultInput(s["default_input"].get<std::string>());
  if (s.contains("default_output")) setDefaultOutput(s["default_output"].get<std::string>());
  if (s.contains("pacing")) setPacing(pacingFrom(s["pacing"].get<std::string>()));
  if (s.contains("tap_permission")) setTapPermission(s["tap_permission"].get<bool>());
  if (s.contains("other_app_audio")) setOtherAppAudio(signalFrom(s["other_app_audio"]));
  if (s.contains("mic_authorization")) setMicAuthorization(s["mic_authorization"].get<int>());
  if (s.contains("mic_request_answer")) setMicRequestAnswer(s["mic_request_answer"].get<bool>());
  if (s.contains("mic_request_delay_ms")) setMicRequestDelay(s["mic_request_delay_ms"].get<int>());
  for (const json& f : s.value("failures", json::array())) failCall(failureFrom(f));
  // Timed events start last, after all static settings are applied. Each event goes through the
  // same run dispatcher used by applyAction.
  scenario_events::startTimedEvents(
      s.value("events", json::array()), [generation] { return detail::scenarioGeneration().load() == generation; },
      [](const json& e) { run(e); }, "coreaudio");
}

void loadScenarioFile(const std::string& path) {
  // A file that cannot be opened throws, and so does any parse or validation error from
  // applyScenario.
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read scenario file " + path);
  std::stringstream text;
  text << in.rdbuf();
  applyScenario(text.str());
}

namespace detail {

std::atomic<uint64_t>& scenarioGeneration() {
  // A function-local static is initialised once, on first use, even when several threads call this
  // together.
  static std::atomic<uint64_t> generation{0};
  return generation;
}

void initializeFromEnvironment() {
  const char* path = std::getenv("NORVA_COREAUDIO_SCENARIO");
  // An unset or empty variable leaves the machine as it is.
  if (!path || !*path) return;
  try {
    loadScenarioFile(path);
  } catch (const std::exception& e) {
    // A broken scenario must not pass for a machine the test did not ask for.
    std::fprintf(stderr, "coreaudio scenario %s: %s\n", path, e.what());
    // Flushes explicitly, because whether _Exit flushes stdio streams is implementation-defined.
    std::fflush(stderr);
    // Exits with status 2 without running atexit handlers or static destructors.
    std::_Exit(2);
  }
}

}  // namespace detail

}  // namespace coreaudio_sim
