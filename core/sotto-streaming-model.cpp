/*
 * Loads and owns the sessions of the streaming speech model, and resets the per-stream state whose
 * buffers are sized from its configuration. Loading goes from the configuration through the
 * frontend, encoder, adapter, cross_kv and decoder_kv sessions to the tokenizer, from a folder or
 * from buffers, and stops at the first failure. The frontend's weights may come as a separate
 * model, which is run once without inputs so that its outputs can be copied into
 * frontend_split_weights. A session opened from a file can read its mapping in place, so it is
 * released before the mapping. Whatever a stopped load has opened stays in the members until the
 * destructor.
 */
#include "core/sotto-streaming-model.h"

#include <filesystem>
#include <initializer_list>
#include <utility>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/streaming-model-check.h"
#include "core/streaming-tensors.h"

using streaming_tensors::nonnegative;

namespace {

const char* const kSpaceMarker = "\xE2\x96\x81";

}  // namespace

// ------------------------------------------------------------------ state

void SottoStreamingState::reset(const SottoStreamingConfig& config) {
  // assign sets the length and zeroes every element, so nothing of the previous stream's audio is
  // left, whatever size the buffer had.
  sample_buffer.assign(kSampleBufferSize, 0.0f);
  sample_len = 0;
  // Widening to int64_t comes before the multiplication: a dimension of 600000000 times 4 is
  // 2400000000, more than an int32_t can hold.
  conv1_buffer.assign(nonnegative(int64_t{config.d_model_frontend} * 4), 0.0f);
  conv2_buffer.assign(nonnegative(int64_t{config.c1} * 4), 0.0f);
  frame_count = 0;
  // Each vector is emptied together with the counter that describes it; clearing only one would
  // leave a length that does not match the data.
  features.clear();
  total_features = 0;
  encoder_frames_emitted = 0;
  memory_frames_emitted = 0;
  memory.clear();
  memory_len = 0;
  k_self.clear();
  v_self.clear();
  self_len = 0;
  k_cross.clear();
  v_cross.clear();
  cross_len = 0;
  // The cross-attention keys and values above were just emptied, so they must not count as valid
  // for the next stream.
  cross_kv_valid = false;
}

// ------------------------------------------------------------------ construction

SottoStreamingModel::SottoStreamingModel(bool log_ort_run_flag,
                                         const std::vector<std::string>& execution_providers,
                                         const std::string& coreml_cache_dir)
    : log_ort_run(log_ort_run_flag) {
  // Everything else here goes through this table of functions. Without it the constructor stops,
  // and the open helpers later return -1.
  ort_api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  if (ort_api == nullptr) {
    SOTTO_LOG("ORT Error: ONNX Runtime API version %u is not available", kOrtApiVersion);
    return;
  }
  if (OrtStatus* status = ort_create_shared_env(ort_api, ORT_LOGGING_LEVEL_WARNING, "SottoStreamingModel", &env)) {
    SOTTO_LOG_ORT_STATUS(ort_api, status);
    // Null is what the open helpers test for, so a failed creation turns into an error on the
    // first load.
    env = nullptr;
  }
  if (OrtStatus* status = ort_api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info)) {
    SOTTO_LOG_ORT_STATUS(ort_api, status);
    memory_info = nullptr;
  }
  allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  session_options = ort_create_model_session_options(ort_api, execution_providers, coreml_cache_dir);
  config = SottoStreamingConfig{};
}

// Tears down in order of dependence: tensors, sessions, options, the allocator, the memory info
// and the environment. The tokenizer and the file mappings follow.
SottoStreamingModel::~SottoStreamingModel() {
  release_input_tensors();
  if (ort_api != nullptr) {
    for (OrtSession** s :
         {&frontend_session, &encoder_session, &adapter_session, &cross_kv_session, &decoder_kv_session}) {
      if (*s != nullptr) ort_api->ReleaseSession(*s);
      *s = nullptr;
    }
    if (session_options != nullptr) ort_api->ReleaseSessionOptions(session_options);
  }
  // The allocator was built over memory_info, so it goes before that is released.
  allocator.reset();
  if (ort_api != nullptr) {
    if (memory_info != nullptr) ort_api->ReleaseMemoryInfo(memory_info);
    if (env != nullptr) ort_api->ReleaseEnv(env);
  }
  tokenizer.reset();
  // Only now are all five sessions gone, so no session can still be reading from a mapped file.
  // Sessions opened from buffers have empty mappings.
  for (Mapping* m :
       {&frontend_mapping, &encoder_mapping, &adapter_mapping, &cross_kv_mapping, &decoder_kv_mapping}) {
    ort_unmap_model(m->address, m->length);
    *m = Mapping{};
  }
}

