# Build-wide switches.
set(NORVA_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set(NORVA_SENTRY_DSN "" CACHE STRING "Error-reporting DSN compiled in; empty keeps reports local")
option(NORVA_BUILD_BENCH "Build the benchmark programs" ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(NORVA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NORVA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NORVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORVA_SANITIZE must be empty, 'address' or 'thread'")
endif()
# The process-tap system-audio source in MediaPipelineBuilder (see norva_pipeline_builder() for
# builds of the other kind next to it).
option(NORVA_CORE_AUDIO_TAPS "Build the pipeline builder with the process-tap system-audio source" ON)
