// The platform half of the instance folders: process ids, liveness and folder names.
#pragma once

#include "SentryInstanceManagerBase.h"

namespace norva_meetings {

class SentryInstanceManagerMac : public SentryInstanceManagerBase {
 public:
  SentryInstanceManagerMac() = default;

  uint32_t getCurrentPid() const override;
  // kill(pid, 0) succeeds, or fails only because the process belongs to someone else.
  bool isProcessRunning(uint32_t pid) const override;
  // 32 lower-case hexadecimal digits, widened byte by byte.
  std::wstring generateUuid() const override;
};

}  // namespace norva_meetings
