#include "cpu_backend.h"

#include <dlfcn.h>

#include <string_view>

#include "ggml-backend.h"

namespace norva_whisper {

namespace {

// The variant's name from its file's path; the whole file name if it is not named as ggml names variants.
std::string variantName(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  constexpr std::string_view kPrefix = "libggml-cpu-", kSuffix = ".so";
  if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
    name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  }
  return std::string(name);
}

}  // namespace

std::string describeCpuBackend() {
  ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
  if (cpu == nullptr) return "none";
  auto features = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(cpu, "ggml_backend_get_features"));
  if (features == nullptr) return "unknown";
  // The function lives in the variant's file.
  Dl_info where{};
  std::string description = dladdr(reinterpret_cast<void*>(features), &where) != 0 && where.dli_fname != nullptr
                                ? variantName(where.dli_fname)
                                : "unknown";
  description += " (";
  bool first = true;
  for (const ggml_backend_feature* f = features(cpu); f != nullptr && f->name != nullptr; ++f) {
    if (!first) description += ' ';
    description += f->name;
    first = false;
  }
  description += ')';
  return description;
}

void loadCpuBackend() {
  // The library's registry loads the variant when it is first used.
  ggml_backend_reg_count();
}

bool cpuBackendLoaded() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr; }

}  // namespace norva_whisper
