# Transcription parts of the whisper addon that build without the speech library:
# the audio reader (miniaudio + stb_vorbis, decoding only) and the transcript records.
# Included by the addon's CMakeLists.txt and by the tests; safe to include twice.
if(TARGET whisper_audio_reader)
  return()
endif()

set(_whisper_dir ${CMAKE_SOURCE_DIR}/native/whisper)

add_library(whisper_miniaudio STATIC ${_whisper_dir}/miniaudio_impl.c)
target_include_directories(whisper_miniaudio SYSTEM PUBLIC ${NORVA_WHISPER_SOURCE_DIR}/examples)
target_include_directories(whisper_miniaudio PUBLIC ${_whisper_dir})
target_compile_options(whisper_miniaudio PRIVATE -w)
target_link_libraries(whisper_miniaudio PUBLIC m ${CMAKE_DL_LIBS})

add_library(whisper_audio_reader STATIC ${_whisper_dir}/streaming_audio_reader.cpp)
target_include_directories(whisper_audio_reader PUBLIC ${_whisper_dir})
target_link_libraries(whisper_audio_reader PUBLIC whisper_miniaudio easyloggingpp_local)

add_library(whisper_transcript STATIC ${_whisper_dir}/transcript.cpp)
target_include_directories(whisper_transcript PUBLIC ${_whisper_dir})
