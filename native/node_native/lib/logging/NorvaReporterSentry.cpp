#include "NorvaReporterSentry.h"

namespace norva_meetings {

std::shared_ptr<NorvaReporterSentry> g_reporter;

NorvaReporterSentry::~NorvaReporterSentry() = default;

void NorvaReporterSentry::setup(const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&) {}

void NorvaReporterSentry::captureException(const std::exception&) {}

void NorvaReporterSentry::captureException(const std::string&) {}

void NorvaReporterSentry::captureExceptionWithContext(const std::string&, const std::map<std::string, std::string>&,
                                                      ReporterLevel) {}

bool NorvaReporterSentry::isSetup() const { return setupDone_; }

void NorvaReporterSentry::setDisabled() { disabled_ = true; }

void NorvaReporterSentry::errorSetup(std::string&) {}

}  // namespace norva_meetings
