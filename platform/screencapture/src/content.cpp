// Shareable content (a snapshot of the screen's sources) and content filters.
#include <algorithm>
#include <map>

#include "internal.h"

using screencapture_sim::FaultRule;
using screencapture_sim::detail::Sim;

namespace {

// The caller holds sim.mu. Windows are filtered, while displays are always all listed. Windows
// sharing a bundle identifier and name share one SCRunningApplication, taking the process ID of
// the first such window and listed in order of first appearance.
SCShareableContentPtr snapshot(const Sim& sim, bool excludeDesktopWindows, bool onScreenWindowsOnly) {
  auto content = std::make_shared<SCShareableContent>();
  std::map<std::string, SCRunningApplicationPtr> applications;
  for (const screencapture_sim::WindowSpec& spec : sim.windows) {
    if ((excludeDesktopWindows && spec.desktop) || (onScreenWindowsOnly && !spec.onScreen)) continue;
    auto window = std::make_shared<SCWindow>();
    window->windowID = spec.id;
    window->frame = spec.frame;
    window->title = spec.title;
    window->windowLayer = spec.layer;
    window->onScreen = spec.onScreen;
    if (spec.hasApplication) {
      // The separator keeps pairs apart, e.g. "ab" with "c" from "a" with "bc".
      SCRunningApplicationPtr& app = applications[spec.bundleIdentifier + '\n' + spec.applicationName];
      if (!app) {
        app = std::make_shared<SCRunningApplication>(
            SCRunningApplication{spec.bundleIdentifier, spec.applicationName, static_cast<pid_t>(spec.processID)});
        content->applications.push_back(app);
      }
      window->owningApplication = app;
    }
    content->windows.push_back(window);
  }
  for (const screencapture_sim::DisplaySpec& spec : sim.displays) {
    auto display = std::make_shared<SCDisplay>();
    display->displayID = spec.id;
    display->frame = spec.frame;
    // Width and height are the frame's size truncated to whole points.
    display->width = static_cast<long>(spec.frame.size.width);
    display->height = static_cast<long>(spec.frame.size.height);
    content->displays.push_back(display);
  }
  return content;
}

}  // namespace

void SCShareableContent::getShareableContentExcludingDesktopWindows(bool excludeDesktopWindows,
                                                                    bool onScreenWindowsOnly,
                                                                    CompletionHandler completionHandler) {
  Sim& sim = Sim::get();
  // The fault is taken first. Silent drops the handler; Error answers with the error alone and
  // skips the permission check; Nil answers with neither content nor error.
  const std::optional<FaultRule> fault = sim.takeFault("getShareableContent");
  if (fault && fault->mode == FaultRule::Mode::Silent) return;  // the handler goes unanswered

  SCShareableContentPtr content;
  NSErrorPtr error;
  if (fault && fault->mode == FaultRule::Mode::Error) {
    error = screencapture_sim::detail::makeError(fault->code, fault->message);
  } else if (!fault || fault->mode != FaultRule::Mode::Nil) {
    std::lock_guard lock(sim.mu);
    if (sim.permission)
      content = snapshot(sim, excludeDesktopWindows, onScreenWindowsOnly);
    else
      error = screencapture_sim::detail::declinedError();
  }
  // The answer carries copies of the content and error pointers, so it can wait unanswered.
  auto answer = [handler = std::move(completionHandler), content, error] { handler(content, error); };
  // A held answer is delivered only when releaseHeld runs it.
  if (fault && fault->mode == FaultRule::Mode::Hold)
    sim.hold([&sim, answer] { sim.deliver(answer); });
  else
    sim.deliver(std::move(answer));
}

// A null display gives no filter.
std::shared_ptr<SCContentFilter> SCContentFilter::initWithDisplay(SCDisplayPtr display,
                                                                  std::vector<SCWindowPtr> excludingWindows) {
  if (!display) return nullptr;
  auto filter = std::shared_ptr<SCContentFilter>(new SCContentFilter);
  filter->display_ = std::move(display);
  filter->excluded_ = std::move(excludingWindows);
  return filter;
}

// A null window gives no filter.
std::shared_ptr<SCContentFilter> SCContentFilter::initWithDesktopIndependentWindow(SCWindowPtr window) {
  if (!window) return nullptr;
  auto filter = std::shared_ptr<SCContentFilter>(new SCContentFilter);
  filter->window_ = std::move(window);
  return filter;
}

// Uses the display's frame when there is one, otherwise the window's, so one of them must be set.
// A display at (1920, 0) sized 1280x800 gives (0, 0, 1280, 800).
CGRect SCContentFilter::contentRect() const {
  const CGRect frame = display_ ? display_->frame : window_->frame;
  return CGRectMake(0, 0, frame.size.width, frame.size.height);
}

// Includes desktop and off-screen windows.
void SCShareableContent::getShareableContentWithCompletionHandler(CompletionHandler completionHandler) {
  getShareableContentExcludingDesktopWindows(false, false, std::move(completionHandler));
}