// ------------------------------------------------------------------ configuration

int32_t SottoStreamingModel::load_config_from_string(const std::string& text) {
  // The parsed values replace config before they are checked, so after a return of 1 the model
  // holds the refused configuration.
  config = parse_streaming_config(text);
  // These three sizes must be positive, and the wider dimension check runs only if they are.
  if (config.depth > 0 && config.decoder_dim > 0 && config.vocab_size > 0 &&
      streaming_config_dimensions_sane(config, __func__)) {
    return 0;
  }
  SOTTO_LOG("Failed to parse streaming config JSON\n");
  return 1;
}

// Reads the whole file and hands its text to load_config_from_string. A missing, unreadable or
// empty file returns 1, the same value as a configuration that is refused.
int32_t SottoStreamingModel::load_config(const std::string& path) {
  // Read as the regular file it must be, up to the length it had when opened: a
  // FIFO or an endless device never holds up or swamps the load.
  FileInformation file(path);
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  try {
    file.load(&bytes, &size);
  } catch (const std::exception&) {
    // Load may have set the size before it threw, so it is reset to lead into the same failure
    // path as an empty file.
    size = 0;
  }
  if (size == 0) {
    SOTTO_LOG("Failed to read config file: %s\n", path.c_str());
    return 1;
  }
  // The text is copied out while the file object, which provided the bytes, is still alive.
  return load_config_from_string(
      std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
}

// ------------------------------------------------------------------ sessions

int32_t SottoStreamingModel::open_session_from_path(const std::string& path, const char* stage,
                                                    OrtSession** session, Mapping* mapping,
                                                    const char* caller) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG_AS(caller, "Error: %d", -1);
    return -1;
  }
  // Results go into locals first, so a failure leaves the caller's session and mapping untouched.
  OrtSession* opened = nullptr;
  void* address = nullptr;
  uint64_t length = 0;
  const int32_t result =
      ort_session_from_path(ort_api, env, session_options, path, &opened, &address, &length);
  if (result != 0) {
    // A failing call may still have produced a session or a mapping. Both are given back here, the
    // session first because it may read the mapping.
    if (opened != nullptr) ort_api->ReleaseSession(opened);
    ort_unmap_model(address, length);
    SOTTO_LOG_AS(caller, "Error: %d", result);
    return -1;
  }
  // Success without a session counts as an error too, and the file may already be mapped by then.
  if (opened == nullptr) {
    ort_unmap_model(address, length);
    SOTTO_LOG_AS(caller, "Error: %s is nullptr", stage);
    return -1;
  }
  *session = opened;
  mapping->address = address;
  mapping->length = length;
  return 0;
}

// The counterpart for buffers. There is no mapping to record, because the caller owns the bytes;
// the session reads them in place, so they must outlive it.
int32_t SottoStreamingModel::open_session_from_memory(const void* data, size_t size, const char* stage,
                                                      OrtSession** session, const char* caller) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG_AS(caller, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  const int32_t result = ort_session_from_memory(ort_api, env, session_options, data, size, &opened);
  if (result != 0) {
    if (opened != nullptr) ort_api->ReleaseSession(opened);
    SOTTO_LOG_AS(caller, "Error: %d", result);
    return -1;
  }
  if (opened == nullptr) {
    SOTTO_LOG_AS(caller, "Error: %s is nullptr", stage);
    return -1;
  }
  *session = opened;
  return 0;
}

// Drops the tensors that are reused from run to run. The destructor calls this first, while the
// API, the allocator and the memory info still exist.
void SottoStreamingModel::release_input_tensors() {
  frontend_inputs_.clear();
  encoder_input_.reset();
  for (OrtReusedTensor& tensor : adapter_inputs_) tensor.reset();
  for (OrtReusedTensor& tensor : decoder_inputs_) tensor.reset();
  for (OrtReusedTensor& tensor : decoder_outputs_) tensor.reset();
}

