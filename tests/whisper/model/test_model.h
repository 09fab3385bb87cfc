#pragma once
// A tiny Whisper model in the ggml file format whose output is fixed: every slice of audio, whatever it
// holds, decodes to one segment "<|0.00|> Hello world 😀!<|1.00|>" (the emoji split over three tokens),
// and language detection ranks the languages in a chosen order. Weights are zero except the token
// embeddings, the final layer norm and the first decoder block's MLP, which maps each token of that
// chain to the next one.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace whisper_test_model {

struct Options {
  // false: the English-only variant (n_vocab 51864, no language or task tokens).
  bool multilingual = true;
  // Detection ranking, most probable first; languages not listed follow in the library's id order.
  std::vector<std::string> languageOrder = {"en", "de", "fr", "es", "it"};
  // Width and encoder depth; 384 and 4 give the compute cost of the real tiny model (benchmarks).
  int32_t state = 96;
  int32_t audioLayers = 1;
  // The header's ftype: 1 (16-bit weights, as the library's converter writes), 0 (all 32-bit), or a
  // quantized type such as 7 (q8_0), whose weight matrices are then quantized as whisper.cpp's quantize
  // tool does. Quantizing loses the fixed decode's precision; such models still load and run.
  int32_t ftype = 1;
  // More vocabulary for tokenizer tests, at ids from 2000 on; words already in it are left out. They
  // change nothing of the fixed decode.
  std::vector<std::string> extraWords;
};

// Token strings of the fixed segment, in order (the timestamps around them are not included).
const std::vector<std::string>& segmentTokens();
// The segment's end in seconds (its start is 0).
constexpr double kSegmentEndSeconds = 1.0;
// Logit gap between neighbours in the detection ranking.
constexpr double kLanguageLogitStep = 1.0;

// Writes the model to path (through a temporary file in the same folder). Returns false and fills
// error on failure.
bool write(const std::string& path, const Options& options, std::string& error);

// The hyperparameters of a published model, as whisper.cpp's converter writes them.
struct PublishedShape {
  const char* name;
  int32_t nVocab, state, heads, audioLayers, textLayers, mels;
};
// tiny.en, tiny, base.en, ... large-v3-turbo.
const std::vector<PublishedShape>& publishedShapes();

// Writes the layout of a model of `shape` without its weights: header `ftype`, weight matrices of
// `type`, a three-word vocabulary, and a hole of the right size for the data of each tensor, so that
// even the large models take no disk (nor a transcription's worth of sense: the weights are zeros).
void writeShapeOnly(const std::string& path, const PublishedShape& shape, int32_t ftype, ggml_type type);

}  // namespace whisper_test_model
