/*
 * Builds the main screen from the main display's bounds, always with a backing scale of 1.0.
 */
#include <AppKit/NSScreen.h>
#include <CoreGraphics/CGDirectDisplay.h>

std::shared_ptr<const NSScreen> NSScreen::mainScreen() {
  const CGDirectDisplayID display = CGMainDisplayID();
  if (display == 0) return nullptr;
  return std::shared_ptr<const NSScreen>(new NSScreen(CGDisplayBounds(display), 1.0));
}
