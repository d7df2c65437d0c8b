// SpellingModel: a small audio classifier that hears which letter or digit was
// spoken in one transcript line's audio (a fixed window fed to an ONNX Runtime
// session, softmax over its classes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "onnxruntime_c_api.h"

class OrtValueList;

struct SpellingPrediction {
  std::string character;  // class name, except "zero".."nine" become "0".."9"
  float confidence = 0.0f;  // softmax probability of the chosen class
  std::string label;      // the class name as the model lists it
};

class SpellingModel {
 public:
  // Ready to load; never fails (runtime failures are logged).
  SpellingModel(bool log_ort_run, const std::vector<std::string>& providers, const std::string& coreml_cache_dir);
  ~SpellingModel();
  SpellingModel(const SpellingModel&) = delete;
  SpellingModel& operator=(const SpellingModel&) = delete;

  // 0 on success, -1 on failure.
  int32_t load(const std::string& path);
  // The bytes are read in place: keep them valid and unchanged for the life
  // of the model. 0 on success, -1 on failure.
  int32_t load_from_memory(const void* bytes, size_t size);

  // Classifies `count` mono samples at `sample_rate` Hz. Fills `out` and
  // returns 0, or returns -1 leaving `out` untouched.
  int32_t predict(const float* samples, uint64_t count, int32_t sample_rate, SpellingPrediction* out);

  // Settings in force (defaults overridden by the model's metadata).
  int32_t expected_sample_rate() const { return sample_rate; }
  float window_seconds() const { return clip_seconds; }
  const std::string& model_input_name() const { return input_name; }
  const std::string& model_output_name() const { return output_name; }
  const std::vector<std::string>& class_names() const { return classes; }
  uint64_t window_sample_count() const { return window_samples; }
  bool loaded() const { return ort_session_ != nullptr; }

 private:
  void initialize_session_options();
  void apply_default_metadata();
  void populate_metadata_from_session();
  void update_window_samples();
  void release_session();
  // Runs the session on the first window of `count` samples (cut, or padded
  // with silence); 0 with the logits in output[0], -1 after logging.
  int32_t run_window(const float* samples, uint64_t count, OrtValueList& output);

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  OrtSession* ort_session_ = nullptr;
  bool log_ort_run = false;
  std::vector<std::string> providers;
  std::string coreml_cache_dir;
  std::mutex predict_mutex;
  void* model_mapping_address = nullptr;
  uint64_t model_mapping_length = 0;
  int32_t sample_rate = 16000;
  float clip_seconds = 1.0f;
  std::string input_name;
  std::string output_name;
  std::vector<std::string> classes;
  uint64_t window_samples = 16000;
};
