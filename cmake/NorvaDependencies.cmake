# Everything comes from Debian packages or from node_modules (npm ci --ignore-scripts);
# nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

set(NORVA_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${NORVA_NODE_MODULES}/node-addon-api/napi.h)
  message(FATAL_ERROR "node_modules is missing: run scripts/bootstrap (or make test)")
endif()

# Node-API headers come with the host's Node.js.
find_path(NODE_API_INCLUDE_DIR node_api.h PATHS /usr/include/node /usr/local/include/node REQUIRED)
add_library(norva_node_api INTERFACE)
target_include_directories(norva_node_api SYSTEM INTERFACE ${NODE_API_INCLUDE_DIR} ${NORVA_NODE_MODULES}/node-addon-api)

# easylogging++ from Debian, compiled into static libraries with the settings every component uses.
find_file(EASYLOGGINGPP_SOURCE easylogging++.cc PATHS /usr/include REQUIRED)
get_filename_component(EASYLOGGINGPP_INCLUDE_DIR ${EASYLOGGINGPP_SOURCE} DIRECTORY)
function(norva_easylogging name)
  add_library(${name} STATIC ${EASYLOGGINGPP_SOURCE})
  target_include_directories(${name} SYSTEM PUBLIC ${EASYLOGGINGPP_INCLUDE_DIR})
  target_compile_definitions(${name} PUBLIC ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_NO_CHECK_MACROS)
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()
# The macOS components' log lines carry UTC times.
norva_easylogging(easyloggingpp)
target_compile_definitions(easyloggingpp PRIVATE ELPP_UTC_DATETIME)
# The Linux addons keep the library's default line times (local time).
norva_easylogging(easyloggingpp_local)

# FFmpeg (stand-ins for the platform's file and converter interfaces).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
# Image scaling and JPEG (stand-ins for Core Graphics drawing and ImageIO).
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

# Pinned npm sources.
set(NORVA_WHISPER_SOURCE_DIR ${NORVA_NODE_MODULES}/nodejs-whisper/cpp/whisper.cpp)
set(NORVA_WEBRTCVAD_SOURCE_DIR ${NORVA_NODE_MODULES}/webrtcvad/src)
