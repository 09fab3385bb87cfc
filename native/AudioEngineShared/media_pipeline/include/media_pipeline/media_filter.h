// The interfaces every pipeline element implements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media_pipeline/media_types.h"

namespace norva_meetings {

class IMediaFilter;
using FilterFinishStatusCallback = std::function<void(IMediaFilter*, const MediaFilterError&)>;

class IMediaFilter {
 public:
  virtual ~IMediaFilter() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Elements that never report a status keep this default.
  virtual void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {}
};

// An element that receives packets.
class IMediaSink : public virtual IMediaFilter {
 public:
  ~IMediaSink() override = default;
  // streamId tells which of several producers sent the packet (0 when there is one).
  virtual void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) = 0;
  // anchor in 100-ns units; a sink that can start a new output file at a break overrides it.
  virtual void notifyDiscontinuity(uint64_t anchor) {}
};

// A sink that writes one WAV file.
class IWavFileSink : public IMediaSink {
 public:
  ~IWavFileSink() override = default;
  virtual void config(const MediaTypeDescription& description, bool flag, const std::wstring& text) = 0;
};

// Keeps the finish callback for the elements that derive from it. The callback runs under a lock,
// so once it has been replaced (the pipeline detaches it after stop) no call is still running.
class BaseMediaFilter : public virtual IMediaFilter {
 public:
  ~BaseMediaFilter() override = default;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;
  void invokeFinishCallback(const MediaFilterError& error);

 protected:
  FilterFinishStatusCallback finishCallback;

 private:
  std::mutex finishCallbackMutex;
};

class LoggingHelper {
 public:
  static void logMediaTypeDescription(const MediaTypeDescription& description);
};

}  // namespace norva_meetings
