// Collects what the code under test logs, so tests can check the lines it promises.
#pragma once

#include <string>
#include <vector>

#include <easylogging++.h>

class LogCapture {
public:
    struct Line {
        el::Level level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    std::vector<Line> lines() const;
    bool contains(const std::string& needle) const;
    bool contains(el::Level level, const std::string& needle) const;
};
