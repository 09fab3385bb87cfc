#pragma once
// Strings from JavaScript that become file-system paths. A NUL inside one would cut the path short at
// the system call, so that another file than the one named would be made, written or replaced: such a
// string is refused with a TypeError naming the argument, as Node's own file functions refuse it.
// Inline, so that it compiles in each addon's own node-addon-api error mode.

#include <string>
#include <string_view>

#include <napi.h>

namespace norva_meetings {

inline bool IsUsablePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

inline std::string NulInPathMessage(std::string_view argumentName) {
  return "The argument '" + std::string(argumentName) + "' must be a string without null bytes";
}

// False, with a TypeError pending, when the path holds a NUL.
inline bool CheckPathArgument(Napi::Env env, std::string_view path, std::string_view argumentName) {
  if (IsUsablePath(path)) return true;
  Napi::TypeError::New(env, NulInPathMessage(argumentName)).ThrowAsJavaScriptException();
  return false;
}

}  // namespace norva_meetings
