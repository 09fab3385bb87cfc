/*
 * Sends the error reports left in stale Sentry folders under the data path, unless Sentry is
 * turned off. The engine's own reporter is disabled first. The instance manager then walks the
 * folders and calls sendPending with each one. For each folder, a fresh reporter is set up on that
 * folder and kept alive for a fixed time. Any failure is logged inside that call, so it never
 * reaches the manager's walk.
 */
#include "engine/sentry_cleanup_processor.h"

#include <easylogging++.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ReporterSentry.h"
#include "SentryInstanceManagerBase.h"
#include "string_utils.h"

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

// How long each folder's reporter is kept alive before it is destroyed.
constexpr auto kSendTime = std::chrono::seconds(2);

}  // namespace

SentryCleanupProcessor::SentryCleanupProcessor(CommandLineParser& parser, GlobalObjects& globals)
    : parser(parser), globals(globals) {}

void SentryCleanupProcessor::run() {
  if (parser.isSentryDisabled()) {
    LOG(INFO) << "Sentry cleanup skipped \u2014 --no-sentry set";
    return;
  }
  const std::wstring dataPath = parser.getDataPath();
  // A missing data path throws before the engine's reporter is disabled, so reporting stays as it
  // was.
  if (dataPath.empty()) throw std::runtime_error("SentryCleanupProcessor: --data-path is required.");
  // The SDK is one per process: while the engine's own reporter runs, a stale folder's start would
  // take its place and the engine's later events would land in that folder.
  if (globals.reporter != nullptr) globals.reporter->setDisabled();
  std::unique_ptr<SentryInstanceManagerBase> manager = SentryInstanceManagerBase::create();
  manager->setFilesPath(dataPath);
  LOG(INFO) << "Performing Sentry cleanup in path: " << wstringToString(dataPath);
  manager->cleanup([this](const fs::path& folder) { sendPending(folder); });
  LOG(INFO) << "Sentry cleanup completed.";
}

void SentryCleanupProcessor::sendPending(const fs::path& folder) {
  try {
    ReporterSentry reporter;
    // The reporter is given the folder's parent as its base and the folder itself as its database.
    fs::path parent = folder.parent_path();
    fs::path database = folder;
    reporter.setupFromSentryPath(parent, database, parser.getUserEmail(), std::string(), std::string());
    std::this_thread::sleep_for(kSendTime);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in Sentry cleanup: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown error during Sentry cleanup";
  }
}

}  // namespace norva_meetings
