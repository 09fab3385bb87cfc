// Collects what the code under test logs, so tests can check the lines it promises.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <easylogging++.h>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& needle) const;

private:
    std::string id_;
};
