#include "RecorderSignals.h"

#include <csignal>
#include <utility>

namespace norva_tools {

RecorderSignals::RecorderSignals() : watcher_{SIGINT, SIGTERM} { std::signal(SIGPIPE, SIG_IGN); }

void RecorderSignals::start(std::function<void(int signal)> handler) { watcher_.start(std::move(handler)); }

}  // namespace norva_tools