// Releases the session before the mapping it may read, then empties both so the slot can be filled
// again. The mapping may be null for a session that has none.
void SottoStreamingModel::release_session(OrtSession** session, Mapping* mapping) {
  if (*session != nullptr && ort_api != nullptr) ort_api->ReleaseSession(*session);
  *session = nullptr;
  if (mapping != nullptr) {
    ort_unmap_model(mapping->address, mapping->length);
    *mapping = Mapping{};
  }
}

// Returns 1 only for a null folder and -1 for the other failures it reports itself. Each step
// needs the earlier ones to have succeeded, and a failure leaves the opened sessions to the
// destructor.
int32_t SottoStreamingModel::load(const char* model_dir, const std::string& tokenizer_path,
                                  int32_t /*architecture*/) {
  if (model_dir == nullptr) {
    SOTTO_LOG("Model directory is null\n");
    return 1;
  }
  const std::string encoder_path = append_path_component(model_dir, "encoder.ort");
  const std::string adapter_path = append_path_component(model_dir, "adapter.ort");
  const std::string config_path = append_path_component(model_dir, "streaming_config.json");
  const std::string cross_kv_path = append_path_component(model_dir, "cross_kv.ort");
  const std::string decoder_kv_path = append_path_component(model_dir, "decoder_kv.ort");

  // The configuration comes first because it is cheap to refuse: a folder with unusable dimensions
  // fails before any model file is opened.
  const int32_t result = load_config(config_path);
  if (result != 0) {
    SOTTO_LOG("Error: %d", result);
    return -1;
  }

  if (open_frontend_from_folder(model_dir) != 0) return -1;
  if (open_session_from_path(encoder_path, "encoder_session", &encoder_session, &encoder_mapping, __func__) !=
      0)
    return -1;
  if (open_session_from_path(adapter_path, "adapter_session", &adapter_session, &adapter_mapping, __func__) !=
      0)
    return -1;
  if (open_session_from_path(cross_kv_path, "cross_kv_session", &cross_kv_session, &cross_kv_mapping,
                             __func__) != 0) {
    return -1;
  }
  if (open_session_from_path(decoder_kv_path, "decoder_kv_session", &decoder_kv_session, &decoder_kv_mapping,
                             __func__) != 0) {
    return -1;
  }
  // Byte-pair encoding is used here, whereas SottoModel builds its tokenizer with longest match.
  // The check that follows looks at the tokenizer as well, so it has to exist by then.
  tokenizer = std::make_unique<BinTokenizer>(tokenizer_path, kSpaceMarker, BinTokenizerEncoding::kBytePair);
  // A folder that loads but could never transcribe is refused here, with its reason.
  const std::string problem = loaded_model_problem();
  if (!problem.empty()) {
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it is.
    SOTTO_LOG("%s\n", problem.c_str());
    return -1;
  }
  return 0;
}

// Picks one of two layouts: a frontend split into model and weights, or the single frontend.ort.
// The split needs both files; if only one is there, the single file is loaded. Messages are logged
// under "load", the operation the caller asked for.
int32_t SottoStreamingModel::open_frontend_from_folder(const char* model_dir) {
  const std::string frontend_model_path = append_path_component(model_dir, "frontend.model.ort");
  const std::string frontend_weights_path = append_path_component(model_dir, "frontend.weights.ort");
  const std::string frontend_path = append_path_component(model_dir, "frontend.ort");
  // Throws for file-status failures other than absence.
  const bool split = std::filesystem::is_regular_file(frontend_model_path) &&
                     std::filesystem::is_regular_file(frontend_weights_path);
  if (split) {
    if (open_session_from_path(frontend_model_path, "frontend_session", &frontend_session, &frontend_mapping,
                               "load") != 0) {
      return -1;
    }
    // The frontend session is already open here. The weights file needs a session only until its
    // values are copied out.
    const int32_t result = load_frontend_split_weights_from_path(frontend_weights_path);
    if (result != 0) {
      SOTTO_LOG_AS("load", "Error: %d", result);
      return -1;
    }
  } else {
    // A split file that is there but is not a regular file is not used; say so, since
    // the load goes on with the one-file frontend.
    for (const std::string* path : {&frontend_model_path, &frontend_weights_path}) {
      // With an error_code these queries do not throw, so a file-status failure in a loop that
      // only logs cannot stop the load. A file that is simply absent is not mentioned.
      std::error_code error;
      if (std::filesystem::exists(*path, error) && !std::filesystem::is_regular_file(*path, error)) {
        SOTTO_LOG_AS("load", "%s is not a regular file; loading %s instead\n", path->c_str(),
                     frontend_path.c_str());
      }
    }
    if (open_session_from_path(frontend_path, "frontend_session", &frontend_session, &frontend_mapping,
                               "load") != 0) {
      return -1;
    }
  }
  return 0;
}

