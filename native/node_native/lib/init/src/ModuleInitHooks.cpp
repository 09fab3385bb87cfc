/*
 * Supplies the Mac start-up and shutdown hooks: every hook step does nothing, createReporter hands
 * back a fresh default ReporterSentry, and MakeModuleInitHooks returns the hooks as the interface.
 */
#include "ModuleInitHooks.h"

namespace norva_meetings {

void CModuleInitHooksMac::beforeInit() {}

std::unique_ptr<ReporterSentry> CModuleInitHooksMac::createReporter() { return std::make_unique<ReporterSentry>(); }

void CModuleInitHooksMac::afterReporterSetup(std::unique_ptr<ReporterSentry>&) {}

void CModuleInitHooksMac::beforeShutdown(std::unique_ptr<ReporterSentry>&) {}

void CModuleInitHooksMac::afterShutdown() {}

std::unique_ptr<IModuleInitHooks> MakeModuleInitHooks() { return std::make_unique<CModuleInitHooksMac>(); }

}  // namespace norva_meetings
