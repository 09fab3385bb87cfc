// The engine's C++ tests keep the logger off the terminal.
#include <easylogging++.h>

#include "../support/quiet_logs.h"

INITIALIZE_EASYLOGGINGPP

namespace {
const test_support::QuietLogs g_quiet;
}  // namespace
