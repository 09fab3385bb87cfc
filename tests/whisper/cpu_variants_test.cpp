// The choice of the speech library's CPU variant: the best one a CPU runs, never one it cannot run, and
// the one that the library's registry loads in this process.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_backend.h"
#include "cpu_variants.h"

using norva_whisper::CpuFeature;
using norva_whisper::runnableCpuVariants;

namespace {

using F = CpuFeature;
const std::set<F> kHaswell = {F::Sse42, F::Avx, F::F16c, F::Fma, F::Avx2, F::Bmi2};

std::set<F> with(std::set<F> base, std::initializer_list<F> more) {
  base.insert(more);
  return base;
}

TEST(CpuVariants, TheBestVariantEachKindOfCpuRuns) {
  const struct {
    const char* cpu;
    std::set<F> features;
    const char* best;
  } cases[] = {
      {"x86-64 without SSE4.2", {}, "x64"},
      {"Nehalem", {F::Sse42}, "sse42"},
      {"Sandy Bridge", {F::Sse42, F::Avx}, "sandybridge"},
      {"Haswell", kHaswell, "haswell"},
      {"AVX2 without BMI2", {F::Sse42, F::Avx, F::F16c, F::Fma, F::Avx2}, "piledriver"},
      {"Alder Lake (AVX-VNNI, no AVX-512)", with(kHaswell, {F::AvxVnni}), "alderlake"},
      {"Skylake-X", with(kHaswell, {F::Avx512}), "skylakex"},
      {"Cascade Lake", with(kHaswell, {F::Avx512, F::Avx512Vnni}), "cascadelake"},
      {"Ice Lake", with(kHaswell, {F::Avx512, F::Avx512Vbmi, F::Avx512Vnni}), "icelake"},
      // AMX is no feature here: an AMX CPU gets the AVX-512 kernels.
      {"Sapphire Rapids (AMX)", with(kHaswell, {F::AvxVnni, F::Avx512, F::Avx512Vbmi, F::Avx512Vnni, F::Avx512Bf16}),
       "zen4"},
      // The extensions count only with AVX-512 itself (the operating system may keep no AVX-512 registers).
      {"AVX-512 extensions without AVX-512", with(kHaswell, {F::Avx512Vbmi, F::Avx512Vnni, F::Avx512Bf16}), "haswell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    const std::vector<std::string> names = runnableCpuVariants([&](F f) { return c.features.count(f) > 0; });
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), c.best);
    // Always a way back to the plain build, last.
    EXPECT_EQ(names.back(), "x64");
  }
}

TEST(CpuVariants, TheLibraryRunsTheBestVariantOfThisMachine) {
  const std::vector<std::string> runnable = runnableCpuVariants(norva_whisper::thisCpuHas);
  ASSERT_FALSE(runnable.empty());
  // "<variant> (<feature> <feature> ...)"
  const std::string loaded = norva_whisper::describeCpuBackend();
  EXPECT_EQ(loaded.substr(0, loaded.find(' ')), runnable.front()) << loaded;
  std::set<std::string> features;
  std::istringstream list(loaded.substr(loaded.find('(') + 1, loaded.rfind(')') - loaded.find('(') - 1));
  for (std::string feature; list >> feature;) features.insert(feature);
  EXPECT_EQ(features.count("AVX2"), norva_whisper::thisCpuHas(F::Avx2) ? 1u : 0u) << loaded;
  EXPECT_EQ(features.count("AVX512"), norva_whisper::thisCpuHas(F::Avx512) ? 1u : 0u) << loaded;
  EXPECT_EQ(features.count("AMX_INT8"), 0u) << loaded;
}

}  // namespace
