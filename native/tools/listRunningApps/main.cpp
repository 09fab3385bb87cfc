// norva-listRunningApps: logs the running applications, then whether the Zoom client and its
// CptHost process are both running. Every line goes to the log (standard error); the status is
// always 0, so the caller reads the lines.
#include <AppKit/NSWorkspace.h>
#include <Foundation/NSLog.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "MeetingClientProbe.h"

int main() {
  try {
    const std::vector<NSRunningApplicationPtr> applications = NSWorkspace::sharedWorkspace().runningApplications();
    NSLog("Running apps: " + description(applications));
    std::vector<std::optional<std::string>> names;
    names.reserve(applications.size());
    for (const NSRunningApplicationPtr& application : applications) names.push_back(application->localizedName());
    for (const std::string& line : norva_list_apps::meetingClientLines(names)) NSLog(line);
  } catch (const std::exception& e) {
    NSLog(std::string("Listing the running apps failed: ") + e.what());
  }
  return 0;
}
