/*
 * Records each message that easylogging++ dispatches, with its level, in a mutex-guarded list that
 * a test can inspect. install() registers the callback under a fixed id, fetches the instance that
 * easylogging++ created for it and clears that instance's lines. lines() copies the list under the
 * lock, and contains() searches that copy for a line of the given level that holds a substring.
 */
#pragma once
// Collects the lines logged through easylogging++ during a test, with their levels.

#include <mutex>
#include <string>
#include <vector>

#include <easylogging++.h>

class LogCapture : public el::LogDispatchCallback {
public:
    struct Line {
        el::Level level;
        std::string text;
    };

    static LogCapture& install() {
        el::Helpers::installLogDispatchCallback<LogCapture>("norva-test-capture");
        auto* capture = el::Helpers::logDispatchCallback<LogCapture>("norva-test-capture");
        capture->clear();
        return *capture;
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lk(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(lock_);
        lines_.clear();
    }
    bool contains(el::Level level, const std::string& text) {
        for (const auto& line : lines()) {
            if (line.level == level && line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

protected:
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lk(lock_);
        lines_.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }

private:
    std::mutex lock_;
    std::vector<Line> lines_;
};
