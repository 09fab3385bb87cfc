#pragma once
// The arguments of the addons' initializers (initializeModule, initializeAudioMonitor, ...):
// (filesPath, userEmail, moduleDir, logToStdout, appVersion, [disableSentry]). Inline, so that it
// compiles in each addon's own node-addon-api error mode.

#include <optional>
#include <string>

#include <napi.h>

#include "ModuleArgs.h"
#include "PathArgs.h"

namespace norva_meetings {

// Checks and reads the arguments; after wrong ones a TypeError is pending and nothing is returned.
// disableSentry may be left out (or undefined); any other value but a boolean is refused.
inline std::optional<ModuleArgs> ReadModuleArgs(const Napi::CallbackInfo& info) {
  const bool disableSentryGiven = info.Length() > 5 && !info[5].IsUndefined();
  if (info.Length() < 5 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString() || !info[3].IsBoolean() ||
      !info[4].IsString() || (disableSentryGiven && !info[5].IsBoolean())) {
    Napi::TypeError::New(info.Env(),
                         "Expected (filesPath: string, userEmail: string, moduleDir: string, "
                         "logToStdout: boolean, appVersion: string, [disableSentry: boolean])")
        .ThrowAsJavaScriptException();
    return std::nullopt;
  }
  ModuleArgs args{
      info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value(),
      info[2].As<Napi::String>().Utf8Value(), info[3].As<Napi::Boolean>().Value(),
      info[4].As<Napi::String>().Utf8Value(), disableSentryGiven && info[5].As<Napi::Boolean>().Value(),
  };
  if (!CheckPathArgument(info.Env(), args.filesPath, "filesPath") ||
      !CheckPathArgument(info.Env(), args.moduleDir, "moduleDir")) {
    return std::nullopt;
  }
  return args;
}

}  // namespace norva_meetings
