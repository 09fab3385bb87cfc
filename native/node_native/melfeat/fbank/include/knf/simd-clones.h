#pragma once
// The hot loops are plain C++ that the compiler vectorises. On x86-64 Linux each one is
// also built for AVX2 and the best copy is picked at load time, so the addon still runs
// on any x86-64 machine while using the wider registers where they exist.

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define KNF_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KNF_VECTOR_CLONES
#endif
