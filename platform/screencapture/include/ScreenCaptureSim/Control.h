// Test controls of the simulated screen. Nothing here changes the screen unless a test calls it.
// All functions may be called from any thread, but not from inside a completion handler or a
// stream output (they would wait for the queue they run on).
#pragma once

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>
#include <CoreGraphics/CGWindow.h>
#include <ScreenCaptureSim/Export.h>

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace screencapture_sim {

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
};

// What a source shows, rendered at whatever size a stream asks for.
struct FrameSpec {
  enum class Kind {
    Solid,     // `color` everywhere
    Gradient,  // `from` at the left (top) edge to `to` at the right (bottom) edge, linear per channel
    Cells,     // `columns` x `rows` grey cells, `cells` row by row; cell c spans x from c*W/columns
    File,      // raw BGRA bytes of `fileWidth` x `fileHeight` pixels, nearest pixel to the frame size
  };
  Kind kind = Kind::Gradient;
  Color color;
  Color from{0, 0, 0, 255};
  Color to{255, 255, 255, 255};
  bool vertical = false;
  int columns = 9;
  int rows = 8;
  std::vector<uint8_t> cells;
  std::string path;
  int fileWidth = 0;
  int fileHeight = 0;
};

struct DisplaySpec {
  CGDirectDisplayID id = 0;
  CGRect frame{};
  bool main = false;  // no display marked: the first one is main
  FrameSpec frames;
};

struct WindowSpec {
  CGWindowID id = 0;
  std::string title;
  bool hasApplication = true;
  std::string applicationName;
  std::string bundleIdentifier;
  int processID = 0;
  long layer = 0;
  CGRect frame{};
  bool onScreen = true;
  bool desktop = false;  // a desktop element, left out when desktop windows are excluded
  FrameSpec frames;
};

// What a stream's audio plays, at the stream's rate, the same in every channel.
struct AudioSignal {
  enum class Kind {
    Silence,
    Sine,  // amplitude * sin(2 pi frequency t), t from the stream's first frame
    File,  // raw 32-bit little-endian floats at `path`, one per frame as they stand, then silence (or again)
  };
  Kind kind = Kind::Silence;
  double frequency = 440;
  double amplitude = 0.5;
  std::string path;
  bool loop = false;
};

// What streams that capture audio deliver.
struct AudioSpec {
  AudioSignal signal;     // what other applications play
  AudioSignal ownSignal;  // what this process plays: added, unless the stream excludes the process's audio
  int bufferFrames = 290;
  bool clock = true;  // false: streams made from now on have no synchronization clock
  enum class Pacing {
    RealTime,     // a buffer as soon as its last frame is due
    FreeRunning,  // back to back, each once the outputs took the one before
  };
  Pacing pacing = Pacing::RealTime;
};

// How a call of the screen misbehaves, `count` times (-1: every time).
// calls: "getShareableContent", "addStreamOutput", "startCapture", "stopCapture", "frame", "audio".
struct FaultRule {
  enum class Mode {
    Error,       // the answer carries an error with `message` (and `code`)
    Nil,         // getShareableContent: no content and no error
    Silent,      // no answer at all; frames and audio buffers: none is delivered
    Hold,        // the answer (or frame) waits until releaseHeld()
    NoImage,     // frames: a sample without an image buffer
    Invalid,     // audio: a sample that is not valid
    NoFormat,    // audio: a sample without a format description
    NoData,      // audio: a sample whose PCM data cannot be copied
    ZeroFrames,  // audio: a sample of 0 frames and duration 0
    Int16,       // audio: the buffer's frames as signed 16-bit integers
  };
  std::string call;
  Mode mode = Mode::Error;
  std::string message = "simulated failure";
  long code = -3811;
  int count = 1;
};

struct Counters {
  int64_t streams = 0;         // SCStream objects alive
  int64_t runningStreams = 0;  // streams between a successful start and their stop
  int64_t pixelBuffers = 0;    // pixel buffers not yet released
  int64_t queues = 0;          // dispatch queues made by callers and not yet gone
  int64_t held = 0;            // answers and frames waiting for releaseHeld()
  int64_t permissionPrompts = 0;
};

enum class Screen { Empty, Default };

// Tears down the screen's settings (sources, faults, audio, permission granted, time scale 1) and builds
// the empty or the default screen (see README). Objects that callers hold stay valid; held answers
// are dropped unanswered.
SCSIM_API void reset(Screen screen = Screen::Empty);
// A JSON scenario (see README), or one action of its vocabulary (returns the result as JSON text).
SCSIM_API void loadScenarioFile(const std::string& path);
SCSIM_API void applyScenario(const std::string& json);
SCSIM_API std::string applyAction(const std::string& json);
// A frame description written as in a scenario's "frames" object.
SCSIM_API FrameSpec frameSpecFromJson(const std::string& json);

// Throws std::invalid_argument for an unreadable signal file or fewer than 1 frame per buffer.
SCSIM_API void setAudio(const AudioSpec& spec);
// Every running stream stops as if the system ended it: no further samples, then its delegate
// hears the error. Returns how many streams stopped.
SCSIM_API int stopStreamsWithError(long code, const std::string& message);

// An audio sample as streams deliver them (non-interleaved Float32, one list of frames per
// channel), for tests of code that reads samples.
struct AudioSampleSpec {
  std::vector<std::vector<float>> channels;
  bool withFormat = true;  // false: a sample without a format description
  int32_t sampleRate = 16000;
  CMTime presentationTime = CMTimeMake(0, 16000);
  CMTime duration = kCMTimeInvalid;  // invalid: frames / rate
};
SCSIM_API std::shared_ptr<opaqueCMSampleBuffer> makeAudioSample(const AudioSampleSpec& spec);

// False when the id is taken.
SCSIM_API bool addDisplay(const DisplaySpec& spec);
SCSIM_API bool addWindow(const WindowSpec& spec);
SCSIM_API bool removeDisplay(CGDirectDisplayID id);
SCSIM_API bool removeWindow(CGWindowID id);

SCSIM_API void setPermission(bool granted);
// Every fixed wait of the code under test (dispatch_time deltas) is multiplied by `scale`.
SCSIM_API void setTimeScale(double scale);

SCSIM_API void failCall(const FaultRule& rule);
SCSIM_API void clearFaults();
// Delivers every held answer and frame, in the order they were held; returns how many.
SCSIM_API int releaseHeld();

SCSIM_API Counters counters();
// Waits until no stream is alive, no pixel buffer or caller's queue is left and nothing is held or
// being delivered, or until the time-out (real milliseconds) passes. True when idle.
SCSIM_API bool waitUntilIdle(int timeoutMs);

// The frame a stream on a source with this description delivers at that size (BGRA, rows of
// `bytesPerRow` bytes). Throws std::invalid_argument for an unreadable file.
SCSIM_API std::vector<uint8_t> renderFrame(const FrameSpec& spec, int width, int height, size_t* bytesPerRow);

}  // namespace screencapture_sim
