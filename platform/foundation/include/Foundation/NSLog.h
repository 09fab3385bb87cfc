// Foundation's logging: one line on standard error with the date, the time (milliseconds), the
// program's name, its process and thread numbers, then the message, as
// "2024-05-01 12:34:56.789 program[1234:1240] message". The message is formatted by the caller.
#pragma once

#include <string_view>

void NSLog(std::string_view message);
