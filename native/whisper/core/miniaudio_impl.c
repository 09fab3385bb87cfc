// miniaudio's and stb_vorbis's implementations, compiled once for the addon.
// stb_vorbis's declarations must come before miniaudio so that Ogg Vorbis decoding is enabled.
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.c"

#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio_config.h"

#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.c"
