// The process-wide objects of a macOS component, handed by reference to pipelines, sources, sinks
// and monitors. It owns nothing.
#pragma once

#include <cstdint>
#include <string>

namespace norva_meetings {

class ReporterSentry;

struct GlobalObjects {
  ReporterSentry* reporter;  // never null once built; may be disabled or not set up (then it only logs)
  int32_t environment;       // 0 production, 1 development, 2 not set
  std::wstring workPath;     // byte-widened folder path; the capture addon keeps its data path here
};

}  // namespace norva_meetings
