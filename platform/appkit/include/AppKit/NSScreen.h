// Screens as AppKit shows them: here the displays of the simulated screen, one pixel per point.
#pragma once

#include <CoreGraphics/CGGeometry.h>

#include <memory>

class NSScreen {
 public:
  // The screen of the main display; null when no display is attached.
  static std::shared_ptr<const NSScreen> mainScreen();

  CGRect frame() const { return frame_; }
  CGFloat backingScaleFactor() const { return backingScaleFactor_; }

 private:
  NSScreen(CGRect frame, CGFloat backingScaleFactor) : frame_(frame), backingScaleFactor_(backingScaleFactor) {}
  CGRect frame_;
  CGFloat backingScaleFactor_;
};
