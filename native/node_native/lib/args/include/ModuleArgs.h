#pragma once
// What the addons' initializers are given, read (NorvaModuleArgs.h); no Node-API, for the code
// behind the exports.

#include <string>

namespace norva_meetings {

struct ModuleArgs {
  std::string filesPath;
  std::string userEmail;
  std::string moduleDir;
  bool logToStdout = false;
  std::string appVersion;
  bool disableSentry = false;  // only a boolean true as sixth argument sets it
};

}  // namespace norva_meetings
