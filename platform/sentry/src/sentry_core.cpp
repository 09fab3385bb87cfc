// Process-wide state of the stand-in: options, init/close counting, the user and event capture.
#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "sentry_internal.h"
#include "sentry_sim.h"

// sentry_init copies this snapshot and deletes the options.
struct sentry_options_s {
  sentry_sim::OptionsSnapshot values;
};

namespace {

using sentry_sim::detail::node;

// Every field is read and written under the mutex. inits counts only successful inits, closes
// counts only closes that matched one, and active is their outstanding difference.
struct State {
  std::mutex mutex;
  int active = 0;  // successful inits not yet closed
  sentry_sim::OptionsSnapshot current;
  // Holds one reference to the user set while active. It is released on the last close and on
  // reset.
  sentry_value_t user{nullptr};
  int inits = 0;
  int closes = 0;
  int flushes = 0;
  std::optional<int> forcedInitResult;
  std::optional<sentry_sim::OptionsSnapshot> lastOptions;
  std::vector<std::string> events;
};

State& state() {
  static State* s = new State;  // never destroyed: captures may come from threads during exit
  return *s;
}

void debugLine(const sentry_sim::OptionsSnapshot& opts, const std::string& text) {
  if (opts.debug) std::fprintf(stderr, "[sentry] %s\n", text.c_str());
}

std::string databaseFolder(const sentry_sim::OptionsSnapshot& opts) {
  // An empty database path falls back to ".sentry-native", relative to the working directory.
  return opts.databasePath.empty() ? std::string(".sentry-native") : opts.databasePath;
}

// UTC time to whole seconds, in ISO 8601 form with a trailing Z.
std::string isoNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes ownership of `value` either way. It is stored only when the key is missing, so fields the
// caller already set win. Otherwise its reference is dropped so nothing leaks.
void setIfAbsent(sentry_value_t event, const char* key, sentry_value_t value) {
  if (sentry_value_is_null(sentry_value_get_by_key(event, key))) {
    sentry_value_set_by_key(event, key, value);
  } else {
    sentry_value_decref(value);
  }
}

// A deep copy, so the stored user stays ours while each event owns its own.
sentry_value_t copyValue(sentry_value_t v) {
  using Kind = sentry_sim::detail::Node::Kind;
  const auto* n = node(v);
  if (n == nullptr) return sentry_value_new_null();
  switch (n->kind) {
    case Kind::String:
      return sentry_value_new_string(n->text.c_str());
    case Kind::Int:
      return sentry_value_new_int32(n->number);
    case Kind::List: {
      sentry_value_t list = sentry_value_new_list();
      // Each copied item is handed to the new container, which then owns it.
      for (auto* item : n->items) sentry_value_append(list, copyValue(sentry_sim::detail::wrap(item)));
      return list;
    }
    case Kind::Object: {
      sentry_value_t obj = sentry_value_new_object();
      for (const auto& m : n->members)
        sentry_value_set_by_key(obj, m.first.c_str(), copyValue(sentry_sim::detail::wrap(m.second)));
      return obj;
    }
  }
  return sentry_value_new_null();
}

// Black-box tests of whole programs force the result with NORVA_SIM_SENTRY_INIT_RESULT=<int>.
std::optional<int> initResultFromEnvironment() {
  const char* text = std::getenv("NORVA_SIM_SENTRY_INIT_RESULT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Only a string that is entirely an integer counts. Something like "1x" is treated as unset.
  if (*end != '\0') return std::nullopt;
  return static_cast<int>(value);
}

// Opens in append mode for each line. After a short write it continues from where the write
// stopped, and it retries writes interrupted by a signal. Returns false if the open or a write
// fails.
bool appendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string withNewline = line + "\n";
  const char* p = withNewline.data();
  size_t left = withNewline.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

extern "C" {

sentry_options_t* sentry_options_new(void) { return new sentry_options_s; }
void sentry_options_free(sentry_options_t* opts) { delete opts; }
// A null string is stored as empty. The same holds for the setters below.
void sentry_options_set_dsn(sentry_options_t* opts, const char* dsn) { opts->values.dsn = dsn ? dsn : ""; }
void sentry_options_set_debug(sentry_options_t* opts, int debug) { opts->values.debug = debug != 0; }
void sentry_options_set_release(sentry_options_t* opts, const char* r) { opts->values.release = r ? r : ""; }
void sentry_options_set_database_path(sentry_options_t* opts, const char* p) { opts->values.databasePath = p ? p : ""; }
void sentry_options_set_handler_path(sentry_options_t* opts, const char* p) { opts->values.handlerPath = p ? p : ""; }
void sentry_options_add_attachment(sentry_options_t* opts, const char* p) {
  if (p) opts->values.attachments.emplace_back(p);
}
void sentry_options_set_backend(sentry_options_t* opts, sentry_backend_t* backend) {
  // Any non-null backend turns the crash back end on; null turns it off.
  opts->values.crashBackend = backend != nullptr;
}

int sentry_init(sentry_options_t* opts) {
  if (opts == nullptr) return 1;
  // The copy is taken first, so the options can be deleted on every path after the null check,
  // matching the header's ownership rule.
  const sentry_sim::OptionsSnapshot values = opts->values;
  delete opts;

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Recorded before any refusal, so tests can inspect the options of a failed init too.
  s.lastOptions = values;
  // The value set by a test wins over the environment variable. A forced 0 lets init proceed
  // normally.
  const std::optional<int> forced = s.forcedInitResult ? s.forcedInitResult : initResultFromEnvironment();
  if (forced && *forced != 0) {
    debugLine(values, "init refused (forced by a test)");
    return *forced;
  }
  const std::string db = databaseFolder(values);
  std::error_code ec;
  // The error_code overload turns a failure into a return of 1 instead of an exception.
  std::filesystem::create_directories(db, ec);
  if (ec) {
    debugLine(values, "cannot create the database folder " + db + ": " + ec.message());
    return 1;
  }
  // The latest init decides where events go; earlier inits stay counted.
  s.current = values;
  ++s.active;
  ++s.inits;
  // Handlers are hooked only on the first install. A later init with a backend only moves the
  // marker path.
  if (values.crashBackend) {
    sentry_sim::crash_marker::install((std::filesystem::path(db) / sentry_sim::kCrashMarkerName).string());
  }
  debugLine(values, "initialized with database " + db + (values.dsn.empty() ? " (no DSN: local only)" : ""));
  return 0;
}

int sentry_close(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A close with nothing active is ignored and not counted.
  if (s.active == 0) return 0;
  ++s.closes;
  // Only the close matching the last outstanding init tears down: the handlers are removed and the
  // user is dropped. s.current stays, so debug output keeps working.
  if (--s.active == 0) {
    sentry_sim::crash_marker::uninstall();
    sentry_value_decref(s.user);
    s.user = sentry_value_new_null();
    debugLine(s.current, "closed");
  }
  return 0;
}

int sentry_flush(uint64_t) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.flushes;
  // The timeout is never used.
  return 0;  // events are written when captured; nothing is ever queued
}

void sentry_set_user(sentry_value_t user) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The call owns `user`, so it is released when there is nothing to attach it to.
  if (s.active == 0) {
    sentry_value_decref(user);
    return;
  }
  sentry_value_decref(s.user);
  s.user = user;
}

sentry_uuid_t sentry_capture_event(sentry_value_t event) {
  // Stays zeroed when nothing is captured, which sentry_uuid_is_nil reports as nil.
  sentry_uuid_t id{};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The event is consumed even when it is dropped.
  if (s.active == 0 || sentry_value_is_null(event)) {
    sentry_value_decref(event);
    return id;
  }
  uuid_t raw;
  uuid_generate(raw);
  static_assert(sizeof(raw) == sizeof(id.bytes));
  std::copy(std::begin(raw), std::end(raw), id.bytes);
  char text[37];
  uuid_unparse_lower(raw, text);

  // These defaults never overwrite fields the caller already set.
  setIfAbsent(event, "event_id", sentry_value_new_string(text));
  setIfAbsent(event, "timestamp", sentry_value_new_string(isoNow().c_str()));
  setIfAbsent(event, "level", sentry_value_new_string("error"));
  setIfAbsent(event, "platform", sentry_value_new_string("native"));
  if (!s.current.release.empty()) setIfAbsent(event, "release", sentry_value_new_string(s.current.release.c_str()));
  // The event gets a deep copy, so the stored user keeps its own reference.
  if (!sentry_value_is_null(s.user)) setIfAbsent(event, "user", copyValue(s.user));
  if (!s.current.attachments.empty()) {
    sentry_value_t list = sentry_value_new_list();
    for (const auto& a : s.current.attachments) sentry_value_append(list, sentry_value_new_string(a.c_str()));
    setIfAbsent(event, "attachments", list);
  }

  // The event is serialized before its reference is dropped, because node(event) points into it.
  const std::string line = sentry_sim::detail::toJson(node(event));
  sentry_value_decref(event);
  const std::string file = (std::filesystem::path(databaseFolder(s.current)) / sentry_sim::kEventsFileName).string();
  // A write failure is only logged in debug mode. The line is still kept in s.events for tests.
  if (!appendLine(file, line)) debugLine(s.current, "cannot write " + file);
  s.events.push_back(line);
  debugLine(s.current, "captured event " + std::string(text));
  return id;
}

int sentry_uuid_is_nil(const sentry_uuid_t* uuid) {
  // A uuid is nil only if all 16 bytes are zero.
  for (char b : uuid->bytes)
    if (b != 0) return 0;
  return 1;
}

}  // extern "C"

namespace sentry_sim {

void forceInitResult(std::optional<int> result) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Passing std::nullopt lets the environment variable decide again.
  state().forcedInitResult = result;
}

std::vector<std::string> events() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().events;
}

std::optional<OptionsSnapshot> lastOptions() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().lastOptions;
}

int initCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().inits;
}

int closeCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().closes;
}

int flushCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().flushes;
}

bool isActive() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().active > 0;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  crash_marker::uninstall();
  sentry_value_decref(s.user);
  s.user = sentry_value_new_null();
  // active is zeroed directly, so these teardowns are not counted as closes.
  s.active = 0;
  s.current = OptionsSnapshot{};
  s.inits = s.closes = s.flushes = 0;
  s.forcedInitResult.reset();
  s.lastOptions.reset();
  s.events.clear();
}

}  // namespace sentry_sim
