// Loading a transcriber's models: from a model folder, from the caller's
// buffers or from the in-memory file map; the speaker diarizer and the
// spelling classifier that the options ask for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/sotto-model.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/spelling-model.h"
#include "core/transcriber.h"

namespace fs = std::filesystem;

namespace {

// A path exists when the file system reports an entry of any type there; a
// status that cannot be read counts as missing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) return false;
  return fs::exists(status);
}

// Being marked noreturn lets a function with a return value end in a call to this one, as
// resolve_diarization_model does.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A model file of the in-memory map.
struct ModelBytes {
  // Borrowed, never freed here. The null and zero defaults also serve as the "not supplied" value,
  // which is how a missing split-frontend weights file is passed on to the model.
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// The bytes of `name`, which the map must hold.
ModelBytes fetch_model_file(FileInformationMap& files, const char* name) {
  // Checked before the load so that a missing entry is reported by name. Optional files must be
  // tested with contains() first, since this function raises for them as well.
  if (!files.contains(name)) {
    fail(std::string("Required model asset '") + name +
         "' was not supplied to the in-memory transcriber loader");
  }
  ModelBytes bytes;
  files.load(name, &bytes.data, &bytes.size);
  return bytes;
}

}  // namespace

// Accepts 0 to 5. The loaders treat 0 and 1 as non-streaming and 2 to 5 as streaming, so a new
// number has to be placed in their range tests too. The options' default of UINT32_MAX is refused
// here, which catches an architecture that was never set.
void Transcriber::validate_model_arch(uint32_t arch) {
  if (arch >= 6) fail("Invalid model architecture: " + std::to_string(arch));
}

// Loads either kind of model from a folder, throwing on the first problem that prevents
// transcription. The null test must precede the std::string, which may not be built from a null
// pointer.
void Transcriber::load_from_files(const char* path, uint32_t model_arch) {
  if (path == nullptr) fail("Model path is null");
  validate_model_arch(model_arch);
  const std::string folder(path);
  if (!path_exists(folder)) {
    fail("Model directory does not exist at path '" + folder + "'");
  }
  // Both kinds of model need the tokenizer, so it is checked before the two paths part.
  const std::string tokenizer_path = append_path_component(folder, "tokenizer.bin");
  if (!path_exists(tokenizer_path)) {
    fail("Required tokenizer file does not exist at path '" + tokenizer_path + "'");
  }

  // Non-streaming models: each file is looked up beforehand, so that a missing one is named in the
  // error instead of showing up as a bare result code.
  if (model_arch <= 1) {
    model = std::make_unique<SottoModel>(options.log_ort_run, options.max_tokens_per_second,
                                         options.ort_providers, options.coreml_cache_dir);
    const std::string encoder_path = append_path_component(folder, "encoder_model.ort");
    if (!path_exists(encoder_path)) {
      fail("Required encoder model file does not exist at path '" + encoder_path + "'");
    }
    const std::string decoder_path = append_path_component(folder, "decoder_model_merged.ort");
    if (!path_exists(decoder_path)) {
      fail("Required decoder model file does not exist at path '" + decoder_path + "'");
    }
    const int32_t result = model->load(encoder_path.c_str(), decoder_path.c_str(), tokenizer_path.c_str(),
                                       static_cast<int32_t>(model_arch));
    if (result != 0) {
      fail("Failed to load Sotto models from " + encoder_path + ", " + decoder_path + ", " + tokenizer_path +
           ". Error code: " + std::to_string(result));
    }
    // Word timing is an extra, so trouble here is logged and the load still succeeds. The decoder
    // with attention takes precedence; the alignment model is tried only when that file is absent,
    // not when it is present but fails to load.
    if (options.word_timestamps) {
      const std::string attention_path = append_path_component(folder, "decoder_with_attention.ort");
      const std::string alignment_path = append_path_component(folder, "alignment_model.ort");
      if (path_exists(attention_path)) {
        if (model->replace_decoder_from_path(attention_path.c_str()) != 0) {
          SOTTO_LOG("Warning: Failed to load decoder_with_attention from %s\n", attention_path.c_str());
        }
      } else if (path_exists(alignment_path)) {
        if (model->load_alignment_model(alignment_path.c_str()) != 0) {
          SOTTO_LOG("Warning: Failed to load alignment model from %s\n", alignment_path.c_str());
        }
      } else {
        SOTTO_LOG("Warning: No word timestamp model found, word timestamps disabled\n");
      }
    }
    return;
  }

  streaming_model = std::make_unique<SottoStreamingModel>(options.log_ort_run, options.ort_providers,
                                                          options.coreml_cache_dir);
  // The streaming model gets the folder rather than single file paths. Apart from the tokenizer,
  // its files are not looked up here, so a failure is reported with the folder and the result
  // code.
  const int32_t result =
      streaming_model->load(folder.c_str(), tokenizer_path, static_cast<int32_t>(model_arch));
  if (result != 0) {
    fail("Failed to load Sotto streaming models from " + folder + ". Error code: " + std::to_string(result));
  }
  // Has to follow the successful load, because the state is reset from the loaded model's
  // configuration.
  streaming_state->reset(streaming_model->config);
  if (options.word_timestamps) {
    // There is no alignment fallback for streaming models. An absent file is passed over without a
    // warning; a file that is present but does not load gives one.
    const std::string attention_path = append_path_component(folder, "decoder_kv_with_attention.ort");
    if (path_exists(attention_path) && streaming_model->replace_decoder_kv_from_path(attention_path) != 0) {
      SOTTO_LOG("Warning: Failed to load decoder_kv_with_attention from %s\n", attention_path.c_str());
    }
  }
}