// Takes the same route as load, with a ready configuration instead of a JSON file. The session
// buffers stay with the caller and must remain valid while the sessions exist.
int32_t SottoStreamingModel::load_from_memory(
    const void* frontend_data, size_t frontend_size, const void* encoder_data, size_t encoder_size,
    const void* adapter_data, size_t adapter_size, const void* cross_kv_data, size_t cross_kv_size,
    const void* decoder_kv_data, size_t decoder_kv_size, const void* tokenizer_data, size_t tokenizer_size,
    const SottoStreamingConfig& model_config, int32_t /*architecture*/, const void* frontend_weights_data,
    size_t frontend_weights_size) {
  config = model_config;
  // Every buffer of a stream is sized from these values: refuse unusable ones
  // before anything is allocated.
  if (!streaming_config_dimensions_sane(config, __func__)) {
    SOTTO_LOG("Error: streaming config dimensions are not usable");
    return -1;
  }
  if (open_session_from_memory(frontend_data, frontend_size, "frontend_session", &frontend_session,
                               __func__) != 0)
    return -1;
  // The weights are optional: a null pointer or a size of 0 means that the frontend is used
  // without separate ones.
  if (frontend_weights_data != nullptr && frontend_weights_size != 0) {
    const int32_t result =
        load_frontend_split_weights_from_memory(frontend_weights_data, frontend_weights_size);
    if (result != 0) {
      SOTTO_LOG("Error: %d", result);
      return -1;
    }
  }
  if (open_session_from_memory(encoder_data, encoder_size, "encoder_session", &encoder_session, __func__) !=
      0)
    return -1;
  if (open_session_from_memory(adapter_data, adapter_size, "adapter_session", &adapter_session, __func__) !=
      0)
    return -1;
  if (open_session_from_memory(cross_kv_data, cross_kv_size, "cross_kv_session", &cross_kv_session,
                               __func__) != 0)
    return -1;
  if (open_session_from_memory(decoder_kv_data, decoder_kv_size, "decoder_kv_session", &decoder_kv_session,
                               __func__) != 0) {
    return -1;
  }
  tokenizer = std::make_unique<BinTokenizer>(static_cast<const uint8_t*>(tokenizer_data), tokenizer_size,
                                             kSpaceMarker, BinTokenizerEncoding::kBytePair);
  return 0;
}

