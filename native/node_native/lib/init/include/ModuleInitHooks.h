// Platform hooks around each macOS component's initializer and uninitializer.
#pragma once

#include <memory>

#include "ReporterSentry.h"

namespace norva_meetings {

class IModuleInitHooks {
 public:
  virtual ~IModuleInitHooks() = default;
  virtual void beforeInit() = 0;
  virtual std::unique_ptr<ReporterSentry> createReporter() = 0;
  virtual void afterReporterSetup(std::unique_ptr<ReporterSentry>& reporter) = 0;
  virtual void beforeShutdown(std::unique_ptr<ReporterSentry>& reporter) = 0;
  virtual void afterShutdown() = 0;
};

class CModuleInitHooksMac : public IModuleInitHooks {
 public:
  void beforeInit() override;
  // A reporter that is neither set up nor disabled.
  std::unique_ptr<ReporterSentry> createReporter() override;
  void afterReporterSetup(std::unique_ptr<ReporterSentry>& reporter) override;
  void beforeShutdown(std::unique_ptr<ReporterSentry>& reporter) override;
  void afterShutdown() override;
};

std::unique_ptr<IModuleInitHooks> MakeModuleInitHooks();

}  // namespace norva_meetings
