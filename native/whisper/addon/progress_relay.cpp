/*
 * Carries the library's progress reports from its recognition thread to a JavaScript function. The
 * bridge puts each report on the heap and queues it on the worker's thread-safe function without
 * blocking. deliverProgress, on the JavaScript thread, then takes ownership, calls the function
 * and reports anything it throws instead of letting it stop the run.
 */
#include "progress_relay.h"

#include <memory>

#include <easylogging++.h>

#include <NorvaReporterSentry.h>

#include "module.h"
#include "run_failure.h"

namespace norva_whisper {

namespace {

// JavaScript thread: hand one report to the caller's function. A throwing function is logged and
// ignored; the transcription goes on.
void deliverProgress(Napi::Env env, Napi::Function callback, ProgressData* data) {
  // Owning the report here frees it on every return, including the early one when the environment
  // is gone and env and callback arrive null.
  std::unique_ptr<ProgressData> owned(data);
  if (env == nullptr || callback == nullptr) {
    return;
  }
  try {
    callback.Call({Napi::Number::New(env, owned->progress)});
  } catch (const Napi::Error& e) {
    REPORT_RUN_FAILURE(norva_meetings::moduleReporter(), "Error in progress callback: " + e.Message());
  } catch (const std::exception& e) {
    REPORT_RUN_FAILURE(norva_meetings::moduleReporter(), std::string("Error in progress callback: ") + e.what());
  } catch (...) {
    REPORT_RUN_FAILURE(norva_meetings::moduleReporter(), "Error in progress callback: unknown error");
  }
}

}  // namespace

void whisper_progress_bridge(whisper_context*, whisper_state*, int progress, void* user_data) {
  auto* relay = static_cast<Napi::ThreadSafeFunction*>(user_data);
  if (relay == nullptr) {
    return;
  }
  auto* data = new ProgressData{progress};
  const napi_status status = relay->NonBlockingCall(data, deliverProgress);
  // Ownership passes to deliverProgress only when queuing succeeds, so any other status frees the
  // report here. napi_closing means the relay is being released, which is not reported as a
  // failure.
  if (status != napi_ok) {
    delete data;
    if (status != napi_closing) {
      REPORT_RUN_FAILURE(norva_meetings::moduleReporter(),
                         "Failed to queue progress callback: status " + std::to_string(status));
    }
  }
}

Napi::ThreadSafeFunction makeProgressRelay(Napi::Env env, const Napi::Function& callback) {
  // A maximum queue size of 0 means unlimited, and an initial thread count of 1 means one
  // acquirer.
  return Napi::ThreadSafeFunction::New(env, callback, "WhisperProgressCallback", 0, 1);
}

}  // namespace norva_whisper
