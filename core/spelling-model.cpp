/*
 * Loads a spelling classifier into ONNX Runtime and turns the start of a recording into one
 * character with a confidence. Construction creates the runtime objects and fills in default
 * settings; loading then creates the session and lets the model's metadata override those
 * settings, and prediction is refused until a session exists. A prediction copies samples into a
 * fixed-size window, runs the session, applies softmax to the logits and maps the winning class
 * name to its character. Predictions on one model take turns through a mutex, and a failed load or
 * prediction is reported as -1.
 */
#include "core/spelling-model.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/ort-utils/sotto-tensor-view.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/spelling-tables.h"

namespace {

// Windows beyond what a tensor record can hold saturate here, so that the
// window size is always representable and predict fails cleanly instead.
constexpr uint64_t kMaxWindowSamples = kSottoTensorMaxBytes / sizeof(float) + 1;

// The value of a custom metadata key, or none when the key is absent, empty
// or cannot be read.
std::optional<std::string> lookup_metadata(const OrtApi* api, const OrtModelMetadata* metadata,
                                           OrtAllocator* allocator, const char* key) {
  char* value = nullptr;
  // A non-null status belongs to the caller and has to be released even when the error itself is
  // ignored.
  if (OrtStatus* status = api->ModelMetadataLookupCustomMetadataMap(metadata, allocator, key, &value)) {
    api->ReleaseStatus(status);
    return std::nullopt;
  }
  if (value == nullptr) return std::nullopt;
  // The string was allocated through this allocator, so it must be freed through the same one, on
  // the empty-value return as well.
  const auto free_value = [allocator](char* p) { allocator->Free(allocator, p); };
  const std::unique_ptr<char, decltype(free_value)> owned(value, free_value);
  if (*value == '\0') return std::nullopt;
  return std::string(value);
}

// The leading base-10 integer of `text` (leading whitespace and a sign
// allowed, trailing characters ignored), if it fits in 32 bits.
std::optional<int32_t> leading_int32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good value. With it cleared, "16000 Hz" gives 16000, and text without a leading
  // number leaves end at begin and gives none.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The leading floating-point number of `text`, if it is finite.
std::optional<float> leading_float(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  // strtof also accepts "inf" and "nan"; the finite test keeps them out of the window size
  // calculation.
  if (end == begin || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Parses ["a", "b", ...]: double-quoted entries separated by any whitespace
// and commas; a backslash takes the next character literally. Anything else
// rejects the whole list.
std::optional<std::vector<std::string>> parse_class_list(const std::string& list) {
  const std::string text = trim(list, " \t\n\v\f\r");
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> classes;
  size_t i = 1;
  // Index of the final bracket. Both loops stop there, so an entry whose closing quote is missing
  // runs into it and rejects the list.
  const size_t close = text.size() - 1;
  while (i < close) {
    const char c = text[i];
    if (is_space(c) || c == ',') {
      ++i;
      continue;
    }
    if (c != '"') return std::nullopt;
    ++i;
    std::string entry;
    bool closed = false;
    while (i < close) {
      char ch = text[i++];
      if (ch == '\\') {
        // A backslash directly before the final bracket has no character to take, so the entry
        // stays unclosed and the list is rejected. Elsewhere the escape lets a quote into a name:
        // "b\"c" is read as b"c.
        if (i >= close) break;
        entry.push_back(text[i++]);
      } else if (ch == '"') {
        closed = true;
        break;
      } else {
        entry.push_back(ch);
      }
    }
    if (!closed) return std::nullopt;
    classes.push_back(std::move(entry));
  }
  // An empty list "[]" is a valid result here; populate_metadata_from_session is what refuses it.
  return classes;
}

}  // namespace

SpellingModel::SpellingModel(bool log_ort_run_flag, const std::vector<std::string>& provider_names,
                             const std::string& cache_dir)
    : log_ort_run(log_ort_run_flag), providers(provider_names), coreml_cache_dir(cache_dir) {
  // GetApi returns null when the linked runtime does not support the requested API version. The
  // defaults are still applied, so the settings getters work, and load then returns -1.
  api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  if (api == nullptr) {
    SOTTO_LOG("ORT Error: ONNX Runtime API version %u is not available", kOrtApiVersion);
    apply_default_metadata();
    return;
  }
  // Failures here do not stop construction. load tests env and session_options for null and
  // predict tests memory_info, so a missing object turns into -1 there.
  SOTTO_LOG_ORT_STATUS(api, ort_create_shared_env(api, ORT_LOGGING_LEVEL_WARNING, "SpellingModel", &env));
  SOTTO_LOG_ORT_STATUS(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info));
  initialize_session_options();
  apply_default_metadata();
}

SpellingModel::~SpellingModel() {
  if (api != nullptr) {
    // The session goes first, before the environment and the file mapping it was created from.
    if (ort_session_) api->ReleaseSession(ort_session_);
    if (session_options) api->ReleaseSessionOptions(session_options);
    if (memory_info) api->ReleaseMemoryInfo(memory_info);
    if (env) api->ReleaseEnv(env);
  }
  if (model_mapping_address) ort_unmap_model(model_mapping_address, model_mapping_length);
}

void SpellingModel::initialize_session_options() {
  session_options = ort_create_model_session_options(api, providers, coreml_cache_dir);
}

void SpellingModel::apply_default_metadata() {
  const spelling_fusion_data::SpellingMeta meta = spelling_fusion_data::default_meta();
  sample_rate = meta.sample_rate;
  clip_seconds = meta.clip_seconds;
  input_name = meta.input_name;
  output_name = meta.output_name;
  classes = meta.classes;
  update_window_samples();
}

void SpellingModel::update_window_samples() {
  const float product = clip_seconds * static_cast<float>(sample_rate);
  // Written as a negated comparison because NaN fails it too. A zero or negative product also ends
  // up as a window of one sample.
  if (!(product >= 1.0f)) {  // below 1 (or not a number)
    window_samples = 1;
  } else if (product >= static_cast<float>(kMaxWindowSamples)) {
    window_samples = kMaxWindowSamples;
  } else {
    window_samples = static_cast<uint64_t>(std::llround(product));
  }
}

// Drops the session and then the mapping behind it, in that order. Each handle is nulled after
// release, so calling this again, or the destructor running later, does not free anything twice.
void SpellingModel::release_session() {
  if (ort_session_) {
    api->ReleaseSession(ort_session_);
    ort_session_ = nullptr;
  }
  if (model_mapping_address) {
    ort_unmap_model(model_mapping_address, model_mapping_length);
    model_mapping_address = nullptr;
    model_mapping_length = 0;
  }
}

int32_t SpellingModel::load(const std::string& path) {
  if (api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %s", "the ONNX Runtime environment or session options are missing");
    return -1;
  }
  // The old model goes before the new one is opened, because the helper writes straight into these
  // fields. A failed load therefore leaves no model loaded, not the previous one.
  release_session();
  const int32_t result = ort_session_from_path(api, env, session_options, path, &ort_session_,
                                               &model_mapping_address, &model_mapping_length);
  if (result != 0) {
    SOTTO_LOG("Error: %d", result);
    // Clears whatever the helper had filled in before it failed, including a mapping without a
    // session.
    release_session();
    return -1;
  }
  if (ort_session_ == nullptr) {
    SOTTO_LOG("Error: ort_session_ is nullptr");
    release_session();
    return -1;
  }
  populate_metadata_from_session();
  return 0;
}

int32_t SpellingModel::load_from_memory(const void* bytes, size_t size) {
  if (api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %s", "the ONNX Runtime environment or session options are missing");
    return -1;
  }
  release_session();
  // This path records no mapping: the bytes stay the caller's, and the destructor has nothing to
  // unmap for them.
  const int32_t result = ort_session_from_memory(api, env, session_options, bytes, size, &ort_session_);
  if (result != 0) {
    SOTTO_LOG("Error: %d", result);
    release_session();
    return -1;
  }
  if (ort_session_ == nullptr) {
    SOTTO_LOG("Error: ort_session_ is nullptr");
    return -1;
  }
  populate_metadata_from_session();
  return 0;
}

// Metadata is optional, so an error here does not fail the load; the settings already in force
// stay. The same holds key by key: a value that is absent, empty or unparseable leaves its setting
// alone.
void SpellingModel::populate_metadata_from_session() {
  OrtModelMetadata* raw_metadata = nullptr;
  if (OrtStatus* status = api->SessionGetModelMetadata(ort_session_, &raw_metadata)) {
    api->ReleaseStatus(status);
    return;
  }
  // The deleter releases the metadata on the early return below too.
  const auto release_metadata = [this](OrtModelMetadata* m) { api->ReleaseModelMetadata(m); };
  std::unique_ptr<OrtModelMetadata, decltype(release_metadata)> metadata(raw_metadata, release_metadata);
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api->GetAllocatorWithDefaultOptions(&allocator)) {
    api->ReleaseStatus(status);
    return;
  }
  if (auto value = lookup_metadata(api, metadata.get(), allocator, "sample_rate")) {
    if (auto rate = leading_int32(*value)) sample_rate = *rate;
  }
  if (auto value = lookup_metadata(api, metadata.get(), allocator, "clip_seconds")) {
    if (auto seconds = leading_float(*value)) clip_seconds = *seconds;
  }
  if (auto value = lookup_metadata(api, metadata.get(), allocator, "input_name")) input_name = *value;
  if (auto value = lookup_metadata(api, metadata.get(), allocator, "output_name")) output_name = *value;
  if (auto value = lookup_metadata(api, metadata.get(), allocator, "classes")) {
    auto list = parse_class_list(*value);
    // Refusing an empty list keeps classes non-empty, which predict relies on when it passes at
    // least one logit to most_likely_class.
    if (list && !list->empty()) classes = std::move(*list);
  }
  metadata.reset();
  // Needed because the rate or the clip length may just have changed, and the window is derived
  // from both.
  update_window_samples();
}

