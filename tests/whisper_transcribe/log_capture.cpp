#include "log_capture.h"

INITIALIZE_EASYLOGGINGPP

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

class Collector : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(data->logMessage()->message());
    }
};

}  // namespace

LogCapture::LogCapture() : id_("capture") {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
    el::Helpers::installLogDispatchCallback<Collector>(id_);
}

LogCapture::~LogCapture() { el::Helpers::uninstallLogDispatchCallback<Collector>(id_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::contains(const std::string& needle) const {
    for (const std::string& line : lines()) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}
