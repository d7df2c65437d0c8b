// Load-time check that a streaming model folder can work: its configuration
// against the tokenizer and against the sessions' own inputs and outputs.
//
// A folder that starts but fails every request (a dimension the runs feed that
// a model fixes otherwise, model files swapped, a start or end token outside
// the vocabulary, a tokenizer that cannot give text) is refused when it is
// loaded instead. Only what the runs rely on is checked: the exact set of
// inputs a session takes (names, element types, ranks and every fixed
// dimension against what the runs feed), the outputs they read and their
// element types, and the width of the decoder's scores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/streaming-config.h"
#include "onnxruntime_c_api.h"

class BinTokenizer;

// What the check reads of a loaded streaming model (nothing is owned).
struct StreamingModelView {
  const OrtApi* api = nullptr;
  const SottoStreamingConfig* config = nullptr;
  const BinTokenizer* tokenizer = nullptr;  // null: not loaded
  int64_t sample_buffer_size = 0;           // input samples a stream carries
  // The split frontend's weights (empty: the one-file frontend).
  const std::vector<FrontendSplitWeight>* frontend_split_weights = nullptr;
  const OrtSession* frontend_session = nullptr;
  const OrtSession* encoder_session = nullptr;
  const OrtSession* adapter_session = nullptr;
  const OrtSession* cross_kv_session = nullptr;
  const OrtSession* decoder_kv_session = nullptr;
};

// Empty when the loaded model passes, otherwise the first problem found, as a
// sentence naming the file and what disagrees.
std::string streaming_model_problem(const StreamingModelView& model);
