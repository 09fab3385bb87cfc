/*
 * Keeps the addon's configuration and a map from operation identifier to shared operation behind
 * one mutex. The initialized flag is atomic, so IsInitialized needs no lock. Uninitialize swaps
 * the whole map out under the lock and destroys the operations afterwards, so a lookup during a
 * slow teardown finds an empty registry instead of blocking.
 */
#include "CaptureCore.h"

namespace norva_capture {

CaptureCore::CaptureCore() { operations.max_load_factor(1.0f); }

CaptureCore::~CaptureCore() { Uninitialize(); }

bool CaptureCore::Initialize(const GlobalConfig& newConfig) {
  if (initialized.load(std::memory_order_acquire)) return true;
  config = newConfig;
  initialized.store(true, std::memory_order_release);
  return true;
}

bool CaptureCore::IsInitialized() const { return initialized.load(std::memory_order_acquire); }

void CaptureCore::Uninitialize() {
  // Nothing happens when not initialized, even if operations were registered before Initialize.
  if (!initialized.load(std::memory_order_acquire)) return;
  Operations released;
  {
    std::lock_guard lock(mutex);
    released.swap(operations);
  }
  // One after another, outside the lock: a worker being joined may not wait for the registry.
  while (!released.empty()) released.erase(released.begin());
  initialized.store(false, std::memory_order_release);
}

bool CaptureCore::RegisterOperation(std::shared_ptr<BaseCaptureOperation> operation) {
  if (!operation) return false;
  // A copy: a refused operation's last reference must not go while the lock is held.
  std::lock_guard lock(mutex);
  // try_emplace leaves an existing entry untouched, so a duplicate identifier gives false and the
  // caller still holds the refused operation.
  return operations.try_emplace(operation->GetId(), operation).second;
}

std::shared_ptr<BaseCaptureOperation> CaptureCore::GetOperation(const std::string& operationId) {
  std::lock_guard lock(mutex);
  const auto found = operations.find(operationId);
  return found == operations.end() ? nullptr : found->second;
}

bool CaptureCore::UnregisterOperation(const std::string& operationId) {
  std::lock_guard lock(mutex);
  return operations.erase(operationId) > 0;
}

std::vector<std::string> CaptureCore::GetActiveOperationIds() {
  std::lock_guard lock(mutex);
  std::vector<std::string> ids;
  ids.reserve(operations.size());
  for (const auto& entry : operations) ids.push_back(entry.first);
  return ids;
}

size_t CaptureCore::GetActiveOperationCount() {
  std::lock_guard lock(mutex);
  return operations.size();
}

}  // namespace norva_capture
