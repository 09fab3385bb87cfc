// The registry of the capture addon: the configuration handed over at initialization and every
// live capture operation under its identifier, so that stopOperation and cancelOperation find again
// what a create function returned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CaptureConfig.h"
#include "CaptureOperation.h"

namespace norva_capture {

class CaptureCore {
 public:
  CaptureCore();
  // Uninitialize, then whatever is still registered goes with the members.
  ~CaptureCore();
  CaptureCore(const CaptureCore&) = delete;
  CaptureCore& operator=(const CaptureCore&) = delete;

  // Keeps the first configuration until Uninitialize; always true.
  bool Initialize(const GlobalConfig& config);
  bool IsInitialized() const;
  // Empties the registry, releasing each operation outside the lock: one that this held last is
  // destroyed here (its worker cancelled and joined) before the next is released.
  void Uninitialize();

  // False for an empty pointer or an identifier already registered (the first one stays).
  bool RegisterOperation(std::shared_ptr<BaseCaptureOperation> operation);
  std::shared_ptr<BaseCaptureOperation> GetOperation(const std::string& operationId);
  // The registry's reference goes under the lock: a caller that wants the operation destroyed
  // outside it keeps a copy until after the call.
  bool UnregisterOperation(const std::string& operationId);
  std::vector<std::string> GetActiveOperationIds();
  size_t GetActiveOperationCount();

 private:
  using Operations = std::unordered_map<std::string, std::shared_ptr<BaseCaptureOperation>>;

  std::atomic<bool> initialized{false};
  GlobalConfig config;
  std::mutex mutex;
  Operations operations;
};

}  // namespace norva_capture
