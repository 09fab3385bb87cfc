/*
 * Holds the addon-wide reporter behind a mutex and gives the reporter class empty bodies, so setup
 * and every capture do nothing. moduleReporter hands out a copy of the shared pointer. A caller
 * therefore keeps its reporter alive even while another initializer swaps in a new one.
 */
#include "NorvaReporterSentry.h"

#include <mutex>
#include <utility>

namespace norva_meetings {

std::shared_ptr<NorvaReporterSentry> g_reporter;

namespace {
std::mutex g_reporterLock;
}

std::shared_ptr<NorvaReporterSentry> moduleReporter() {
  std::lock_guard<std::mutex> lock(g_reporterLock);
  return g_reporter;
}

void setModuleReporter(std::shared_ptr<NorvaReporterSentry> reporter) {
  {
    std::lock_guard<std::mutex> lock(g_reporterLock);
    // The swap leaves the previous reporter in the by-value parameter. Its release runs when the
    // function returns, after the lock has been dropped.
    std::swap(g_reporter, reporter);
  }
  // The previous reporter goes outside the lock.
}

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
