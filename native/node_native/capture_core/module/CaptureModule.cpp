#include "CaptureModule.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "CaptureCore.h"
#include "ModuleRuntime.h"
#include "RealMicrophoneCaptureOperation.h"
#include "RealSystemAudioCaptureOperation.h"
#include "SystemAudioSourceCoreTaps.h"
#include "easylogging++.h"
#include "string_utils.h"

namespace norva_capture {

namespace {

using norva_meetings::GlobalObjects;
using norva_meetings::ModuleRuntime;

constexpr const char* kEndedElsewhere =
    "recording ended: uninitializeCaptureCore was called from another JavaScript thread";

// Who started a registered operation, and the GlobalObjects it runs with: an initialize in another
// environment replaces the module's record but must leave the operation and what it uses alone.
struct OperationOwner {
  const void* environment = nullptr;
  std::shared_ptr<GlobalObjects> globals;
};

struct ModuleState {
  // Serialises the exports of every JavaScript thread that loaded the module (workers too) and the
  // clean-up at their end: the engine and the process-wide objects change only under it.
  std::recursive_mutex lifecycle;
  std::unique_ptr<CaptureCore> core;
  // Set by an initialize (even one that failed half-way), cleared by the uninitialize sequence.
  bool started = false;
  // The environments that initialized the module since then and have not ended.
  std::set<const void*> initializers;
  std::unordered_map<std::string, OperationOwner> owners;
};

// Never destroyed: static destructors run after Node's environments are gone.
ModuleState& State() {
  static auto* state = new ModuleState;
  return *state;
}

// Ends one registered operation: cancels it (joining its worker), then lets it go before what it
// ran with. Under the lifecycle lock.
void EndOperation(const std::string& operationId) {
  ModuleState& state = State();
  std::shared_ptr<BaseCaptureOperation> operation = state.core ? state.core->GetOperation(operationId) : nullptr;
  if (operation) {
    state.core->UnregisterOperation(operationId);
    operation->Cancel();
    operation.reset();
  }
  state.owners.erase(operationId);
}

// Ends the operations that this environment started. Under the lifecycle lock.
void EndOperationsOf(const void* environment) {
  ModuleState& state = State();
  std::vector<std::string> mine;
  for (const auto& [operationId, owner] : state.owners)
    if (owner.environment == environment) mine.push_back(operationId);
  for (const std::string& operationId : mine) EndOperation(operationId);
}

// Cancels and joins every operation of the engine, then frees it; operations of environments other
// than `caller` are told why first. Under the lifecycle lock.
void TearDownEngine(const void* caller) {
  ModuleState& state = State();
  if (state.core) {
    if (caller != nullptr) {
      for (const auto& [operationId, owner] : state.owners) {
        if (owner.environment == caller) continue;
        if (const auto operation = state.core->GetOperation(operationId)) operation->ReportOutsideEnd(kEndedElsewhere);
      }
    }
    state.core->Uninitialize();
    state.core.reset();
  }
  state.owners.clear();
}

bool VerboseRequested() {
  const char* value = std::getenv("NORVA_CAPTURE_VERBOSE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

template <typename Operation, typename Config>
std::optional<std::string> StartCapture(const char* exportName, Config config,
                                        std::shared_ptr<CallbackPoster> callbacks, const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (!state.core) return std::nullopt;
  const std::string outputDirectory = config.outputDirectory;
  const int32_t chunkLengthMs = config.chunkLengthMs;
  std::shared_ptr<GlobalObjects> globals = ModuleRuntime::instance().sharedGlobals();
  auto operation = std::make_shared<Operation>(std::move(config), globals.get(), std::move(callbacks));
  const std::string operationId = operation->GetId();
  if (!state.core->RegisterOperation(operation)) return std::nullopt;
  state.owners[operationId] = OperationOwner{environment, std::move(globals)};
  LOG(INFO) << exportName << " starting op " << operationId << " dir=" << outputDirectory
            << " chunkMs=" << chunkLengthMs;
  try {
    operation->Start();
  } catch (...) {
    // The caller never gets the identifier: nothing could stop it, and its callbacks would keep
    // the event loop alive for good.
    state.core->UnregisterOperation(operationId);
    operation.reset();
    state.owners.erase(operationId);
    throw;
  }
  return operationId;
}

bool EndCapture(const char* exportName, const std::string& operationId, bool cancel) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (!state.core) return false;
  std::shared_ptr<BaseCaptureOperation> operation = state.core->GetOperation(operationId);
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
  // The last reference goes here, after the worker has ended, and before what it ran with.
  operation.reset();
  state.owners.erase(operationId);
  return true;
}

}  // namespace

const char* InitializeCaptureModule(const norva_meetings::ModuleArgs& args, const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  state.started = true;
  state.initializers.insert(environment);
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
  // The caller's own operations end before the objects they use are replaced; those of other
  // environments keep theirs, the old reporter among them. The reporting session is the process's:
  // the old reporter ends it now, before the new one begins its own, not whenever its last holder
  // lets go (those operations then only log).
  options.releaseRecord = [environment] {
    EndOperationsOf(environment);
    if (norva_meetings::ReporterSentry* old = ModuleRuntime::instance().reporter()) old->setDisabled();
  };
  if (const char* error = ModuleRuntime::instance().initialize(options)) return error;

  auto core = std::make_unique<CaptureCore>();
  core->Initialize(GlobalConfig{args.filesPath, args.filesPath, "production", args.appVersion});
  if (state.core) {
    // Other environments' operations move to the new engine, untouched.
    for (const std::string& operationId : state.core->GetActiveOperationIds())
      core->RegisterOperation(state.core->GetOperation(operationId));
    state.core->Uninitialize();
  }
  state.core = std::move(core);
  LOG(INFO) << "Capture core initialized successfully";
  return nullptr;
}

void UninitializeCaptureModule(const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  LOG(INFO) << "Capture core uninitializing";
  ModuleRuntime::instance().uninitialize([environment] { TearDownEngine(environment); });
  state.started = false;
  state.initializers.clear();
}

bool CaptureEngineReady() {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  return state.core && state.core->IsInitialized() && ModuleRuntime::instance().globals() != nullptr;
}

std::optional<std::string> StartSystemAudioCapture(SystemAudioCaptureConfig config,
                                                   std::shared_ptr<CallbackPoster> callbacks, const void* environment) {
  return StartCapture<RealSystemAudioCaptureOperation>("createSystemAudioCapture", std::move(config),
                                                       std::move(callbacks), environment);
}

std::optional<std::string> StartMicrophoneCapture(MicrophoneCaptureConfig config,
                                                  std::shared_ptr<CallbackPoster> callbacks, const void* environment) {
  return StartCapture<RealMicrophoneCaptureOperation>("createMicrophoneCapture", std::move(config),
                                                      std::move(callbacks), environment);
}

bool StopCapture(const std::string& operationId) { return EndCapture("stopOperation", operationId, false); }

bool CancelCapture(const std::string& operationId) { return EndCapture("cancelOperation", operationId, true); }

std::shared_ptr<norva_meetings::GlobalObjects> SharedGlobalObjects() {
  return ModuleRuntime::instance().sharedGlobals();
}

void CaptureModuleEnvironmentEnding(const void* environment) {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  EndOperationsOf(environment);
  state.initializers.erase(environment);
  // The module stays for the environments that initialized it or still record with it.
  if (!state.started || !state.initializers.empty() || !state.owners.empty()) return;
  UninitializeCaptureModule(environment);
}

void CaptureModuleProcessExiting() {
  ModuleState& state = State();
  std::lock_guard lock(state.lifecycle);
  if (!state.started) return;
  UninitializeCaptureModule(nullptr);
}

}  // namespace norva_capture
