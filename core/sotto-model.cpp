/*
 * Builds and tears down the ONNX Runtime side of SottoModel: the environment, the sessions with
 * their file mappings, and the tokenizer. The constructor prepares what the sessions share and
 * only logs failures, so the open helpers test for a missing API or environment. They open each
 * session into locals and pass it to install_session, which swaps it in only on success. The load
 * methods set the architecture sizes first, then open the encoder, check its input, open the
 * decoder and build the tokenizer. A session and its mapping form a pair that is replaced and
 * released together.
 */
#include "core/sotto-model.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/sotto-utils/debug-utils.h"

namespace {

constexpr char kSpaceMarker[] = "\xE2\x96\x81";

// The sizes that set_model_options_from_arch copies into the model. In both rows model_dim is
// num_kv_heads times head_dim: 8 * 36 = 288 and 8 * 52 = 416.
struct ArchitectureRow {
  int32_t num_layers;
  int32_t num_kv_heads;
  int32_t head_dim;
  int32_t model_dim;
};

// Indexed directly by the SottoModelArch value, so the rows must keep the order of the enum.
constexpr ArchitectureRow kArchitectures[] = {
    {6, 8, 36, 288},  // SOTTO_MODEL_ARCH_TINY
    {8, 8, 52, 416},  // SOTTO_MODEL_ARCH_BASE
};

// The value is checked before it serves as an index. An unknown one returns 1 and leaves the sizes
// in the model as they were.
int32_t set_model_options_from_arch(SottoModel& model, int32_t arch) {
  if (arch != SOTTO_MODEL_ARCH_TINY && arch != SOTTO_MODEL_ARCH_BASE) {
    SOTTO_LOG(
        "Invalid model architecture: %d, must be SOTTO_MODEL_ARCH_TINY (0) or SOTTO_MODEL_ARCH_BASE (1)\n",
        arch);
    return 1;
  }
  const ArchitectureRow& row = kArchitectures[arch];
  model.num_layers = row.num_layers;
  model.num_kv_heads = row.num_kv_heads;
  model.head_dim = row.head_dim;
  model.model_dim = row.model_dim;
  return 0;
}

// The session goes before the mapping because it may still read the mapped file. Both references
// are cleared, so the slot can be filled again or released again.
void release_session(const OrtApi* api, OrtSession*& session, SottoModelMapping& mapping) {
  if (session != nullptr) api->ReleaseSession(session);
  session = nullptr;
  ort_unmap_model(mapping.address, mapping.length);
  mapping = SottoModelMapping();
}

// Takes over a session just opened (result and session of the opening call)
// into `session`/`mapping`, releasing what they held only once the new
// session exists; on failure releases the new one and logs under `function`.
int32_t install_session(const OrtApi* api, int32_t result, OrtSession* opened,
                        SottoModelMapping opened_mapping, OrtSession*& session, SottoModelMapping& mapping,
                        const char* session_name, const char* function) {
  // A failed open may still have left a session or a mapping behind, and both are released here.
  // The session in use is not touched.
  if (result != 0 || opened == nullptr) {
    release_session(api, opened, opened_mapping);
    if (result != 0) {
      SOTTO_LOG_AS(function, "Error: %d", result);
    } else {
      SOTTO_LOG_AS(function, "Error: %s is nullptr", session_name);
    }
    return -1;
  }
  release_session(api, session, mapping);
  session = opened;
  mapping = opened_mapping;
  return 0;
}

// Opens a session from a path (memory-mapped for ".ort" files).
int32_t open_from_path(SottoModel& model, const char* path, OrtSession*& session, SottoModelMapping& mapping,
                       const char* session_name, const char* function) {
  // The API or the environment is null when the constructor could not obtain it, which is where
  // that failure reaches the caller as -1.
  if (model.api == nullptr || model.env == nullptr || path == nullptr) {
    SOTTO_LOG_AS(function, "Error: %d", -1);
    return -1;
  }
  // The results land in locals, not in the members, so the current session keeps its own mapping
  // until install_session decides.
  OrtSession* opened = nullptr;
  SottoModelMapping opened_mapping;
  const int32_t result = ort_session_from_path(model.api, model.env, model.session_options, path, &opened,
                                               &opened_mapping.address, &opened_mapping.length);
  return install_session(model.api, result, opened, opened_mapping, session, mapping, session_name, function);
}

// Opens a session over a caller's buffer, which the session reads in place.
int32_t open_from_memory(SottoModel& model, const void* data, uint64_t size, OrtSession*& session,
                         SottoModelMapping& mapping, const char* session_name, const char* function) {
  if (model.api == nullptr || model.env == nullptr) {
    SOTTO_LOG_AS(function, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  const int32_t result = ort_session_from_memory(model.api, model.env, model.session_options, data,
                                                 static_cast<size_t>(size), &opened);
  // The empty mapping records that there is nothing to unmap, since the buffer belongs to the
  // caller. It also replaces the mapping of an earlier session that came from a file.
  return install_session(model.api, result, opened, SottoModelMapping(), session, mapping, session_name,
                         function);
}

}  // namespace

// Prepares the runtime objects that sessions are opened with. When the API version is unavailable,
// the other runtime members stay null and the open helpers return -1.
SottoModel::SottoModel(bool log_ort_run_flag, float tokens_per_second,
                       const std::vector<std::string>& ort_providers, const std::string& coreml_cache_dir) {
  max_tokens_per_second = tokens_per_second;
  log_ort_run = log_ort_run_flag;
  api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  if (api == nullptr) {
    SOTTO_LOG("ORT Error: ONNX Runtime API version %u is not available", kOrtApiVersion);
    return;
  }
  // A failure here does not stop the constructor; it shows up again when a session is opened.
  SOTTO_LOG_ORT_STATUS(api, ort_create_shared_env(api, ORT_LOGGING_LEVEL_WARNING, "SottoModel", &env));
  SOTTO_LOG_ORT_STATUS(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info));
  allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  name_allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  session_options = ort_create_model_session_options(api, ort_providers, coreml_cache_dir);
}

// Releases in reverse order of dependence: sessions first, then their options, the allocators, the
// memory info and last the environment.
SottoModel::~SottoModel() {
  if (api == nullptr) return;
  release_session(api, encoder_session, encoder_mapping);
  release_session(api, decoder_session, decoder_mapping);
  release_session(api, alignment_session, alignment_mapping);
  if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
  tokenizer.reset();
  // Both allocators were built over memory_info, so they go before it is released.
  allocator.reset();
  name_allocator.reset();
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (env != nullptr) api->ReleaseEnv(env);
}

// Looks at the declared type and shape of input 0 without running the session, so an unsuitable
// encoder is refused at load time.
bool SottoModel::check_encoder_input(const OrtApi* api, const OrtSession* session, const char* function) {
  size_t count = 0;
  if (SOTTO_ORT_FAILED(api, api->SessionGetInputCount(session, &count), function)) return false;
  if (count == 0) {
    SOTTO_LOG_AS(function, "Error: the encoder has no inputs");
    return false;
  }
  const int32_t type = ort_get_input_type(api, session, 0);
  if (type != kOrtFloat) {
    SOTTO_LOG_AS(function, "Error: encoder input 0 has element type %d, expected float (%d)", type,
                 kOrtFloat);
    return false;
  }
  const std::vector<int64_t> shape = ort_get_input_shape(api, session, 0);
  if (shape.size() < 2) {
    SOTTO_LOG_AS(function, "Error: encoder input 0 has %zu dimensions, expected at least 2", shape.size());
    return false;
  }
  for (size_t d = 2; d < shape.size(); ++d) {
    // A negative size marks a free dimension and passes. {1, -1} and {1, -1, 1} are accepted,
    // while {1, -1, 80} is refused because of its last dimension.
    if (shape[d] != 1 && shape[d] >= 0) {
      SOTTO_LOG_AS(function, "Error: encoder input 0 has size %lld in dimension %zu, expected 1",
                   static_cast<long long>(shape[d]), d);
      return false;
    }
  }
  return true;
}

// Stops at the first failure. What was opened before it stays in the members, and the destructor
// releases it.
int32_t SottoModel::load(const char* encoder_path, const char* decoder_path, const char* tokenizer_path,
                         int32_t arch) {
  const int32_t arch_result = set_model_options_from_arch(*this, arch);
  if (arch_result != 0) {
    SOTTO_LOG("Error: %d", arch_result);
    return -1;
  }
  if (open_from_path(*this, encoder_path, encoder_session, encoder_mapping, "encoder_session", __func__) !=
      0) {
    return -1;
  }
  // An encoder that fails the check is released at once, so encoder_session is null again after
  // the error.
  if (!check_encoder_input(api, encoder_session, __func__)) {
    release_session(api, encoder_session, encoder_mapping);
    return -1;
  }
  if (open_from_path(*this, decoder_path, decoder_session, decoder_mapping, "decoder_session", __func__) !=
      0) {
    return -1;
  }
  // Building a std::string from a null pointer is undefined, so null is turned into an exception
  // first. Both sessions are already open by then and stay with the model.
  if (tokenizer_path == nullptr) throw std::invalid_argument("Tokenizer path is null");
  tokenizer = std::make_unique<BinTokenizer>(std::string(tokenizer_path), kSpaceMarker,
                                             BinTokenizerEncoding::kLongestMatch);
  return 0;
}

// Takes the same steps as load, with buffers in place of paths. The encoder and decoder buffers
// are not copied here.
int32_t SottoModel::load_from_memory(const void* encoder_data, uint64_t encoder_size,
                                     const void* decoder_data, uint64_t decoder_size,
                                     const void* tokenizer_data, uint64_t tokenizer_size, int32_t arch) {
  const int32_t arch_result = set_model_options_from_arch(*this, arch);
  if (arch_result != 0) {
    SOTTO_LOG("Error: %d", arch_result);
    return -1;
  }
  // The mapping is passed along although a buffer has none, so that an earlier mapped encoder is
  // unmapped when it is replaced.
  if (open_from_memory(*this, encoder_data, encoder_size, encoder_session, encoder_mapping, "encoder_session",
                       __func__) != 0) {
    return -1;
  }
  if (!check_encoder_input(api, encoder_session, __func__)) {
    release_session(api, encoder_session, encoder_mapping);
    return -1;
  }
  if (open_from_memory(*this, decoder_data, decoder_size, decoder_session, decoder_mapping, "decoder_session",
                       __func__) != 0) {
    return -1;
  }
  tokenizer = std::make_unique<BinTokenizer>(static_cast<const uint8_t*>(tokenizer_data),
                                             static_cast<size_t>(tokenizer_size), kSpaceMarker,
                                             BinTokenizerEncoding::kLongestMatch);
  return 0;
}

// The old and the new decoder exist side by side for a moment, because install_session releases
// the old one only after the new one has opened.
int32_t SottoModel::replace_decoder_from_path(const char* path) {
  return open_from_path(*this, path, decoder_session, decoder_mapping, "decoder_session", __func__);
}

int32_t SottoModel::replace_decoder_from_memory(const void* data, uint64_t size) {
  return open_from_memory(*this, data, size, decoder_session, decoder_mapping, "decoder_session", __func__);
}

// Optional: until this succeeds alignment_session is null, and compute_word_timestamps can use
// only collected cross-attention. Calling it again replaces the earlier model.
int32_t SottoModel::load_alignment_model(const char* path) {
  return open_from_path(*this, path, alignment_session, alignment_mapping, "alignment_session", __func__);
}

int32_t SottoModel::load_alignment_model_from_memory(const void* data, uint64_t size) {
  return open_from_memory(*this, data, size, alignment_session, alignment_mapping, "alignment_session",
                          __func__);
}