// Serves both the caller's own buffers and load_from_memory_files, which comes here with
// architecture 0 or 1. Streaming models need more parts than these three buffers, so 2 to 5 are
// turned away before anything is built.
void Transcriber::load_from_memory(const void* encoder, uint64_t encoder_size, const void* decoder,
                                   uint64_t decoder_size, const void* tokenizer, uint64_t tokenizer_size,
                                   uint32_t model_arch) {
  if (model_arch >= 2 && model_arch <= 5) {
    fail(
        "Streaming models cannot be loaded from memory with the current API. Use load_from_files "
        "instead.");
  }
  model = std::make_unique<SottoModel>(options.log_ort_run, options.max_tokens_per_second,
                                       options.ort_providers, options.coreml_cache_dir);
  const int32_t result = model->load_from_memory(encoder, encoder_size, decoder, decoder_size, tokenizer,
                                                 tokenizer_size, static_cast<int32_t>(model_arch));
  if (result != 0) {
    fail("Failed to load Sotto models from memory. Error code: " + std::to_string(result));
  }
}

// Picks the named entries out of the options' file map and passes them to the loader for the
// architecture. Required entries are fetched before a model is created, so a missing one raises
// while the model members are still as they were.
void Transcriber::load_from_memory_files(uint32_t model_arch) {
  validate_model_arch(model_arch);
  FileInformationMap& files = options.model_files;
  const ModelBytes tokenizer = fetch_model_file(files, "tokenizer.bin");
  if (model_arch > 1) {
    load_streaming_from_memory_files(tokenizer.data, tokenizer.size, model_arch);
    return;
  }

  const ModelBytes encoder = fetch_model_file(files, "encoder_model.ort");
  const ModelBytes decoder = fetch_model_file(files, "decoder_model_merged.ort");
  load_from_memory(encoder.data, encoder.size, decoder.data, decoder.size, tokenizer.data, tokenizer.size,
                   model_arch);
  // Same precedence as for a folder: the alignment model counts only when the map has no decoder
  // with attention, and a failure costs the word timing but not the load.
  if (options.word_timestamps) {
    if (files.contains("decoder_with_attention.ort")) {
      const ModelBytes attention = fetch_model_file(files, "decoder_with_attention.ort");
      if (model->replace_decoder_from_memory(attention.data, attention.size) != 0) {
        SOTTO_LOG("Warning: Failed to load %s from memory\n", "decoder_with_attention.ort");
      }
    } else if (files.contains("alignment_model.ort")) {
      const ModelBytes alignment = fetch_model_file(files, "alignment_model.ort");
      if (model->load_alignment_model_from_memory(alignment.data, alignment.size) != 0) {
        SOTTO_LOG("Warning: Failed to load alignment model from memory\n");
      }
    } else {
      SOTTO_LOG("Warning: No word timestamp model supplied in memory, word timestamps disabled\n");
    }
  }
}

