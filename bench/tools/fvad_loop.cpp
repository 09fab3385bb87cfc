// The peer of norva-vad: the whole 16 kHz 16-bit mono WAV file read into memory, then a bare
// fvad_process loop over its 30 ms frames with the same detector settings (16000 Hz, mode 3).
//   norva-bench-fvad-loop <in.wav>
#include <fvad.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: norva-bench-fvad-loop <in.wav>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || bytes.size() < 44) return 1;
  const auto* samples = reinterpret_cast<const int16_t*>(bytes.data() + 44);
  const size_t count = (bytes.size() - 44) / 2;
  Fvad* vad = fvad_new();
  fvad_set_sample_rate(vad, 16000);
  fvad_set_mode(vad, 3);
  long voiced = 0;
  for (size_t i = 0; i + 480 <= count; i += 480) voiced += fvad_process(vad, samples + i, 480) == 1;
  fvad_free(vad);
  std::cout << "voiced_frames: " << voiced << "\n";
  return 0;
}
