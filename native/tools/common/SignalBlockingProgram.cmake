# norva_signal_blocking_program(<name> SOURCES ... [LIBS ...]): a program that takes SIGINT, SIGTERM
# and SIGHUP by its own rule from the moment it is started. build/bin/<name> is a small static first
# stage that blocks the three signals at once and starts the program itself, build/libexec/<name>, whose
# loading of its shared libraries then happens with the signals held (SignalBlockingLauncher.c).
include_guard(GLOBAL)

function(norva_signal_blocking_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/libexec)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})

  set(first_stage ${name}-first-stage)
  add_executable(${first_stage} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SignalBlockingLauncher.c)
  set_target_properties(${first_stage} PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${NORVA_BIN_DIR} POSITION_INDEPENDENT_CODE OFF)
  target_compile_definitions(${first_stage} PRIVATE NORVA_LAUNCHED_PROGRAM="../libexec/${name}")
  # Static, and without a sanitizer's run time, whose own start-up would come first.
  target_compile_options(${first_stage} PRIVATE -fno-sanitize=all)
  target_link_options(${first_stage} PRIVATE -static -fno-sanitize=all)
  add_dependencies(${first_stage} ${name})
endfunction()