// Gathers the parts of a streaming model, parses its configuration, loads the sessions and then
// resets the stream state. The order matters, since each of the last two steps uses the
// configuration read before it.
void Transcriber::load_streaming_from_memory_files(const uint8_t* tokenizer, uint64_t tokenizer_size,
                                                   uint32_t model_arch) {
  FileInformationMap& files = options.model_files;
  ModelBytes frontend;
  ModelBytes frontend_weights;
  // The split frontend is used only when both of its files are present. With just one of them, the
  // single-file frontend is required instead, and the weights stay null with size 0.
  if (files.contains("frontend.model.ort") && files.contains("frontend.weights.ort")) {
    frontend = fetch_model_file(files, "frontend.model.ort");
    frontend_weights = fetch_model_file(files, "frontend.weights.ort");
  } else {
    frontend = fetch_model_file(files, "frontend.ort");
  }
  const ModelBytes encoder = fetch_model_file(files, "encoder.ort");
  const ModelBytes adapter = fetch_model_file(files, "adapter.ort");
  const ModelBytes cross_kv = fetch_model_file(files, "cross_kv.ort");
  const ModelBytes decoder_kv = fetch_model_file(files, "decoder_kv.ort");
  const ModelBytes config_bytes = fetch_model_file(files, "streaming_config.json");

  streaming_model = std::make_unique<SottoStreamingModel>(options.log_ort_run, options.ort_providers,
                                                          options.coreml_cache_dir);
  // The map gives a pointer and a size with no promise of a terminating zero, so the text is built
  // from both.
  const std::string config_text(reinterpret_cast<const char*>(config_bytes.data),
                                static_cast<size_t>(config_bytes.size));
  // Must come before load_from_memory, which is given the configuration this call fills in.
  int32_t result = streaming_model->load_config_from_string(config_text);
  if (result != 0) {
    fail("Failed to parse streaming_config.json from memory. Error code: " + std::to_string(result));
  }
  result = streaming_model->load_from_memory(
      frontend.data, frontend.size, encoder.data, encoder.size, adapter.data, adapter.size, cross_kv.data,
      cross_kv.size, decoder_kv.data, decoder_kv.size, tokenizer, tokenizer_size, streaming_model->config,
      static_cast<int32_t>(model_arch), frontend_weights.data, frontend_weights.size);
  if (result != 0) {
    fail("Failed to load Sotto streaming models from memory. Error code: " + std::to_string(result));
  }
  streaming_state->reset(streaming_model->config);
  // The plain decoder is already loaded at this point; this replaces it with one that also gives
  // attention, and a failure is only logged.
  if (options.word_timestamps && files.contains("decoder_kv_with_attention.ort")) {
    const ModelBytes attention = fetch_model_file(files, "decoder_kv_with_attention.ort");
    if (streaming_model->replace_decoder_kv_from_memory(attention.data, attention.size) != 0) {
      SOTTO_LOG_AS("load_from_memory_files", "Warning: Failed to load %s from memory\n",
                   "decoder_kv_with_attention.ort");
    }
  }
}

