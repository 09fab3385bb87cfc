// What the owner of a system-audio recording hears from its source, and how it cuts the source's
// set-up short. Each source has its own: several recordings at once each hear their own source.
// Builds without the process-tap source take these too and never call them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace norva_meetings {

struct SystemAudioSourceHooks {
  // A new default output device: its UID (empty when it cannot be read) and true, once per change.
  // Runs on the HAL's notification thread; must be quick.
  std::function<void(const std::string& uid, bool isDefault)> defaultOutputChanged;
  // The liveness watchdog gave up after this many rebuilds without a buffer; the source records
  // on without it. Runs on the watchdog thread.
  std::function<void(int32_t rebuilds)> watchdogGaveUp;
  // Asked only while config() sets the tap up, between its attempts and while it waits for the
  // next one: true abandons the set-up (config throws SystemAudioSetupAbandoned).
  std::function<bool()> setupAbandoned;
  // The default output a started source follows: its UID (empty when it cannot be read), once,
  // when start has put the default-output listener in place and the default is still the output
  // the tap was set up for. A change in between was heard by no listener: the source tells it
  // through defaultOutputChanged instead and rebuilds. Runs on the thread that starts the source.
  std::function<void(const std::string& uid)> defaultOutputFollowed;
};

}  // namespace norva_meetings
