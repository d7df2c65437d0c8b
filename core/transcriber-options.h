// Everything that configures one Transcriber, and the parsing of name/value
// option texts into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sotto-records.h"
#include "core/sotto-utils/file-utils.h"

// Where a transcriber's speech models come from.
enum : int32_t {
  SOTTO_MODEL_SOURCE_FILES = 0,         // the folder `model_path`
  SOTTO_MODEL_SOURCE_MEMORY = 1,        // encoder, decoder and tokenizer buffers
  SOTTO_MODEL_SOURCE_MEMORY_FILES = 2,  // the named entries of `model_files`
  SOTTO_MODEL_SOURCE_NONE = 3,          // no speech model ("skip_transcription")
};

// One diarization model: bytes (when `data` is non-null and `size` non-zero)
// win over `path`.
struct SpeakerDiarizerModel {
  std::string path;
  const uint8_t* data = nullptr;  // not owned
  uint64_t size = 0;

  bool has_bytes() const { return data != nullptr && size != 0; }
};

// What the speaker diarizer is built from.
struct SpeakerDiarizerOptions {
  double cluster_cadence = 2.0;
  double analyze_cadence = 0.0;
  double cluster_window_sec = 120.0;
  SpeakerDiarizerModel segmentation_model;
  SpeakerDiarizerModel embedding_model;
};

struct TranscriberOptions {
  int32_t model_source = SOTTO_MODEL_SOURCE_FILES;
  // Model folder for source 0: the library's own copy of the caller's path;
  // no value when the caller passed a null path.
  std::optional<std::string> model_path;
  uint32_t model_arch = UINT32_MAX;
  FileInformationMap model_files;

  // Model bytes for source 1 (not owned; the owner keeps them alive).
  const uint8_t* encoder_model_data = nullptr;
  uint64_t encoder_model_size = 0;
  const uint8_t* decoder_model_data = nullptr;
  uint64_t decoder_model_size = 0;
  const uint8_t* tokenizer_data = nullptr;
  uint64_t tokenizer_size = 0;

  std::string spelling_model_path;
  const uint8_t* spelling_model_data = nullptr;  // not owned; wins over the path
  uint64_t spelling_model_size = 0;

  bool identify_speakers = false;
  std::string diarization_model_dir;
  SpeakerDiarizerModel segmentation_model;
  SpeakerDiarizerModel embedding_model;

  float transcription_interval = 0.5f;  // accepted and stored; nothing reads it
  float vad_threshold = 0.5f;
  float vad_window_duration = 0.5f;  // seconds
  int32_t vad_hop_size = 512;        // samples
  uint64_t vad_look_behind_sample_count = 8192;
  float vad_max_segment_duration = 15.0f;  // seconds
  float max_tokens_per_second = 6.5f;
  bool use_speculative_decoding = true;
  bool decode_incomplete_lines = true;
  std::vector<std::string> keyterms;
  float keyterm_boost = 2.0f;
  std::string context;
  int32_t context_max_terms = 0;  // 0 or less: 200
  float diarization_cluster_cadence = 2.0f;
  float diarization_analyze_cadence = 0.0f;
  float diarization_cluster_window_sec = 120.0f;
  std::string save_input_wav_path;
  bool log_ort_run = false;
  std::vector<std::string> ort_providers;
  std::string coreml_cache_dir;
  bool return_audio_data = true;
  bool log_output_text = false;
  bool word_timestamps = false;
};

// Ordered (name, value) option pairs.
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// The caller's option records as pairs: names lower-cased (ASCII letters
// only), values copied byte for byte. A null `options` with a count of 0 gives
// the empty list.
OptionPairs parse_option_vector(const sotto_option_t* options, uint64_t options_count);

// Applies the pairs to `options` in order. Throws std::runtime_error on an
// unknown name ("Unknown transcriber option: '<name>', value=<value>") or a
// value its parser refuses; pairs before the failing one are already applied.
// "log_api_calls" is accepted here and sets the process-wide API-call logging
// switch.
void parse_transcriber_options(const OptionPairs& pairs, TranscriberOptions& options);

// A comma-separated key-term text as a list: split at every ",", pieces
// trimmed of spaces and tabs, empty pieces dropped, order and duplicates kept.
// Null gives the empty list.
std::vector<std::string> parse_keyterms(const char* text);
std::vector<std::string> parse_keyterms(const std::string& text);

// The process-wide API-call logging switch of the flat interface.
bool sotto_api_call_logging_enabled();
void sotto_set_api_call_logging(bool enabled);