namespace {

// Whether a run output holds logits to read: a non-scalar, non-empty float
// tensor.
bool holds_float_logits(const OrtApi* api, const OrtValue* value) {
  uint64_t elements = 1;
  const std::vector<int64_t> shape = ort_get_value_shape(api, value);
  if (shape.empty()) return false;
  // A zero or negative dimension makes the product 0, so {1, 36} counts 36 elements and {1, 0}
  // counts none.
  for (int64_t d : shape) elements *= d > 0 ? static_cast<uint64_t>(d) : 0;
  if (elements == 0) return false;
  if (ort_get_value_type(api, value) != kOrtFloat) {
    std::fprintf(stderr, "Tensor data type is not float\n");
    return false;
  }
  return true;
}

// The most likely class of the softmax over `n` logits (n >= 1) and its
// probability (lowest index on ties); false when the exponentials sum to 0 or
// to no finite number.
bool most_likely_class(const float* logits, size_t n, size_t* best, float* best_p) {
  float largest = logits[0];
  for (size_t i = 1; i < n; ++i) {
    if (logits[i] > largest) largest = logits[i];
  }
  // Subtracting the largest logit leaves the probabilities unchanged but keeps every exponent at
  // or below 0, so large logits cannot overflow exp. For logits 2 and 0 the terms are 1 and about
  // 0.135, and the first class gets about 0.88.
  std::vector<float> e(n);
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    e[i] = std::exp(logits[i] - largest);
    sum += e[i];
  }
  // A NaN or positive infinite logit makes the sum NaN, and is caught here.
  if (sum == 0.0f || !std::isfinite(sum)) return false;
  *best = 0;
  *best_p = e[0] / sum;
  for (size_t i = 1; i < n; ++i) {
    // The strict comparison keeps the earlier class on a tie.
    const float p = e[i] / sum;
    if (p > *best_p) {
      *best_p = p;
      *best = i;
    }
  }
  return true;
}

}  // namespace

