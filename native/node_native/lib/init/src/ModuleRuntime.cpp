#include "ModuleRuntime.h"

#include "NMLogger.h"
#include "boundary_guard.h"
#include "easylogging++.h"
#include "exception_stack.h"

namespace norva_meetings {

namespace {

void ReportBoundary(const norva_napi::BoundaryReport& report) {
  ModuleRuntime::instance().withGlobals([&](GlobalObjects* globals) {
    if (globals == nullptr || globals->reporter == nullptr) return;
    globals->reporter->captureBoundaryException(report.type, report.boundary, report.what, report.detail, report.frames,
                                                report.frameCount, report.stackOrigin);
  });
}

void FlushReports() {
  ModuleRuntime::instance().withGlobals([](GlobalObjects* globals) {
    if (globals != nullptr && globals->reporter != nullptr) globals->reporter->flushEvents(2000);
  });
}

}  // namespace

ModuleRuntime& ModuleRuntime::instance() {
  static ModuleRuntime* runtime = new ModuleRuntime;  // outlives threads still reporting at exit
  return *runtime;
}

const char* ModuleRuntime::initialize(const ModuleStartOptions& options, ModuleHooksFactory makeHooks) {
  // Another thread's start-up would replace the hooks and the reporter this one is still using.
  std::lock_guard<std::mutex> setUp(setUp_);
  std::unique_ptr<IModuleInitHooks> hooks = makeHooks();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hooks_ = std::move(hooks);
    if (!hooks_) return "Failed to create platform init hooks";
  }
  hooks_->beforeInit();
  NMLogger::setupLogging(options.filesPath, options.logToStdout, options.logTag);
  if (options.afterLogging) options.afterLogging();

  std::unique_ptr<ReporterSentry> reporter = hooks_->createReporter();
  if (options.releaseRecord && globals()) options.releaseRecord();
  {
    // The old record points at the old reporter: both go together, so a failed start-up never
    // leaves GlobalObjects with a destroyed reporter.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    globals_.reset();
    reporter_.reset();
    if (!reporter) return options.reporterFailure;
    reporter_ = std::make_shared<std::unique_ptr<ReporterSentry>>(std::move(reporter));
  }
  ReporterSentry& made = **reporter_;
  if (options.disableSentry) {
    made.setDisabled();
    LOG(INFO) << "Sentry disabled via disableSentry=true";
  } else {
    std::wstring filesPath = options.filesPath;
    made.setup(filesPath, options.userEmail, options.moduleDir, options.appVersion);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The reporter goes with the last holder of the record, not before it.
    // Complete before it is published: readers on other threads take it as it is.
    std::wstring workPath = options.recordWorkPath ? options.filesPath : std::wstring();
    globals_ = std::shared_ptr<GlobalObjects>(new GlobalObjects{&made, 2, std::move(workPath)},
                                              [keep = reporter_](GlobalObjects* globals) { delete globals; });
  }
  norva_napi::exception_stack::Install();
  norva_napi::exceptionReporterSlot() = ReportBoundary;
  norva_napi::reportFlusherSlot() = FlushReports;
  hooks_->afterReporterSetup(*reporter_);
  return nullptr;
}

void ModuleRuntime::uninitialize(const std::function<void()>& stopEngine) {
  std::lock_guard<std::mutex> setUp(setUp_);
  if (hooks_ && reporter_) hooks_->beforeShutdown(*reporter_);
  // Outside the lock: the engine's threads may still be reporting while they stop.
  if (stopEngine) stopEngine();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    globals_.reset();
    reporter_.reset();
  }
  if (hooks_) {
    hooks_->afterShutdown();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hooks_.reset();
  }
}

GlobalObjects* ModuleRuntime::globals() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return globals_.get();
}

ReporterSentry* ModuleRuntime::reporter() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reporter_ ? reporter_->get() : nullptr;
}

void ModuleRuntime::withGlobals(const std::function<void(GlobalObjects*)>& fn) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fn(globals_.get());
}

std::shared_ptr<GlobalObjects> ModuleRuntime::sharedGlobals() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return globals_;
}

}  // namespace norva_meetings
