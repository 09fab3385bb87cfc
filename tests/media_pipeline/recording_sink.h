// A sink that records what reaches it (timestamps, sizes, bytes) and can be told to throw.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "media_pipeline/media_filter.h"

namespace test_support {

class RecordingSink : public norva_meetings::IMediaSink {
 public:
  struct Received {
    int64_t timestamp;
    uint64_t size;
  };
  void start() override {}
  void stop() override {}
  void push(int, const std::shared_ptr<norva_meetings::MediaPacketSample>& packet) override {
    if (throwNext > 0) {
      --throwNext;
      throw std::runtime_error("sink refused the packet");
    }
    received.push_back({packet->timestamp, packet->size});
    if (keepBytes) bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
    totalBytes += packet->size;
  }

  std::vector<Received> received;
  std::vector<uint8_t> bytes;
  uint64_t totalBytes = 0;
  bool keepBytes = true;
  int throwNext = 0;
};

}  // namespace test_support
