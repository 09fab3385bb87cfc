#include "CaptureModule.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CaptureCore.h"
#include "ModuleRuntime.h"
#include "RealMicrophoneCaptureOperation.h"
#include "RealSystemAudioCaptureOperation.h"
#include "SystemAudioSourceCoreTaps.h"
#include "easylogging++.h"
#include "string_utils.h"

namespace norva_capture {

namespace {

using norva_meetings::ModuleRuntime;

struct ModuleState {
  // Serialises the exports of every JavaScript thread that loaded the module (workers too) and the
  // clean-up at their end: the engine and the process-wide objects change only under it.
  std::recursive_mutex lifecycle;
  std::unique_ptr<CaptureCore> core;
  const void* owner = nullptr;
};

// Never destroyed: static destructors run after Node's environments are gone.
ModuleState& State() {
  static auto* state = new ModuleState;
  return *state;
}

// Cancels and joins every operation of the engine, then frees it. Under the lifecycle lock.
void TearDownEngine() {
  ModuleState& state = State();
  if (!state.core) return;
  state.core->Uninitialize();
  state.core.reset();
}

bool VerboseRequested() {
  const char* value = std::getenv("NORVA_CAPTURE_VERBOSE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

template <typename Operation, typename Config>
std::optional<std::string> StartCapture(const char* exportName, Config config,
                                        std::shared_ptr<CallbackPoster> callbacks) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (!state.core) return std::nullopt;
  const std::string outputDirectory = config.outputDirectory;
  const int32_t chunkLengthMs = config.chunkLengthMs;
  auto operation =
      std::make_shared<Operation>(std::move(config), ModuleRuntime::instance().globals(), std::move(callbacks));
  const std::string operationId = operation->GetId();
  if (!state.core->RegisterOperation(operation)) return std::nullopt;
  LOG(INFO) << exportName << " starting op " << operationId << " dir=" << outputDirectory
            << " chunkMs=" << chunkLengthMs;
  try {
    operation->Start();
  } catch (...) {
    // The caller never gets the identifier: nothing could stop it, and its callbacks would keep
    // the event loop alive for good.
    state.core->UnregisterOperation(operationId);
    throw;
  }
  return operationId;
}

bool EndCapture(const char* exportName, const std::string& operationId, bool cancel) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (!state.core) return false;
  const std::shared_ptr<BaseCaptureOperation> operation = state.core->GetOperation(operationId);
  if (!operation) {
    LOG(WARNING) << exportName << ": no such operation " << operationId;
    return false;
  }
  LOG(INFO) << exportName << " " << operationId;
  if (cancel) {
    operation->Cancel();
  } else {
    operation->Stop();
  }
  state.core->UnregisterOperation(operationId);
  // The last reference goes here, after the worker has ended.
  return true;
}

}  // namespace

const char* InitializeCaptureModule(const norva_meetings::ModuleArgs& args, const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  state.owner = environment;
  norva_meetings::ModuleStartOptions options;
  options.filesPath = norva_meetings::stringToWstring(args.filesPath);
  options.userEmail = norva_meetings::stringToWstring(args.userEmail);
  options.moduleDir = args.moduleDir;
  options.logToStdout = args.logToStdout;
  options.appVersion = args.appVersion;
  options.disableSentry = args.disableSentry;
  options.logTag = "capture";
  options.afterLogging = [&args] {
    if (VerboseRequested()) norva_meetings::g_gbLogSysAudioEx.store(true);
    LOG(INFO) << "Capture core initializing, filesPath=" << args.filesPath << ", moduleDir=" << args.moduleDir
              << ", appVersion=" << args.appVersion << ", disableSentry=" << (args.disableSentry ? "true" : "false")
              << ", verboseAudio=" << (norva_meetings::g_gbLogSysAudioEx.load() ? "true" : "false");
  };
  // Running operations use the earlier GlobalObjects and reporter: they end before those go.
  options.releaseRecord = TearDownEngine;
  if (const char* error = ModuleRuntime::instance().initialize(options)) return error;

  auto core = std::make_unique<CaptureCore>();
  core->Initialize(GlobalConfig{args.filesPath, args.filesPath, "production", args.appVersion});
  state.core = std::move(core);
  LOG(INFO) << "Capture core initialized successfully";
  return nullptr;
}

void UninitializeCaptureModule() {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  LOG(INFO) << "Capture core uninitializing";
  ModuleRuntime::instance().uninitialize(TearDownEngine);
  state.owner = nullptr;
}

bool CaptureEngineReady() {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  return state.core && state.core->IsInitialized() && ModuleRuntime::instance().globals() != nullptr;
}

std::optional<std::string> StartSystemAudioCapture(SystemAudioCaptureConfig config,
                                                   std::shared_ptr<CallbackPoster> callbacks) {
  return StartCapture<RealSystemAudioCaptureOperation>("createSystemAudioCapture", std::move(config),
                                                       std::move(callbacks));
}

std::optional<std::string> StartMicrophoneCapture(MicrophoneCaptureConfig config,
                                                  std::shared_ptr<CallbackPoster> callbacks) {
  return StartCapture<RealMicrophoneCaptureOperation>("createMicrophoneCapture", std::move(config),
                                                      std::move(callbacks));
}

bool StopCapture(const std::string& operationId) { return EndCapture("stopOperation", operationId, false); }

bool CancelCapture(const std::string& operationId) { return EndCapture("cancelOperation", operationId, true); }

std::shared_ptr<norva_meetings::GlobalObjects> SharedGlobalObjects() {
  return ModuleRuntime::instance().sharedGlobals();
}

void CaptureModuleEnvironmentEnding(const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (state.owner != environment) return;
  UninitializeCaptureModule();
}

void CaptureModuleProcessExiting() {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (state.owner == nullptr) return;
  UninitializeCaptureModule();
}

}  // namespace norva_capture
