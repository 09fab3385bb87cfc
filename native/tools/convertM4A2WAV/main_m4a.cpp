// norva-convertM4A2WAV: one M4A file to a 16 kHz mono 16-bit WAV file beside it.
#include "ConvertToWav.h"

int main(int argc, char** argv) { return norva_convert::runConverter(norva_convert::kM4AVariant, argc, argv); }
