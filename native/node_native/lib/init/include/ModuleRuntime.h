// The module-wide owners of a macOS addon (hooks, reporter, GlobalObjects) and the fixed order in
// which its initializer builds them and its uninitializer tears them down. One per module: the
// boundary reporter and flusher slots reach the reporter through it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GlobalObjects.h"
#include "ModuleInitHooks.h"

namespace norva_meetings {

struct ModuleStartOptions {
  std::wstring filesPath;  // byte-widened, as all wide paths
  std::wstring userEmail;
  std::string moduleDir;
  bool logToStdout = true;
  std::string appVersion;
  bool disableSentry = false;
  std::string logTag;
  // Runs right after logging is set up, before the reporter is made (the component's start line).
  std::function<void()> afterLogging;
  // The component's own text when no reporter could be made.
  const char* reporterFailure = "Failed to create Sentry reporter";
  // Whether GlobalObjects::workPath keeps filesPath (the capture addon) or stays empty.
  bool recordWorkPath = true;
  // Runs before an earlier record is replaced, outside the lock: whatever still uses it stops here.
  std::function<void()> releaseRecord;
};

using ModuleHooksFactory = std::unique_ptr<IModuleInitHooks> (*)();

class ModuleRuntime {
 public:
  static ModuleRuntime& instance();

  // Hooks, logging, reporter, GlobalObjects, throw-site capture and report slots, in that order.
  // Returns null, or the JavaScript error message when the hooks or the reporter could not be made.
  // Logging and reporter failures throw (the initializer's guard turns them into JavaScript errors).
  // Initializations and uninitializations from any thread (main thread, workers) run one at a time.
  const char* initialize(const ModuleStartOptions& options, ModuleHooksFactory makeHooks = MakeModuleInitHooks);
  // beforeShutdown, stopEngine, then GlobalObjects, the reporter and the hooks go (afterShutdown first).
  void uninitialize(const std::function<void()>& stopEngine);

  // Valid until the next initialize or uninitialize on the JavaScript thread.
  GlobalObjects* globals() const;
  ReporterSentry* reporter() const;

  // Run `fn` with the current GlobalObjects (or null) while nothing can tear it down.
  void withGlobals(const std::function<void(GlobalObjects*)>& fn) const;
  // The current GlobalObjects (or null), kept alive with its reporter for as long as the caller
  // holds it, also past an uninitialize or a later initialize.
  std::shared_ptr<GlobalObjects> sharedGlobals() const;

 private:
  ModuleRuntime() = default;

  // Held for a whole initialize or uninitialize; mutex_ only guards the owners, for readers.
  std::mutex setUp_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<IModuleInitHooks> hooks_;
  // Shared with every GlobalObjects made over it, so that a holder of one keeps the reporter too.
  std::shared_ptr<std::unique_ptr<ReporterSentry>> reporter_;
  std::shared_ptr<GlobalObjects> globals_;
};

}  // namespace norva_meetings
