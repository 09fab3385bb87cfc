// Test-only exports that drive the error path from JavaScript end to end:
//   __norvaTestThrow(kind: string, onThread?: boolean)   raises a native exception of that kind
//   __norvaTestFlushReports()                            flushes the error reporter
// Both refuse to act unless NORVA_ALLOW_TEST_THROW is exactly "1".
#pragma once

#include <napi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "napi_guard.h"

namespace norva_napi::test_hooks {

inline bool GateOpen() {
  const char* value = std::getenv("NORVA_ALLOW_TEST_THROW");
  return value != nullptr && std::string(value) == "1";
}

// Raises a failure inside libstdc++'s own filesystem code (so it carries no throw-site record).
inline void ThrowFilesystemError() {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "norva-test-hook-not-a-dir";
  std::filesystem::remove_all(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "not a directory";
  }
  // The file goes again as the error leaves; the error keeps its paths.
  struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removeOnExit{path};
  std::filesystem::create_directories(path / "child");
}

[[noreturn]] inline void throwAs(const std::string& kind) {
  if (kind == "std") throw std::runtime_error("deliberate std::runtime_error from native test hook");
  // The standard vector's range error, with the text the platform's vector uses.
  if (kind == "stl") throw std::out_of_range("vector");
  if (kind == "fs" || kind == "stale") {
    if (kind == "stale") {
      // Leaves a throw record of another type behind; it must not be attached to the next report.
      try {
        throw std::logic_error("handled here, never reported");
      } catch (const std::logic_error&) {
      }
    }
    ThrowFilesystemError();
    throw std::logic_error("the filesystem call unexpectedly succeeded");
  }
  if (kind == "unknown") throw 42;
  if (kind == "crash") {
    // An abnormal end without unwinding, which the reporter's crash handler records.
    std::abort();
  }
  throw std::invalid_argument("unknown test-hook kind: " + kind);
}

inline Napi::Value TestThrow(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!GateOpen()) {
    napi_throw_error(env, nullptr, "__norvaTestThrow is disabled; set NORVA_ALLOW_TEST_THROW=1");
    return env.Undefined();
  }
  if (info.Length() < 1 || !info[0].IsString()) {
    napi_throw_type_error(env, nullptr, "Expected (kind: string, onThread?: boolean)");
    return env.Undefined();
  }
  const std::string kind = info[0].As<Napi::String>().Utf8Value();
  if (info.Length() >= 2 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value()) {
    std::thread worker([kind] { RunGuardedThread("__norvaTestThrow:thread", [&] { throwAs(kind); }); });
    worker.join();
    return env.Undefined();
  }
  throwAs(kind);
}

inline Napi::Value TestFlushReports(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!GateOpen()) {
    napi_throw_error(env, nullptr, "__norvaTestFlushReports is disabled; set NORVA_ALLOW_TEST_THROW=1");
    return env.Undefined();
  }
  if (ReportFlusherFn flush = reportFlusherSlot().load()) flush();
  return env.Undefined();
}

inline void Register(Napi::Env env, Napi::Object exports) {
  const struct {
    const char* name;
    Napi::Value (*fn)(const Napi::CallbackInfo&);
  } hooks[] = {{"__norvaTestThrow", TestThrow}, {"__norvaTestFlushReports", TestFlushReports}};
  for (const auto& hook : hooks) {
    const Napi::Function fn = GuardedFn(env, hook.name, hook.fn);
    if (fn.IsEmpty()) return;
    if (napi_set_named_property(env, exports, hook.name, fn) != napi_ok) {
      napi_throw_error(env, nullptr, "Failed to register the test exports");
      return;
    }
  }
}

}  // namespace norva_napi::test_hooks