int32_t SpellingModel::predict(const float* samples, uint64_t count, int32_t rate, SpellingPrediction* out) {
  if (out == nullptr || ort_session_ == nullptr || samples == nullptr || count == 0) return -1;
  // Audio is not resampled; the caller has to supply the model's own rate, as expected_sample_rate
  // reports it.
  if (rate != sample_rate) {
    SOTTO_LOG("SpellingModel::predict sample_rate mismatch: got %d, expected %d", rate, sample_rate);
    return -1;
  }
  // Held until return, so the session run and the reading of its output happen for one caller at a
  // time.
  std::lock_guard<std::mutex> lock(predict_mutex);
  if (memory_info == nullptr) return -1;

  // Only float models are served: check before any data is copied in.
  const int32_t input_type = ort_get_input_type(api, ort_session_, 0);
  if (input_type != kOrtFloat) {
    SOTTO_LOG("SpellingModel::predict input element type %d is not float", input_type);
    return -1;
  }

  OrtValueList output(api, 1);
  // Exceptions from the steps below, such as a failed allocation, are turned into -1 and do not
  // reach the caller.
  try {
    if (run_window(samples, count, output) != 0) return -1;
    if (output[0] == nullptr) return -1;

    // Check the output before copying it out: a scalar or empty output has
    // no logits, and only float logits are read.
    if (!holds_float_logits(api, output[0])) return -1;

    SottoTensorView logits_view(api, output[0], "spelling_logits");
    output.clear();
    const uint64_t total = logits_view.element_count();
    if (total == 0) return -1;
    // Takes the smaller of the two sizes so that best is a valid index into classes. With 40
    // logits and 36 classes the last 4 logits are ignored; with 30 logits the last 6 classes
    // cannot be chosen.
    const size_t n = static_cast<size_t>(total < classes.size() ? total : classes.size());
    size_t best = 0;
    float best_p = 0.0f;
    if (!most_likely_class(logits_view.data_as<float>(), n, &best, &best_p)) return -1;

    const std::string& label = classes[best];
    const auto& digits = spelling_fusion_data::spell_class_to_char();
    auto digit = digits.find(label);
    // A label such as "seven" becomes "7", while "b" has no entry and is used as it is. out is
    // written after the last check, so a rejected prediction leaves it alone.
    out->character = digit != digits.end() ? digit->second : label;
    out->confidence = best_p;
    out->label = label;
    return 0;
  } catch (const std::exception& e) {
    SOTTO_LOG("SpellingModel::predict failed: %s", e.what());
    return -1;
  }
}

