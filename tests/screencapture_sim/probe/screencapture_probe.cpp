// Test-only program: prints what the simulated screen shows this process (its sources, the main
// display, the permission) and captures one frame of the main display, as a program under a
// scenario file would see them.
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Keeps the size and first pixel of the first sample that carries an image. The stream calls it on
// the queue given to addStreamOutput while main reads the fields, so both sides take mu.
class FirstFrame : public SCStreamOutput {
 public:
  void didOutputSampleBuffer(SCStream&, CMSampleBufferRef sample, SCStreamOutputType) override {
    CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
    std::lock_guard lock(mu);
    // A nonzero width marks a frame already kept. Later samples, and samples without an image,
    // leave the fields and the semaphore alone, so arrived is signalled at most once.
    if (!image || width) return;
    width = CVPixelBufferGetWidth(image);
    height = CVPixelBufferGetHeight(image);
    CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
    // The buffer stores a colour's channels in reverse: colour 10,20,30 arrives as bytes 30,20,10.
    // Reading bytes 2, 1, 0 therefore prints the colour as 10,20,30.
    std::snprintf(firstPixel, sizeof firstPixel, "%d,%d,%d", p[2], p[1], p[0]);
    CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    dispatch_semaphore_signal(arrived);
  }
  std::mutex mu;
  size_t width = 0;
  size_t height = 0;
  char firstPixel[32] = "";
  dispatch_semaphore_t arrived = dispatch_semaphore_create(0);
};

// Gives a deadline that many seconds from now; NSEC_PER_SEC turns seconds into the nanoseconds
// that dispatch_time adds.
dispatch_time_t In(int seconds) { return dispatch_time(DISPATCH_TIME_NOW, seconds * NSEC_PER_SEC); }

}  // namespace

int main() {
  // Prints 1 when access is already granted and 0 otherwise; the preflight call only checks and
  // does not ask.
  std::printf("permission %d\n", CGPreflightScreenCaptureAccess() ? 1 : 0);
  SCShareableContentPtr content;
  std::string error;
  auto answered = dispatch_semaphore_create(0);
  SCShareableContent::getShareableContentExcludingDesktopWindows(true, false, [&](auto c, auto e) {
    content = c;
    if (e) error = e->localizedDescription;
    dispatch_semaphore_signal(answered);
  });
  // A nonzero result means five seconds passed without the handler signalling.
  if (dispatch_semaphore_wait(answered, In(5)) != 0) {
    std::printf("content timed out\n");
    return 1;
  }
  // Content can be null with no error (a nil answer), and then the printed error text is empty.
  if (!content) {
    std::printf("content error %s\n", error.c_str());
    return 1;
  }
  for (const auto& w : content->windows)
    std::printf("window %u %s %gx%g\n", w->windowID, w->title.c_str(), w->frame.size.width, w->frame.size.height);
  for (const auto& d : content->displays)
    std::printf("display %u %gx%g%s\n", d->displayID, d->frame.size.width, d->frame.size.height,
                CGDisplayIsMain(d->displayID) ? " main" : "");

  // Only the main display is captured; the other displays were listed above and are skipped here.
  for (const auto& d : content->displays) {
    if (!CGDisplayIsMain(d->displayID)) continue;
    auto output = std::make_shared<FirstFrame>();
    // The filter covers the whole display with no windows excluded, and the configuration is left
    // at its defaults.
    auto stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(d, {}), SCStreamConfiguration());
    stream->addStreamOutput(output, SCStreamOutputTypeScreen, dispatch_queue_create("probe", nullptr), nullptr);
    auto started = dispatch_semaphore_create(0);
    stream->startCaptureWithCompletionHandler([&](NSErrorPtr e) {
      if (e) std::printf("start error %s\n", e->localizedDescription.c_str());
      dispatch_semaphore_signal(started);
    });
    // The start's own answer is only awaited. Whether a frame arrives within the next five seconds
    // decides between the frame line and "no frame".
    dispatch_semaphore_wait(started, In(5));
    if (dispatch_semaphore_wait(output->arrived, In(5)) == 0) {
      // The sample handler wrote these fields on the probe queue, so they are read under the same
      // lock.
      std::lock_guard lock(output->mu);
      std::printf("frame %zux%zu %s\n", output->width, output->height, output->firstPixel);
    } else {
      std::printf("no frame\n");
    }
  }
  // A missing frame still exits with 0; only content failures return 1.
  return 0;
}
