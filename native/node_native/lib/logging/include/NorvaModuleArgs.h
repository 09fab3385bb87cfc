#pragma once
// The arguments of the Linux addons' initializeModule(filesPath, userEmail, moduleDir, logToStdout,
// appVersion, [disableSentry]). Inline, so that it compiles in each addon's own node-addon-api
// error mode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <napi.h>

#include "NorvaFileLogger.h"

namespace norva_meetings {

struct ModuleArgs {
  std::string filesPath;
  std::string userEmail;
  std::string moduleDir;
  bool logToStdout = false;
  std::string appVersion;
  bool disableSentry = false;  // only a boolean true as sixth argument sets it
};

// Checks and reads the arguments; after wrong ones a TypeError is pending and nothing is returned.
inline std::optional<ModuleArgs> readModuleArgs(const Napi::CallbackInfo& info) {
  if (info.Length() < 5 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString() || !info[3].IsBoolean() ||
      !info[4].IsString()) {
    Napi::TypeError::New(info.Env(),
                         "Expected (filesPath: string, userEmail: string, moduleDir: string, "
                         "logToStdout: boolean, appVersion: string, [disableSentry: boolean])")
        .ThrowAsJavaScriptException();
    return std::nullopt;
  }
  return ModuleArgs{
      info[0].As<Napi::String>().Utf8Value(),
      info[1].As<Napi::String>().Utf8Value(),
      info[2].As<Napi::String>().Utf8Value(),
      info[3].As<Napi::Boolean>().Value(),
      info[4].As<Napi::String>().Utf8Value(),
      info.Length() > 5 && info[5].IsBoolean() && info[5].As<Napi::Boolean>().Value(),
  };
}

// Both addons rotate their log past 1 MiB.
constexpr uintmax_t kModuleLogMaxSize = 1048576;

// logging_init for an initializeModule call: the log "<logName>.log" under the arguments' data folder,
// with the built-in error-reporting DSN. Returns the new reporter.
inline std::shared_ptr<NorvaReporterSentry> initModuleLogging(const ModuleArgs& args, const std::string& logName) {
  return logging_init(NORVA_SENTRY_DSN, args.userEmail, args.filesPath, logName, kModuleLogMaxSize, args.moduleDir,
                      args.logToStdout, args.appVersion, args.disableSentry);
}

}  // namespace norva_meetings