namespace {

// The function the split weights' failures are logged under.
constexpr char kCollectWeights[] = "collect_frontend_split_weights";

// One output of the weights session as a split weight: float elements, as
// many as its shape calls for. 0; 1 (not float, or no data) or -1 after
// logging.
int32_t read_split_weight(const OrtApi* api, OrtValue* value, const char* name, FrontendSplitWeight& weight) {
  // This info object has to be released by hand, so the queries below record a failure in ok
  // instead of returning, and all of them lead to the single release.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (SOTTO_ORT_FAILED(api, api->GetTensorTypeAndShape(value, &info), kCollectWeights)) return 1;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  std::vector<int64_t> dims;
  bool ok = !SOTTO_ORT_FAILED(api, api->GetTensorElementType(info, &type), kCollectWeights) &&
            !SOTTO_ORT_FAILED(api, api->GetDimensionsCount(info, &rank), kCollectWeights);
  if (ok) {
    // The rank has to be known before dims can receive the sizes. A scalar has rank 0 and leaves
    // dims empty.
    dims.assign(rank, 0);
    ok = !SOTTO_ORT_FAILED(api, api->GetDimensions(info, dims.data(), rank), kCollectWeights);
  }
  size_t element_count = 0;
  if (ok) ok = !SOTTO_ORT_FAILED(api, api->GetTensorShapeElementCount(info, &element_count), kCollectWeights);
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!ok) return -1;
  if (type != kOrtFloat) {
    SOTTO_LOG_AS(kCollectWeights, "frontend split weight %s is not float32\n", name);
    return 1;
  }
  // The element count the shape calls for (one for a scalar) must be what
  // the runtime holds.
  uint64_t expected = 1;
  // The sizes are multiplied up: {64, 128} gives 8192, and a scalar keeps the initial 1. A
  // negative size sets a count no tensor can hold, so the comparison fails.
  for (int64_t d : dims) {
    if (d < 0) {
      expected = UINT64_MAX;
      break;
    }
    expected *= static_cast<uint64_t>(d);
  }
  if (expected != element_count) {
    SOTTO_LOG_AS(kCollectWeights, "frontend split weight %s holds %zu values, its shape %s calls for more",
                 name, element_count, ort_shape_text(dims).c_str());
    return -1;
  }
  float* data = nullptr;
  // An empty tensor, such as one of shape {0, 16}, has no data to ask for. It is still accepted,
  // with its shape and no values.
  if (element_count > 0) {
    if (SOTTO_ORT_FAILED(api, api->GetTensorMutableData(value, reinterpret_cast<void**>(&data)),
                         kCollectWeights)) {
      return 1;
    }
  }
  weight.name = name;
  weight.shape = std::move(dims);
  // The values are copied because the output tensors and the weights session are released soon
  // after.
  if (data != nullptr) weight.data.assign(data, data + element_count);
  return 0;
}

}  // namespace

// Reads the weights by running their model: it takes no inputs, and each output is one named
// weight. The list is emptied first, so weights from an earlier load do not mix with the new ones.
int32_t SottoStreamingModel::collect_frontend_split_weights(OrtSession* weights_session) {
  frontend_split_weights.clear();
  if (ort_api == nullptr || weights_session == nullptr || !allocator) {
    SOTTO_LOG("ORT Error: %s", "no weights session");
    return -1;
  }
  size_t count = 0;
  if (SOTTO_ORT_FAILED(ort_api, ort_api->SessionGetOutputCount(weights_session, &count), __func__)) return -1;
  // A model without outputs carries no weights, which is reported as 1 before anything is run.
  if (count == 0) {
    SOTTO_LOG("frontend weights model produced no outputs\n");
    return 1;
  }
  OrtNameList names(allocator->ort());
  if (SOTTO_ORT_FAILED(ort_api, names.read(ort_api, weights_session, false), __func__)) return -1;
  OrtValueList outputs(ort_api, count);
  // Null inputs with a count of 0 are intended here. Names and outputs share the same order and
  // count, so index i below refers to one and the same weight in both.
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, weights_session, nullptr, nullptr, 0, names.data(), count,
                               outputs.data(), "weights_session", log_ort_run),
                       __func__)) {
    return 1;
  }
  frontend_split_weights.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    FrontendSplitWeight weight;
    // The first unusable weight ends the collection, and its result goes back unchanged to the
    // function that opened the session.
    if (const int32_t result = read_split_weight(ort_api, outputs[i], names[i], weight); result != 0)
      return result;
    frontend_split_weights.push_back(std::move(weight));
  }
  return 0;
}

// Opens the weights file as a temporary session, copies its outputs and closes it again. The
// session never becomes a member, so both it and its mapping are released before returning.
int32_t SottoStreamingModel::load_frontend_split_weights_from_path(const std::string& path) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %d", -1);
    return -1;
  }
  // The runtime also reads this file while the weights are copied out.
  const OrtModelFileScope in_use(path);
  OrtSession* session = nullptr;
  void* address = nullptr;
  uint64_t length = 0;
  const int32_t result =
      ort_session_from_path(ort_api, env, session_options, path, &session, &address, &length);
  // Either sign of failure is enough. When the call reports 0 but gives no session, -1 is logged
  // in place of the misleading 0.
  if (result != 0 || session == nullptr) {
    if (session != nullptr) ort_api->ReleaseSession(session);
    ort_unmap_model(address, length);
    SOTTO_LOG("Error: %d", result != 0 ? result : -1);
    return -1;
  }
  // The result is kept and returned only after the clean-up, so a failed collection releases the
  // session and the mapping too.
  const int32_t collected = collect_frontend_split_weights(session);
  ort_api->ReleaseSession(session);
  ort_unmap_model(address, length);
  return collected;
}

