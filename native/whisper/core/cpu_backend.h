#pragma once
// Which of the speech library's CPU variants this process runs, for the log.

#include <string>

namespace norva_whisper {

// "<variant> (<features>)", for example "haswell (SSE3 SSSE3 AVX AVX2 F16C FMA BMI2)": the variant is the
// name in the loaded file's name (libggml-cpu-<variant>.so), the features are those the variant was built
// with. "none" when no CPU back end is loaded. Loads the back end if nothing has yet.
std::string describeCpuBackend();

// Chooses and loads the CPU variant now, once per process (later calls do nothing), as whisper.cpp's own
// programs do when they start: the choice is made at start-up rather than inside the first model load.
// A variant that cannot be loaded is logged by the library, which goes on with the next one.
void loadCpuBackend();

// Whether a CPU variant is loaded (loading one if nothing has yet). Without one the library has no device
// to put a model on, and aborts the process when asked to load one.
bool cpuBackendLoaded();

}  // namespace norva_whisper
