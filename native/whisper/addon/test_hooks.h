#pragma once
// Fault-injection points. Only the test build (NORVA_WHISPER_TEST_HOOKS, build/Release/whisper_test.node)
// compiles them in; in the shipped addon they are empty inline functions.

#include <napi.h>

namespace norva_whisper::test_hooks {

enum class Point { ModelLoad, Recognition };

#ifdef NORVA_WHISPER_TEST_HOOKS
// Runs just before the library call at `point`: may sleep (a hang) or throw std::bad_alloc.
void at(Point point);
// Adds the __test* exports.
void registerExports(Napi::Env env, Napi::Object exports);
#else
inline void at(Point) {}
#endif

}  // namespace norva_whisper::test_hooks