// Settles where one diarization model comes from: a model that already has bytes or a path is
// returned as it is, without a look at the file system; otherwise `name` is sought in `dir`. With
// neither, or with no such file in the directory, it throws.
SpeakerDiarizerModel Transcriber::resolve_diarization_model(const SpeakerDiarizerModel& model,
                                                            const std::string& dir, const std::string& name) {
  if (model.has_bytes() || !model.path.empty()) return model;
  if (!dir.empty()) {
    SpeakerDiarizerModel resolved;
    resolved.path = dir;
    // Adds a separator only where one is lacking: "models" and "models/" both lead to
    // "models/segmentation.ort".
    if (!ends_with(dir, "/")) resolved.path += "/";
    resolved.path += name;
    if (!path_exists(resolved.path)) {
      fail("Diarization model not found: " + resolved.path +
           ". Download it with the manifest from sotto_get_diarization_dependencies(); see "
           "docs/diarization-models.md.");
    }
    return resolved;
  }
  fail(
      "identify_speakers needs the diarization models, which are downloaded rather than built in. "
      "Set the diarization_model_dir option to a directory holding segmentation.ort and "
      "embedding.ort, or supply them in memory. Missing: " +
      name + ". See docs/diarization-models.md.");
}

// Copies the tuning values and finds both models before creating the diarizer, so a missing model
// raises before any creation starts.
void Transcriber::build_diarizer() {
  SpeakerDiarizerOptions diarizer_options;
  diarizer_options.cluster_cadence = options.diarization_cluster_cadence;
  diarizer_options.analyze_cadence = options.diarization_analyze_cadence;
  diarizer_options.cluster_window_sec = options.diarization_cluster_window_sec;

  // Order of preference: the model set in the options, then the map entry of that name, then the
  // model directory. When the map has no such entry, from_map stays empty and
  // resolve_diarization_model moves on to the directory.
  auto pick = [this](const SpeakerDiarizerModel& own, const char* name) {
    SpeakerDiarizerModel from_map;
    if (options.model_files.contains(name)) {
      options.model_files.load(name, &from_map.data, &from_map.size);
    }
    // A path alone also counts as set, so it beats bytes held in the map.
    const bool own_is_set = own.has_bytes() || !own.path.empty();
    return resolve_diarization_model(own_is_set ? own : from_map, options.diarization_model_dir, name);
  };
  diarizer_options.segmentation_model = pick(options.segmentation_model, "segmentation.ort");
  diarizer_options.embedding_model = pick(options.embedding_model, "embedding.ort");
  diarizer = SpeakerDiarizer::create(diarizer_options);
  if (!diarizer) fail("Failed to create the speaker diarizer");
}

// The classifier is optional. Bytes set in the options win over the map entry, which wins over the
// path; with none of these, the function returns without an error and builds nothing.
void Transcriber::build_spelling_model() {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  if (options.spelling_model_data != nullptr && options.spelling_model_size != 0) {
    bytes = options.spelling_model_data;
    size = options.spelling_model_size;
  } else if (options.model_files.contains("spelling_cnn.ort")) {
    options.model_files.load("spelling_cnn.ort", &bytes, &size);
  }
  // Tested again after the lookup because a map entry may turn out empty, in which case a
  // configured path is still used.
  const bool have_bytes = bytes != nullptr && size != 0;
  if (!have_bytes && options.spelling_model_path.empty()) return;

  spelling_model =
      std::make_unique<SpellingModel>(options.log_ort_run, options.ort_providers, options.coreml_cache_dir);
  const int32_t result = have_bytes ? spelling_model->load_from_memory(bytes, static_cast<size_t>(size))
                                    : spelling_model->load(options.spelling_model_path);
  if (result != 0) {
    // Dropped before raising, so that a non-null spelling_model means one that has loaded.
    spelling_model.reset();
    fail("Failed to load spelling model. Error code: " + std::to_string(result));
  }
}
