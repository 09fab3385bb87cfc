/*
 * Decides which of the CPU back-end variants this machine can run and lists their files, best
 * first, from the directory of the library that holds this code. A fixed table gives each
 * variant's required features. thisCpuHas tests each feature, and runnableCpuVariants keeps a
 * variant only when it has every feature it needs. ggml_cpu_variant_candidates then keeps the
 * files that exist and pass the shared-object check.
 */
#include "cpu_variants.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "shared_object_file.h"

namespace norva_whisper {

namespace {

using F = CpuFeature;

// A ggml variant name and every feature its kernels need.
struct Variant {
  const char* name;
  std::vector<CpuFeature> needs;
};

// Copies the base set and appends to the copy, so the shared haswell list is never changed.
std::vector<CpuFeature> with(std::vector<CpuFeature> base, std::initializer_list<CpuFeature> more) {
  base.insert(base.end(), more);
  return base;
}

// The x86 variants that ggml builds (ggml/src/CMakeLists.txt), ordered by the score ggml gives them.
const std::vector<Variant>& variants() {
  // Built once on first call. The order matters, because the candidates keep it and the first path
  // that loads is used.
  static const std::vector<Variant> table = [] {
    const std::vector<F> haswell = {F::Sse42, F::Avx, F::F16c, F::Fma, F::Avx2, F::Bmi2};
    return std::vector<Variant>{
        {"zen4", with(haswell, {F::Avx512, F::Avx512Vbmi, F::Avx512Vnni, F::Avx512Bf16})},
        {"cooperlake", with(haswell, {F::Avx512, F::Avx512Vnni, F::Avx512Bf16})},
        {"icelake", with(haswell, {F::Avx512, F::Avx512Vbmi, F::Avx512Vnni})},
        {"cascadelake", with(haswell, {F::Avx512, F::Avx512Vnni})},
        {"cannonlake", with(haswell, {F::Avx512, F::Avx512Vbmi})},
        {"skylakex", with(haswell, {F::Avx512})},
        {"alderlake", with(haswell, {F::AvxVnni})},
        {"haswell", haswell},
        {"piledriver", {F::Sse42, F::Avx, F::F16c, F::Fma}},
        {"ivybridge", {F::Sse42, F::Avx, F::F16c}},
        {"sandybridge", {F::Sse42, F::Avx}},
        {"sse42", {F::Sse42}},
        {"x64", {}},
    };
  }();
  return table;
}

}  // namespace

bool thisCpuHas(CpuFeature feature) {
  // __builtin_cpu_supports reads data that __builtin_cpu_init fills; calling it here makes that
  // hold even when this runs early in startup.
  __builtin_cpu_init();
  switch (feature) {
    case F::Sse42:
      return __builtin_cpu_supports("sse4.2");
    case F::Avx:
      return __builtin_cpu_supports("avx");
    case F::F16c:
      return __builtin_cpu_supports("f16c");
    case F::Fma:
      return __builtin_cpu_supports("fma");
    case F::Avx2:
      return __builtin_cpu_supports("avx2");
    case F::Bmi2:
      return __builtin_cpu_supports("bmi2");
    case F::AvxVnni:
      return __builtin_cpu_supports("avxvnni");
    case F::Avx512:
      // ggml's AVX-512 builds use all five of these.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
    case F::Avx512Vbmi:
      return __builtin_cpu_supports("avx512vbmi");
    case F::Avx512Vnni:
      return __builtin_cpu_supports("avx512vnni");
    case F::Avx512Bf16:
      return __builtin_cpu_supports("avx512bf16");
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

std::vector<std::string> runnableCpuVariants(const std::function<bool(CpuFeature)>& has) {
  std::vector<std::string> names;
  for (const Variant& variant : variants()) {
    bool runs = true;
    // The && stops calling `has` after the first missing feature. A variant with no needs, x64,
    // always runs, so the list ends with it. A CPU with the haswell set but no AVX-512 or AVX-VNNI
    // gives haswell, piledriver, ivybridge, sandybridge, sse42, x64.
    for (CpuFeature feature : variant.needs) runs = runs && has(feature);
    if (runs) names.emplace_back(variant.name);
  }
  return names;
}

// "haswell" gives "libggml-cpu-haswell.so".
std::string cpuVariantFileName(const std::string& name) { return "libggml-cpu-" + name + ".so"; }

}  // namespace norva_whisper

std::vector<std::string> ggml_cpu_variant_candidates(std::vector<std::string>& passedOver) {
  namespace fs = std::filesystem;
  Dl_info self{};
  // Asking the loader where this function lives finds the file of the library that contains this
  // code. When that fails, there are no candidates.
  if (dladdr(reinterpret_cast<void*>(&ggml_cpu_variant_candidates), &self) == 0 || self.dli_fname == nullptr) {
    return {};
  }
  const fs::path library(self.dli_fname);
  // A relative name would resolve against the working directory, so it yields no candidates.
  if (!library.is_absolute()) return {};
  std::vector<std::string> paths;
  for (const std::string& name : norva_whisper::runnableCpuVariants(norva_whisper::thisCpuHas)) {
    const fs::path file = library.parent_path() / norva_whisper::cpuVariantFileName(name);
    std::error_code error;
    // The error_code overload keeps fs::exists from throwing. An absent variant is skipped without
    // a note.
    if (!fs::exists(file, error)) continue;
    // A file cut short would end the process inside the loader.
    if (const std::string problem = norva_whisper::sharedObjectProblem(file.string()); !problem.empty()) {
      passedOver.push_back(file.string() + ": " + problem);
      continue;
    }
    paths.push_back(file.string());
  }
  return paths;
}
