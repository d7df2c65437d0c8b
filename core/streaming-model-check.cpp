/*
 * Compares a loaded streaming model with what its runs expect, using only its settings, token list
 * and declared tensors, without running a session. streaming_model_problem goes through
 * configuration, tokenizer and sessions in that order and returns the first problem as text; an
 * empty string means none was found. The order matters, because the tokenizer step relies on a
 * vocabulary size the configuration step has already shown to be positive. For the sessions,
 * tables of expected ports are matched by name against the ports the runtime lists.
 */
#include "core/streaming-model-check.h"

#include <cstdint>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"

namespace {

constexpr int64_t kAny = -1;  // a dimension the runs vary

// One tensor a session takes or gives.
struct Port {
  std::string name;
  // A port that is not a tensor keeps this default, so it matches neither float nor int64 and is
  // reported as holding another type.
  int32_t type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // as the model declares them (negative: symbolic)
};

const char* type_name(int32_t type) {
  switch (type) {
    case kOrtFloat:
      return "float";
    case kOrtInt64:
      return "int64";
    default:
      return "another type";
  }
}

// The inputs (or outputs) of `session`; false when the runtime cannot list them.
bool list_ports(const OrtApi* api, const OrtSession* session, bool inputs, std::vector<Port>& ports) {
  // On false the vector may hold part of the list, so callers must use it only after true.
  ports.clear();
  OrtAllocator* allocator = nullptr;
  // The runtime returns null for success; any other status belongs to the caller and has to be
  // released.
  if (OrtStatus* status = api->GetAllocatorWithDefaultOptions(&allocator)) {
    api->ReleaseStatus(status);
    return false;
  }
  OrtNameList names(allocator);
  OrtStatus* status = names.read(api, session, inputs);
  if (status != nullptr) {
    api->ReleaseStatus(status);
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    Port port;
    port.name = names[i];
    OrtTypeInfo* info = nullptr;
    status = inputs ? api->SessionGetInputTypeInfo(session, i, &info) : api->SessionGetOutputTypeInfo(session, i, &info);
    if (status != nullptr) {
      api->ReleaseStatus(status);
      return false;
    }
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    status = api->CastTypeInfoToTensorInfo(info, &tensor);
    // A failed cast does not end the listing. The port is still added with an undefined type, so
    // the later message can name it.
    if (status != nullptr) api->ReleaseStatus(status);
    if (status == nullptr && tensor != nullptr) {
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      size_t rank = 0;
      // Both queries run before either result is tested, and both statuses are released below,
      // whichever one failed.
      OrtStatus* s1 = api->GetTensorElementType(tensor, &type);
      OrtStatus* s2 = api->GetDimensionsCount(tensor, &rank);
      if (s1 == nullptr && s2 == nullptr) {
        port.type = static_cast<int32_t>(type);
        // GetDimensions writes into memory the caller provides, so the vector must have its full
        // rank first.
        port.dims.assign(rank, 0);
        if (OrtStatus* s3 = api->GetDimensions(tensor, port.dims.data(), rank)) api->ReleaseStatus(s3);
      }
      if (s1 != nullptr) api->ReleaseStatus(s1);
      if (s2 != nullptr) api->ReleaseStatus(s2);
    }
    // The tensor description belongs to info, so info can be released only after type and
    // dimensions have been copied out.
    api->ReleaseTypeInfo(info);
    ports.push_back(std::move(port));
  }
  return true;
}

// The pointer refers into the given vector and holds only while that vector is unchanged; null
// means no port has that name.
const Port* find_port(const std::vector<Port>& ports, const std::string& name) {
  for (const Port& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

// What the runs feed a session (all of it, and nothing else is accepted) and read
// from it (at least this; `dims` of an output only checks its last dimension).
struct SessionNeeds {
  const char* file;
  const OrtSession* session;
  std::vector<Port> feeds;
  std::vector<Port> reads;
};

// Inputs are compared in both directions, so the two sets of names must be equal. Outputs are
// compared in one direction, and extra ones are ignored.
std::string check_session(const OrtApi* api, const SessionNeeds& needs) {
  const std::string model = std::string(needs.file);
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  if (needs.session == nullptr || !list_ports(api, needs.session, true, inputs) ||
      !list_ports(api, needs.session, false, outputs)) {
    return model + ": the runtime cannot list the model's inputs and outputs";
  }
  // Looks for unknown inputs first, since a run that leaves a required input unfed would fail.
  for (const Port& input : inputs) {
    if (find_port(needs.feeds, input.name) == nullptr) {
      return model + " takes an input '" + input.name + "' that this model kind never feeds (is it the right file?)";
    }
  }
  for (const Port& feed : needs.feeds) {
    const Port* input = find_port(inputs, feed.name);
    if (input == nullptr) return model + " has no input '" + feed.name + "' (is it the right file?)";
    if (input->type != feed.type) {
      return model + " input '" + feed.name + "' holds " + type_name(input->type) + ", not " + type_name(feed.type);
    }
    // The rank must be equal, and a dimension passes if either side leaves it open. A feed of [1,
    // any, 320] accepts a declared [1, -1, 320] or [1, 50, 320] but not [1, -1, 256].
    bool agrees = input->dims.size() == feed.dims.size();
    for (size_t i = 0; agrees && i < feed.dims.size(); ++i) {
      agrees = input->dims[i] < 0 || feed.dims[i] == kAny || input->dims[i] == feed.dims[i];
    }
    if (!agrees) {
      return model + " input '" + feed.name + "' has the shape " + ort_declared_shape_text(input->dims) +
             ", but streaming_config.json gives " + ort_declared_shape_text(feed.dims);
    }
  }
  for (const Port& read : needs.reads) {
    const Port* output = find_port(outputs, read.name);
    if (output == nullptr) return model + " has no output '" + read.name + "' (is it the right file?)";
    if (output->type != read.type) {
      return model + " output '" + read.name + "' holds " + type_name(output->type) + ", not " +
             type_name(read.type);
    }
    // Applies only if both sides give dimensions and the declared last one is fixed. The expected
    // list then holds just that one size, such as the vocabulary size for logits, whatever the
    // output's rank.
    if (!read.dims.empty() && !output->dims.empty() && output->dims.back() >= 0 &&
        output->dims.back() != read.dims.back()) {
      return model + " output '" + read.name + "' has the shape " + ort_declared_shape_text(output->dims) +
             ", but its last " + "dimension must be " + std::to_string(read.dims.back());
    }
  }
  return std::string();
}

Port port(const char* name, int32_t type, std::vector<int64_t> dims = {}) { return Port{name, type, std::move(dims)}; }

// The configuration's sizes that must be positive and its start and end
// tokens, which must lie in the vocabulary.
std::string config_problem(const SottoStreamingConfig& c) {
  const char* config_file = "streaming_config.json";
  struct Positive {
    const char* key;
    int32_t value;
  };
  for (const Positive& p : {Positive{"encoder_dim", c.encoder_dim}, Positive{"nheads", c.nheads},
                            Positive{"head_dim", c.head_dim}, Positive{"d_model_frontend", c.d_model_frontend},
                            Positive{"c1", c.c1}}) {
    if (p.value < 1) {
      return std::string(config_file) + ": \"" + p.key + "\" must be a positive integer, not " +
             std::to_string(p.value);
    }
  }
  // Reuses the key and value pair for ids, where 0 is allowed. A vocab_size of 0 or less also
  // fails here, as no id can lie in an empty range.
  for (const Positive& id : {Positive{"bos_id", c.bos_id}, Positive{"eos_id", c.eos_id}}) {
    if (id.value < 0 || id.value >= c.vocab_size) {
      return std::string(config_file) + ": \"" + id.key + "\" " + std::to_string(id.value) +
             " is outside the vocabulary [0, " + std::to_string(c.vocab_size) + ")";
    }
  }
  return std::string();
}

// The tokenizer against the configuration: as many tokens as the vocabulary,
// at least one of them giving text.
std::string tokenizer_problem(const StreamingModelView& model) {
  const SottoStreamingConfig& c = *model.config;
  if (!model.tokenizer) return "tokenizer.bin is not loaded";
  const std::vector<std::string>& tokens = model.tokenizer->tokens;
  // The cast is sound because config_problem has already refused a vocab_size below 1.
  if (tokens.size() != static_cast<size_t>(c.vocab_size)) {
    return "tokenizer.bin holds " + std::to_string(tokens.size()) + " tokens, but streaming_config.json gives " +
           "\"vocab_size\" " + std::to_string(c.vocab_size);
  }
  bool usable = false;
  for (const std::string& token : tokens) {
    // Tokens such as "<s>" count as markers without text. The length test needs something between
    // the brackets, so "<>" still counts as text.
    if (!token.empty() && !(token.size() >= 3 && token.front() == '<' && token.back() == '>')) {
      usable = true;
      break;
    }
  }
  if (!usable) return "tokenizer.bin holds no token that gives text";
  return std::string();
}

// Every session against what the runs feed it and read from it.
std::string sessions_problem(const StreamingModelView& model) {
  const SottoStreamingConfig& c = *model.config;
  const int64_t e = c.encoder_dim;
  const int64_t d = c.depth;
  const int64_t h = c.nheads;
  const int64_t hd = c.head_dim;
  const std::vector<FrontendSplitWeight>& weights = *model.frontend_split_weights;
  // Kept apart from the table below because its file name and its list of inputs depend on whether
  // the weights were split off.
  SessionNeeds frontend{
      !weights.empty() ? "frontend.model.ort" : "frontend.ort",
      model.frontend_session,
      {port("audio_chunk", kOrtFloat, {1, kAny}),
       port("sample_buffer", kOrtFloat, {1, model.sample_buffer_size}), port("sample_len", kOrtInt64, {1}),
       port("conv1_buffer", kOrtFloat, {1, c.d_model_frontend, 4}),
       port("conv2_buffer", kOrtFloat, {1, c.c1, 4}), port("frame_count", kOrtInt64, {1})},
      {port("features", kOrtFloat, {e}), port("sample_buffer_out", kOrtFloat),
       port("sample_len_out", kOrtInt64), port("conv1_buffer_out", kOrtFloat),
       port("conv2_buffer_out", kOrtFloat), port("frame_count_out", kOrtInt64)}};
  // Split weights are fed as extra inputs on each frontend run, so they must be expected here or
  // check_session would refuse them as unknown.
  for (const FrontendSplitWeight& weight : weights) {
    frontend.feeds.push_back(Port{weight.name, kOrtFloat, weight.shape});
  }
  // The array takes a copy of frontend, so the weights must be added before this point. kAny marks
  // lengths that change between runs, such as frames, tokens and cached positions.
  const SessionNeeds sessions[] = {
      frontend,
      {"encoder.ort",
       model.encoder_session,
       {port("features", kOrtFloat, {1, kAny, e})},
       {port("encoded", kOrtFloat, {e})}},
      {"adapter.ort",
       model.adapter_session,
       {port("encoded", kOrtFloat, {1, kAny, e}), port("pos_offset", kOrtInt64, {1})},
       {port("memory", kOrtFloat)}},
      {"cross_kv.ort",
       model.cross_kv_session,
       {port("memory", kOrtFloat, {1, kAny, c.decoder_dim})},
       {port("k_cross", kOrtFloat), port("v_cross", kOrtFloat)}},
      {"decoder_kv.ort",
       model.decoder_kv_session,
       {port("token", kOrtInt64, {1, kAny}), port("k_self", kOrtFloat, {d, 1, h, kAny, hd}),
        port("v_self", kOrtFloat, {d, 1, h, kAny, hd}), port("out_k_cross", kOrtFloat, {d, 1, h, kAny, hd}),
        port("out_v_cross", kOrtFloat, {d, 1, h, kAny, hd})},
       {port("logits", kOrtFloat, {c.vocab_size}), port("out_k_self", kOrtFloat),
        port("out_v_self", kOrtFloat)}},
  };
  // Stops at the first session with a problem, so the message may not be the only thing wrong with
  // the model.
  for (const SessionNeeds& needs : sessions) {
    std::string problem = check_session(model.api, needs);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

}  // namespace

std::string streaming_model_problem(const StreamingModelView& model) {
  std::string problem = config_problem(*model.config);
  if (problem.empty()) problem = tokenizer_problem(model);
  if (problem.empty()) problem = sessions_problem(model);
  return problem;
}
