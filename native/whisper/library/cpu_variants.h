#pragma once
// The speech library's CPU kernels are built in several variants (ggml's loadable CPU back ends), one per
// instruction set, and the library loads the best one that this machine runs. Which variants it runs is
// decided here, before any of them is loaded: a variant whose instructions the CPU lacks, or whose
// registers the operating system does not keep, ends the process once its code runs, and ggml's own
// check reads the CPU's feature bits without asking about the operating system.

#include <functional>
#include <string>
#include <vector>

namespace norva_whisper {

enum class CpuFeature { Sse42, Avx, F16c, Fma, Avx2, Bmi2, AvxVnni, Avx512, Avx512Vbmi, Avx512Vnni, Avx512Bf16 };

// Whether this machine runs the instructions: the CPU has them and the operating system keeps their
// registers (libgcc's detection).
bool thisCpuHas(CpuFeature feature);

// ggml's names of the variants that a CPU with `has` runs, best first (ggml's own order of preference).
// The variant with Intel AMX kernels is never among them: it is not built.
std::vector<std::string> runnableCpuVariants(const std::function<bool(CpuFeature)>& has);

// The file of a variant: libggml-cpu-<name>.so.
std::string cpuVariantFileName(const std::string& name);

}  // namespace norva_whisper

// ggml's back-end registry calls this once, when it is first used, and loads the first of the paths that
// loads: the runnable variants, best first, found beside the library that holds this code (never in the
// working directory or a search path). A variant whose file is damaged is left out, with a line in
// `passedOver` that names it and says why.
std::vector<std::string> ggml_cpu_variant_candidates(std::vector<std::string>& passedOver);
