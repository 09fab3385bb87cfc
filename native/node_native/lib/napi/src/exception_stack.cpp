#include "exception_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

// Declared by hand rather than through <cxxabi.h>, whose declaration of __cxa_throw would clash
// with the hidden definition below.
extern "C" std::type_info* __cxa_current_exception_type() noexcept;

namespace {

using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

constexpr int kCaptureDepth = 52;

struct Slot {
  void* frames[norva_napi::exception_stack::kMaxFrames];
  std::size_t count;
  const std::type_info* type;
};

// Trivial and zero-initialised: no allocation and no constructor on first use in a thread.
thread_local Slot tSlot;

// Copies the stack from `caller` (the return address into the function that threw or collects)
// outwards. Normally that is the second entry; interposed backtrace() wrappers (sanitizers) add
// frames of their own in front, which are skipped the same way.
std::size_t recordStack(void** out, void* caller) {
  void* buffer[kCaptureDepth];
  const int got = backtrace(buffer, kCaptureDepth);
  if (got < 2) return 0;
  int first = 1;
  for (int i = 0; i < got && i < 4; ++i) {
    if (buffer[i] == caller) {
      first = i;
      break;
    }
  }
  std::size_t count = static_cast<std::size_t>(got - first);
  if (count > norva_napi::exception_stack::kMaxFrames) count = norva_napi::exception_stack::kMaxFrames;
  for (std::size_t i = 0; i < count; ++i) out[i] = buffer[first + static_cast<int>(i)];
  return count;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"), noreturn)) void __cxa_throw(void* thrown, std::type_info* type,
                                                                            void (*destructor)(void*));

namespace {

CxaThrowFn ResolveRealCxaThrow() {
  const auto own = reinterpret_cast<void*>(&__cxa_throw);
  // Our definition is hidden, so the global lookup normally finds the run-time's (or a sanitizer's
  // interceptor, which forwards to it).
  void* found = dlsym(RTLD_DEFAULT, "__cxa_throw");
  if (found != nullptr && found != own) return reinterpret_cast<CxaThrowFn>(found);
  found = dlsym(RTLD_NEXT, "__cxa_throw");
  if (found != nullptr && found != own) return reinterpret_cast<CxaThrowFn>(found);
  return nullptr;
}

CxaThrowFn RealCxaThrow() {
  static const CxaThrowFn real = ResolveRealCxaThrow();
  return real;
}

}  // namespace

extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destructor)(void*)) {
  Slot& slot = tSlot;
  slot.count = recordStack(slot.frames, __builtin_return_address(0));
  slot.type = type;
  const CxaThrowFn real = RealCxaThrow();
  if (real == nullptr) std::abort();
  real(thrown, type, destructor);
  __builtin_unreachable();
}

namespace norva_napi::exception_stack {

void Install() {
  RealCxaThrow();
  // backtrace loads its unwinder on first use; do that now rather than inside the first throw.
  void* warmUp[2];
  backtrace(warmUp, 2);
}

CollectedStack Collect() {
  Slot& slot = tSlot;
  if (slot.count != 0 && slot.type != nullptr) {
    const std::type_info* handled = __cxa_current_exception_type();
    if (handled != nullptr && *handled == *slot.type) {
      const std::size_t count = slot.count;
      slot.count = 0;
      slot.type = nullptr;
      return {slot.frames, count, "throw-site"};
    }
  }
  slot.count = 0;
  slot.type = nullptr;
  const std::size_t count = recordStack(slot.frames, __builtin_return_address(0));
  if (count == 0) return {nullptr, 0, "catch-site"};
  return {slot.frames, count, "catch-site"};
}

}  // namespace norva_napi::exception_stack