int32_t SpellingModel::run_window(const float* samples, uint64_t count, OrtValueList& output) {
  // The window: the first samples, cut or padded with silence at the end.
  SottoTensorView input({1, static_cast<int64_t>(window_samples)}, SOTTO_TENSOR_FLOAT32, nullptr, input_name);
  if (!input.valid()) return -1;
  // With a window of 16000, a clip of 20000 samples loses its last 4000, and one of 8000 fills the
  // first half. The rest is not written here, so the padding depends on the view starting out
  // zeroed.
  const uint64_t copied = count < window_samples ? count : window_samples;
  std::memcpy(input.data(), samples, copied * sizeof(float));

  const OrtValuePtr input_value = ort_own_value(api, input.create_ort_value(api, memory_info));
  if (input_value == nullptr) return -1;
  // These pointers borrow from the member strings, which must not change during the run.
  const char* input_names[] = {input_name.c_str()};
  const char* output_names[] = {output_name.c_str()};
  const OrtValue* inputs[] = {input_value.get()};
  OrtStatus* status = ort_run(api, ort_session_, input_names, inputs, 1, output_names, 1, output.data(),
                              "ort_session_", log_ort_run);
  if (status != nullptr) {
    // The message belongs to the status, so it has to be logged before the status is released.
    SOTTO_LOG_AS("predict", "SpellingModel::predict ORT error: %s", api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return -1;
  }
  return 0;
}
