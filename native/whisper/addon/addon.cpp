// Registration of the whisper addon: initializeModule and the Whisper class.
#include <napi.h>

#include "module.h"
#include "test_hooks.h"
#include "whisper_wrapper.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  norva_whisper::quietLogsUntilSetUp();
  exports.Set("initializeModule", Napi::Function::New(env, norva_whisper::InitializeModule, "initializeModule"));
#ifdef NORVA_WHISPER_TEST_HOOKS
  norva_whisper::test_hooks::registerExports(env, exports);
#endif
  return norva_whisper::WhisperWrapper::Init(env, exports);
}

}  // namespace

NODE_API_MODULE(whisper, Init)
