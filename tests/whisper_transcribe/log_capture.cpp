/*
 * Captures easylogging++ messages in one process-wide, mutex-guarded list that every LogCapture
 * shares. Construction clears the list, stops all loggers writing to standard output, and installs
 * a callback that records each message's level and text; destruction uninstalls the callback.
 * Queries search a copy taken under the lock.
 */
#include "log_capture.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<LogCapture::Line> g_lines;

class Collector : public el::LogDispatchCallback {
protected:
    // Takes the lock so appends cannot race with lines() copying the list.
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }
};

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
    el::Helpers::installLogDispatchCallback<Collector>("capture");
}

LogCapture::~LogCapture() { el::Helpers::uninstallLogDispatchCallback<Collector>("capture"); }

// Returns a copy, so callers iterate without holding the lock.
std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::contains(const std::string& needle) const {
    for (const Line& line : lines()) {
        if (line.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Level and substring must match within the same line.
bool LogCapture::contains(el::Level level, const std::string& needle) const {
    for (const Line& line : lines()) {
        if (line.level == level && line.text.find(needle) != std::string::npos) return true;
    }
    return false;
}