// The same for a caller's buffer. The session is gone when this returns and the values were
// copied, so the buffer is not needed afterwards.
int32_t SottoStreamingModel::load_frontend_split_weights_from_memory(const void* data, size_t size) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %d", -1);
    return -1;
  }
  OrtSession* session = nullptr;
  const int32_t result = ort_session_from_memory(ort_api, env, session_options, data, size, &session);
  if (result != 0 || session == nullptr) {
    if (session != nullptr) ort_api->ReleaseSession(session);
    SOTTO_LOG("Error: %d", result != 0 ? result : -1);
    return -1;
  }
  const int32_t collected = collect_frontend_split_weights(session);
  ort_api->ReleaseSession(session);
  return collected;
}

// Opens the new decoder completely before giving up the old one, so a failure returns -1 with the
// current decoder still usable.
int32_t SottoStreamingModel::replace_decoder_kv_from_path(const std::string& path) {
  OrtSession* replacement = nullptr;
  Mapping mapping;
  if (open_session_from_path(path, "decoder_kv_session", &replacement, &mapping, __func__) != 0) {
    SOTTO_LOG("Keeping the current decoder: %s could not be opened", path.c_str());
    return -1;
  }
  // The helper that opens sessions overwrites its target without releasing it, so the old pair is
  // released here before the new one is stored.
  release_session(&decoder_kv_session, &decoder_kv_mapping);
  // Otherwise this would keep the address of a session that no longer exists, and a session opened
  // later could be given that same address.
  decoder_names_session_ = nullptr;
  decoder_kv_session = replacement;
  decoder_kv_mapping = mapping;
  return 0;
}

int32_t SottoStreamingModel::replace_decoder_kv_from_memory(const void* data, size_t size) {
  OrtSession* replacement = nullptr;
  if (open_session_from_memory(data, size, "decoder_kv_session", &replacement, __func__) != 0) {
    SOTTO_LOG("Keeping the current decoder: the replacement could not be opened");
    return -1;
  }
  // If the old decoder came from a file, this also unmaps it and leaves the mapping empty, which
  // is right for a decoder read from a buffer.
  release_session(&decoder_kv_session, &decoder_kv_mapping);
  decoder_names_session_ = nullptr;
  decoder_kv_session = replacement;
  return 0;
}

// Gathers pointers to the loaded parts into a view and has streaming_model_problem judge them
// together. The view borrows and owns nothing, so it must not outlive this call. An empty string
// means no problem, which is how load reads it.
std::string SottoStreamingModel::loaded_model_problem() const {
  StreamingModelView view;
  view.api = ort_api;
  view.config = &config;
  view.tokenizer = tokenizer.get();
  view.sample_buffer_size = static_cast<int64_t>(SottoStreamingState::kSampleBufferSize);
  view.frontend_split_weights = &frontend_split_weights;
  view.frontend_session = frontend_session;
  view.encoder_session = encoder_session;
  view.adapter_session = adapter_session;
  view.cross_kv_session = cross_kv_session;
  view.decoder_kv_session = decoder_kv_session;
  return streaming_model_problem(view);
}

// Without a tokenizer, before a load or after one that stopped early, the text is empty and no
// error is raised.
std::string SottoStreamingModel::tokens_to_text(const std::vector<int64_t>& ids) const {
  if (!tokenizer) return std::string();
  return tokenizer->tokens_to_text(ids, true);
}

// Gives an empty list when no tokenizer is loaded.
std::vector<int32_t> SottoStreamingModel::text_to_tokens(const std::string& text) const {
  if (!tokenizer) return {};
  return tokenizer->text_to_tokens(text);
}

// The sizes are reset along with the values, so that a count or a dimension from earlier maps
// cannot be applied to an empty buffer.
void SottoStreamingModel::clear_cross_attention() {
  cross_attention.clear();
  cross_attention_heads = 0;
  cross_attention_frames = 0;
  cross_attention_count = 0;
}
