// Symbols of the simulated screen's shared library that callers link against.
#pragma once

#define SCSIM_API __attribute__((visibility("default")))
