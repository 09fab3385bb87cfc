# Helpers that give every addon, program and test the same shape.

# norva_addon(<name> SOURCES ... [LIBS ...]): a Node-API addon at build/Release/<name>.node.
function(norva_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${NORVA_ADDON_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE NODE_ADDON_API_DISABLE_DEPRECATED ${ARG_DEFINES})
  target_link_libraries(${name} PRIVATE norva_node_api ${ARG_LIBS})
  # Node provides the napi_* symbols at load time.
  target_link_options(${name} PRIVATE -Wl,--unresolved-symbols=ignore-in-object-files)
endfunction()

# norva_program(<name> SOURCES ... [LIBS ...]): a program at build/bin/<name>.
function(norva_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NORVA_BIN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# norva_gtest(<name> SOURCES ... [LIBS ...]): a GoogleTest suite registered with CTest.
function(norva_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    NORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# norva_add_module_folders(): adds every sub-folder of the current folder that has a CMakeLists.txt.
function(norva_add_module_folders)
  file(GLOB _modules LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _modules)
  foreach(_m IN LISTS _modules)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_m}/CMakeLists.txt)
      add_subdirectory(${_m})
    endif()
  endforeach()
endfunction()
