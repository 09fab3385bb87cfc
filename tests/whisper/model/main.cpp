// whisper_test_model: writes the fixed-output test model (see test_model.h).
//
//   whisper_test_model <output.bin> [--english] [--tiny-shapes] [--ftype <n>] [--languages <code,code,...>]
//                      [--byte-tokens]
//   whisper_test_model <output.bin> --shape-of <published model>
//
//   --english     the English-only variant (no language detection, no language or task tokens)
//   --tiny-shapes the tiny model's width and encoder depth (n_state 384, 4 audio layers), for benchmarks
//   --ftype       the header's weight type: 1 (16-bit, the default), 0 (32-bit), 2, 3, 7, 8 or 9 (q4_0,
//                 q4_1, q8_0, q5_0, q5_1: weight matrices quantized; the decode is then no longer fixed)
//   --languages   detection ranking, most probable first (default en,de,fr,es,it); the other
//                 languages follow in the library's id order
//   --byte-tokens every byte but 0 a token of its own, as in the published vocabularies (prompts then
//                 tokenize without unknown bytes)
//   --shape-of    instead of the test model, the layout of a published model ("tiny", ..., "large-v3") with
//                 16-bit weights that are holes in the file: a valid model file of the published size that
//                 takes no disk and decodes nothing useful (for loads that must not fit in memory)
//
// Every 30-second slice, whatever its audio, decodes to one segment from 0 to 1000 ms (from the start
// of the slice, or of offset_ms) with the tokens " Hello", " world", " \xF0\x9F", "\x98", "\x80", "!"
// (text " Hello world 😀!"), each with probability 1, framed by the timestamps <|0.00|> and <|1.00|>.
// Translation, prompts, beam search and no_timestamps give the same text. Auto-detection picks the
// first language of the ranking (adjacent ranks are 1 logit apart). The model has 4 text layers of 6
// heads: the "tiny" and "tiny.en" DTW presets fit it, larger presets make whisper_init_state fail.
// Exit status 0 on success, 1 on a usage error or a failed write.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "test_model.h"

int main(int argc, char** argv) {
  whisper_test_model::Options options;
  const char* output = nullptr;
  const char* shapeOf = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shape-of") == 0 && i + 1 < argc) {
      shapeOf = argv[++i];
    } else if (std::strcmp(argv[i], "--english") == 0) {
      options.multilingual = false;
    } else if (std::strcmp(argv[i], "--tiny-shapes") == 0) {
      options.state = 384;
      options.audioLayers = 4;
    } else if (std::strcmp(argv[i], "--ftype") == 0 && i + 1 < argc) {
      options.ftype = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--languages") == 0 && i + 1 < argc) {
      options.languageOrder.clear();
      std::stringstream list(argv[++i]);
      for (std::string code; std::getline(list, code, ',');) {
        if (!code.empty()) options.languageOrder.push_back(code);
      }
    } else if (std::strcmp(argv[i], "--byte-tokens") == 0) {
      for (int byte = 1; byte < 256; ++byte) options.extraWords.emplace_back(1, static_cast<char>(byte));
    } else if (output == nullptr && argv[i][0] != '-') {
      output = argv[i];
    } else {
      output = nullptr;
      break;
    }
  }
  if (output == nullptr) {
    std::fprintf(
        stderr,
        "usage: whisper_test_model <output.bin> [--english] [--tiny-shapes] [--ftype n] [--languages en,de,...] "
        "[--byte-tokens]\n       whisper_test_model <output.bin> --shape-of <published model>\n");
    return 1;
  }
  if (output != nullptr && shapeOf != nullptr) {
    for (const whisper_test_model::PublishedShape& shape : whisper_test_model::publishedShapes()) {
      if (shape.name == std::string(shapeOf)) {
        whisper_test_model::writeShapeOnly(output, shape, 1, GGML_TYPE_F16);
        return 0;
      }
    }
    std::fprintf(stderr, "whisper_test_model: no published model named %s\n", shapeOf);
    return 1;
  }
  std::string error;
  if (!whisper_test_model::write(output, options, error)) {
    std::fprintf(stderr, "whisper_test_model: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
