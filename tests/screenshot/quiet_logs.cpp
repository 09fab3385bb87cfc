// The suite's one logging-library instance; the back end's log lines reach the tests through
// LogCapture, not the terminal.
#include <easylogging++.h>

#include "../support/quiet_logs.h"

INITIALIZE_EASYLOGGINGPP

namespace {
const test_support::QuietLogs quietLogs;
}  // namespace
