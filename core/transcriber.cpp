#include "core/transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/context-biaser.h"
#include "core/context-extractor.h"
#include "core/sotto-model.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/spelling-fusion.h"
#include "core/spelling-matcher.h"
#include "core/spelling-model.h"
#include "core/voice-activity-detector.h"
#include "core/word-alignment.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kSampleRate = 16000;
constexpr uint64_t kChunkSamples = 1280;
constexpr int32_t kMaxDecodeSteps = 256;

const char kKeytermsNeedStreaming[] =
    "Key-term biasing requires one of the streaming model architectures; the loaded model does not "
    "decode through a path that can apply it.";

// A path exists when the file system reports an entry of any type there; a
// status that cannot be read counts as missing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) return false;
  return fs::exists(status);
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Recording paths already announced in the log, shared by every transcriber.
std::mutex saved_wav_paths_mutex;
std::set<std::string>& saved_wav_paths() {
  static std::set<std::string> paths;
  return paths;
}

// Decoding failures are logged where they happen, then raised with the same
// text: "<what>: <code>".
#define FAIL_WITH_CODE(what, code)                         \
  do {                                                     \
    SOTTO_LOG("%s: %d", what, static_cast<int>(code));     \
    fail(std::string(what) + ": " + std::to_string(code)); \
  } while (0)

}  // namespace

// ---------------------------------------------------------------------------
// TranscriberStream

TranscriberStream::TranscriberStream(std::unique_ptr<VoiceActivityDetector> vad, int32_t id,
                                     const std::string& directory)
    : detector(std::move(vad)),
      output(std::make_unique<TranscriptStreamOutput>()),
      wav_directory(directory),
      stream_id(id) {
  if (wav_directory.empty()) return;
  fs::create_directory(wav_directory);  // an existing folder is fine; failures throw
  std::error_code ec;
  fs::remove(append_path_component(wav_directory, get_wav_filename()), ec);
}

TranscriberStream::~TranscriberStream() = default;

std::string TranscriberStream::get_wav_filename() const {
  if (stream_id == -1) return "input_batch.wav";
  return "input_" + std::to_string(stream_id) + ".wav";
}

void TranscriberStream::save_audio_data_to_wav(const float* samples, uint64_t count, int32_t sample_rate) {
  if (wav_directory.empty()) return;
  if (samples != nullptr && count > 0) {
    const size_t seconds_before = wav_buffer.size() / kSampleRate;
    wav_buffer.insert(wav_buffer.end(), samples, samples + count);
    wav_sample_rate = sample_rate;
    if (wav_buffer.size() / kSampleRate == seconds_before) return;
  }
  const std::string path = append_path_component(wav_directory, get_wav_filename());
  {
    std::lock_guard<std::mutex> lock(saved_wav_paths_mutex);
    if (saved_wav_paths().insert(path).second) {
      SOTTO_LOG("Saving audio data to WAV file: '%s'", path.c_str());
    }
  }
  save_wav_data(path, wav_buffer.data(), wav_buffer.size(), wav_sample_rate);
}

// ---------------------------------------------------------------------------
// Construction

Transcriber::Transcriber(const TranscriberOptions& opts)
    : streaming_state(std::make_unique<SottoStreamingState>()),
      spelling_matcher(std::make_unique<SpellingMatcher>()),
      context_biaser(std::make_unique<ContextBiaser>()) {
  try {
    options = opts;
    if (options.identify_speakers) options.word_timestamps = true;

    std::random_device device("/dev/urandom");
    const uint64_t high = static_cast<uint32_t>(device());
    const uint64_t low = static_cast<uint32_t>(device());
    next_line_id.store((high << 32) | low);

    switch (options.model_source) {
      case SOTTO_MODEL_SOURCE_FILES:
        load_from_files(options.model_path ? options.model_path->c_str() : nullptr, options.model_arch);
        break;
      case SOTTO_MODEL_SOURCE_MEMORY:
        load_from_memory(options.encoder_model_data, options.encoder_model_size, options.decoder_model_data,
                         options.decoder_model_size, options.tokenizer_data, options.tokenizer_size,
                         options.model_arch);
        break;
      case SOTTO_MODEL_SOURCE_MEMORY_FILES:
        load_from_memory_files(options.model_arch);
        break;
      case SOTTO_MODEL_SOURCE_NONE:
        break;
      default:
        fail("Invalid model source: " + std::to_string(options.model_source));
    }

    if (options.identify_speakers) build_diarizer();
    build_spelling_model();

    if (!options.context.empty()) {
      std::vector<std::string> terms = options.keyterms;
      std::vector<std::string> extracted = keyterms_from_context(options.context, options.context_max_terms);
      terms.insert(terms.end(), extracted.begin(), extracted.end());
      set_keyterms(terms);
    } else if (!options.keyterms.empty()) {
      set_keyterms(options.keyterms);
    }
  } catch (...) {
    release_all();
    throw;
  }
}

Transcriber::~Transcriber() { release_all(); }

void Transcriber::release_all() {
  model.reset();
  streaming_model.reset();
  diarizer.reset();
  spelling_model.reset();
  batch_stream.reset();
}

void Transcriber::validate_model_arch(uint32_t arch) {
  if (arch >= 6) fail("Invalid model architecture: " + std::to_string(arch));
}

void Transcriber::load_from_files(const char* path, uint32_t model_arch) {
  if (path == nullptr) fail("Model path is null");
  validate_model_arch(model_arch);
  const std::string folder(path);
  if (!path_exists(folder)) {
    fail("Model directory does not exist at path '" + folder + "'");
  }
  const std::string tokenizer_path = append_path_component(folder, "tokenizer.bin");
  if (!path_exists(tokenizer_path)) {
    fail("Required tokenizer file does not exist at path '" + tokenizer_path + "'");
  }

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
  const int32_t result =
      streaming_model->load(folder.c_str(), tokenizer_path, static_cast<int32_t>(model_arch));
  if (result != 0) {
    fail("Failed to load Sotto streaming models from " + folder + ". Error code: " + std::to_string(result));
  }
  streaming_state->reset(streaming_model->config);
  if (options.word_timestamps) {
    const std::string attention_path = append_path_component(folder, "decoder_kv_with_attention.ort");
    if (path_exists(attention_path) && streaming_model->replace_decoder_kv_from_path(attention_path) != 0) {
      SOTTO_LOG("Warning: Failed to load decoder_kv_with_attention from %s\n", attention_path.c_str());
    }
  }
}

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

void Transcriber::load_from_memory_files(uint32_t model_arch) {
  validate_model_arch(model_arch);
  FileInformationMap& files = options.model_files;
  struct Bytes {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
  };
  auto fetch = [&files](const char* name) {
    if (!files.contains(name)) {
      fail(std::string("Required model asset '") + name +
           "' was not supplied to the in-memory transcriber loader");
    }
    Bytes bytes;
    files.load(name, &bytes.data, &bytes.size);
    return bytes;
  };

  const Bytes tokenizer = fetch("tokenizer.bin");

  if (model_arch <= 1) {
    const Bytes encoder = fetch("encoder_model.ort");
    const Bytes decoder = fetch("decoder_model_merged.ort");
    load_from_memory(encoder.data, encoder.size, decoder.data, decoder.size, tokenizer.data, tokenizer.size,
                     model_arch);
    if (options.word_timestamps) {
      if (files.contains("decoder_with_attention.ort")) {
        const Bytes attention = fetch("decoder_with_attention.ort");
        if (model->replace_decoder_from_memory(attention.data, attention.size) != 0) {
          SOTTO_LOG("Warning: Failed to load %s from memory\n", "decoder_with_attention.ort");
        }
      } else if (files.contains("alignment_model.ort")) {
        const Bytes alignment = fetch("alignment_model.ort");
        if (model->load_alignment_model_from_memory(alignment.data, alignment.size) != 0) {
          SOTTO_LOG("Warning: Failed to load alignment model from memory\n");
        }
      } else {
        SOTTO_LOG("Warning: No word timestamp model supplied in memory, word timestamps disabled\n");
      }
    }
    return;
  }

  Bytes frontend;
  Bytes frontend_weights;
  if (files.contains("frontend.model.ort") && files.contains("frontend.weights.ort")) {
    frontend = fetch("frontend.model.ort");
    frontend_weights = fetch("frontend.weights.ort");
  } else {
    frontend = fetch("frontend.ort");
  }
  const Bytes encoder = fetch("encoder.ort");
  const Bytes adapter = fetch("adapter.ort");
  const Bytes cross_kv = fetch("cross_kv.ort");
  const Bytes decoder_kv = fetch("decoder_kv.ort");
  const Bytes config_bytes = fetch("streaming_config.json");

  streaming_model = std::make_unique<SottoStreamingModel>(options.log_ort_run, options.ort_providers,
                                                          options.coreml_cache_dir);
  const std::string config_text(reinterpret_cast<const char*>(config_bytes.data),
                                static_cast<size_t>(config_bytes.size));
  int32_t result = streaming_model->load_config_from_string(config_text);
  if (result != 0) {
    fail("Failed to parse streaming_config.json from memory. Error code: " + std::to_string(result));
  }
  result = streaming_model->load_from_memory(frontend.data, frontend.size, encoder.data, encoder.size,
                                             adapter.data, adapter.size, cross_kv.data, cross_kv.size,
                                             decoder_kv.data, decoder_kv.size, tokenizer.data, tokenizer.size,
                                             streaming_model->config, static_cast<int32_t>(model_arch),
                                             frontend_weights.data, frontend_weights.size);
  if (result != 0) {
    fail("Failed to load Sotto streaming models from memory. Error code: " + std::to_string(result));
  }
  streaming_state->reset(streaming_model->config);
  if (options.word_timestamps && files.contains("decoder_kv_with_attention.ort")) {
    const Bytes attention = fetch("decoder_kv_with_attention.ort");
    if (streaming_model->replace_decoder_kv_from_memory(attention.data, attention.size) != 0) {
      SOTTO_LOG("Warning: Failed to load %s from memory\n", "decoder_kv_with_attention.ort");
    }
  }
}

SpeakerDiarizerModel Transcriber::resolve_diarization_model(const SpeakerDiarizerModel& model,
                                                            const std::string& dir, const std::string& name) {
  if (model.has_bytes() || !model.path.empty()) return model;
  if (!dir.empty()) {
    SpeakerDiarizerModel resolved;
    resolved.path = dir;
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

void Transcriber::build_diarizer() {
  SpeakerDiarizerOptions diarizer_options;
  diarizer_options.cluster_cadence = options.diarization_cluster_cadence;
  diarizer_options.analyze_cadence = options.diarization_analyze_cadence;
  diarizer_options.cluster_window_sec = options.diarization_cluster_window_sec;

  auto pick = [this](const SpeakerDiarizerModel& own, const char* name) {
    SpeakerDiarizerModel from_map;
    if (options.model_files.contains(name)) {
      options.model_files.load(name, &from_map.data, &from_map.size);
    }
    const bool own_is_set = own.has_bytes() || !own.path.empty();
    return resolve_diarization_model(own_is_set ? own : from_map, options.diarization_model_dir, name);
  };
  diarizer_options.segmentation_model = pick(options.segmentation_model, "segmentation.ort");
  diarizer_options.embedding_model = pick(options.embedding_model, "embedding.ort");
  diarizer = SpeakerDiarizer::create(diarizer_options);
  if (!diarizer) fail("Failed to create the speaker diarizer");
}

void Transcriber::build_spelling_model() {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  if (options.spelling_model_data != nullptr && options.spelling_model_size != 0) {
    bytes = options.spelling_model_data;
    size = options.spelling_model_size;
  } else if (options.model_files.contains("spelling_cnn.ort")) {
    options.model_files.load("spelling_cnn.ort", &bytes, &size);
  }
  const bool have_bytes = bytes != nullptr && size != 0;
  if (!have_bytes && options.spelling_model_path.empty()) return;

  spelling_model =
      std::make_unique<SpellingModel>(options.log_ort_run, options.ort_providers, options.coreml_cache_dir);
  const int32_t result = have_bytes ? spelling_model->load_from_memory(bytes, static_cast<size_t>(size))
                                    : spelling_model->load(options.spelling_model_path);
  if (result != 0) {
    spelling_model.reset();
    fail("Failed to load spelling model. Error code: " + std::to_string(result));
  }
}

// ---------------------------------------------------------------------------
// Key terms

void Transcriber::set_keyterms(const std::vector<std::string>& terms) {
  std::lock_guard<std::mutex> lock(keyterm_mutex);
  if (&terms != &options.keyterms) options.keyterms = terms;
  const std::vector<std::string>& list = options.keyterms;
  context_biaser->clear();
  context_biaser->boost = options.keyterm_boost;
  previous_tokens.clear();
  if (list.empty()) return;

  if (streaming_model) {
    try {
      for (const std::string& term : list) {
        for (const std::string& variant : ContextBiaser::variants_for_term(term)) {
          std::vector<int32_t> tokens = streaming_model->text_to_tokens(variant);
          if (!tokens.empty()) context_biaser->add_token_sequence(tokens);
        }
      }
    } catch (...) {
      // A failed call boosts nothing rather than part of the list.
      context_biaser->clear();
      throw;
    }
    SOTTO_LOG_IF(options.log_output_text, "Compiled %zu key terms for contextual biasing (boost %.2f)",
                 list.size(), static_cast<double>(options.keyterm_boost));
    return;
  }
  if (model) fail(kKeytermsNeedStreaming);
}

std::vector<std::string> Transcriber::keyterms_from_context(const std::string& context, int32_t max_terms) {
  if (streaming_model) {
    SottoStreamingModel* sm = streaming_model.get();
    return ContextExtractor::extract(context, max_terms, [sm](const std::string& text) -> uint64_t {
      try {
        return sm->text_to_tokens(text).size();
      } catch (...) {
        return 0;
      }
    });
  }
  if (model) fail(kKeytermsNeedStreaming);
  return {};
}

// ---------------------------------------------------------------------------
// Batch transcription

int32_t Transcriber::token_budget(uint64_t sample_count, float max_tokens_per_second) {
  const float seconds = static_cast<float>(sample_count) / static_cast<float>(kSampleRate);
  const float budget = std::ceil(seconds * max_tokens_per_second);
  if (std::isnan(budget)) return 0;
  if (budget >= static_cast<float>(kMaxDecodeSteps)) return kMaxDecodeSteps;
  if (budget < 0.0f) return 0;
  return static_cast<int32_t>(budget);
}

std::string Transcriber::sanitize_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    size_t continuation = 0;
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    } else if (byte >= 0xC0 && byte <= 0xDF) {
      continuation = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      continuation = 2;
    } else if (byte >= 0xF0 && byte <= 0xF7) {
      continuation = 3;
    }
    bool well_formed = continuation > 0 && i + continuation < n;
    for (size_t k = 1; well_formed && k <= continuation; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) well_formed = false;
    }
    if (well_formed) {
      out.append(text, i, continuation + 1);
      i += continuation + 1;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

void Transcriber::transcribe_without_streaming(const float* audio, uint64_t length, int32_t sample_rate,
                                               uint32_t flags, transcript_t** out) {
  std::lock_guard<std::mutex> batch_lock(batch_mutex);

  // Refused before anything changes: the previous call's records stay valid.
  if (sample_rate < kVadMinSampleRate || sample_rate > kVadMaxSampleRate) {
    throw std::invalid_argument("Unsupported sample rate " + std::to_string(sample_rate) + " Hz: expected " +
                                std::to_string(kVadMinSampleRate) + " to " +
                                std::to_string(kVadMaxSampleRate) + " Hz");
  }
  if (audio == nullptr && length > 0) throw std::invalid_argument("Audio buffer is null");

  if (!batch_stream) {
    const int32_t hop = options.vad_hop_size;
    int32_t window = 0;
    if (hop > 0) {
      const float hops =
          std::ceil(options.vad_window_duration * static_cast<float>(kSampleRate) / static_cast<float>(hop));
      // Out-of-range settings become 0, which the detector refuses.
      if (hops >= 1.0f && hops < 2147483520.0f) window = static_cast<int32_t>(hops);
    }
    const float max_samples = std::round(options.vad_max_segment_duration * static_cast<float>(kSampleRate));
    uint64_t max_segment_samples = 0;
    if (max_samples > 0.0f) {
      max_segment_samples = max_samples < 1.8e19f ? static_cast<uint64_t>(max_samples) : UINT64_MAX;
    }
    auto detector = std::make_unique<VoiceActivityDetector>(
        options.vad_threshold, window, hop, options.vad_look_behind_sample_count, max_segment_samples);
    // The segments are read from the call's own 16 kHz audio.
    detector->keep_audio = false;
    batch_stream = std::make_unique<TranscriberStream>(std::move(detector), -1, options.save_input_wav_path);
  }
  TranscriberStream& stream = *batch_stream;

  if (!stream.wav_directory.empty()) {
    stream.save_audio_data_to_wav(audio, length, sample_rate);
    stream.save_audio_data_to_wav(nullptr, 0, sample_rate);
  }

  // The whole call's audio at 16 kHz, which the segments' sample ranges
  // refer to: the caller's buffer, or one resampled copy of it.
  std::vector<float> resampled;
  const float* audio16 = audio;
  uint64_t length16 = length;
  if (sample_rate != kSampleRate) {
    resampled = resample_audio(audio, static_cast<size_t>(length), static_cast<float>(sample_rate),
                               static_cast<float>(kSampleRate));
    audio16 = resampled.data();
    length16 = resampled.size();
  }

  std::vector<VoiceActivitySegment> segments;
  {
    std::lock_guard<std::mutex> stream_lock(stream.mutex);
    stream.detector->start();
    {
      // The previous call's records stop being valid here; they are emptied
      // with the lines so that nothing points at freed lines should this call
      // fail before the records are rebuilt.
      TranscriptStreamOutput& output = *stream.output;
      std::lock_guard<std::mutex> output_lock(output.mutex);
      output.line_map.clear();
      output.line_ids.clear();
      output.line_records.clear();
      output.word_records.clear();
      output.word_texts.clear();
      output.speaker_records.clear();
      output.transcript.lines = nullptr;
      output.transcript.line_count = 0;
    }
    stream.detector->process_audio(audio16, static_cast<size_t>(length16), kSampleRate);
    stream.detector->deactivate();
    // Nothing reads the detector's segments again before its next start.
    segments = std::move(stream.detector->segments);
    stream.detector->segments.clear();
  }

  update_transcript_from_segments(segments, audio16, length16, stream, flags, out);

  if (diarizer) {
    const std::vector<SpeakerTurn> turns = diarizer->diarize(audio, length, sample_rate);
    apply_speaker_turns_to_lines(turns, *stream.output);
    stream.output->update_transcript_from_lines();
  }
}

void Transcriber::update_transcript_from_segments(const std::vector<VoiceActivitySegment>& segments,
                                                  const float* audio, uint64_t audio_length,
                                                  TranscriberStream& stream, uint32_t flags,
                                                  transcript_t** out) {
  TranscriptStreamOutput& output = *stream.output;
  const bool spelling = (flags & kSpellingFlag) != 0;
  const bool streaming = options.model_arch >= 2 && options.model_arch <= 5 && streaming_model;

  output.clear_update_flags();

  for (size_t i = 0; i < segments.size(); ++i) {
    const VoiceActivitySegment& segment = segments[i];
    std::lock_guard<std::mutex> output_lock(output.mutex);
    if (!segment.just_updated) continue;

    TranscriberLine line;
    line.start_time = segment.start_time;
    line.duration = segment.end_time - segment.start_time;
    line.is_complete = segment.is_complete;
    line.is_updated = true;
    if (i < output.line_ids.size()) {
      line.id = output.line_ids[i];
    } else {
      line.id = next_line_id.fetch_add(1);
      output.line_ids.push_back(line.id);
    }

    if (segment.start_sample > segment.end_sample || segment.end_sample > audio_length) {
      throw std::logic_error("Speech segment lies outside the audio");
    }
    const float* samples = audio + segment.start_sample;
    const uint64_t count = segment.end_sample - segment.start_sample;
    const auto started = std::chrono::steady_clock::now();
    if (streaming) {
      std::vector<TranscriberWord> words;
      line.text =
          transcribe_segment_with_streaming_model(samples, count, line.id, segment.is_complete, &words);
      attach_words(line, std::move(words));
    } else if (!model) {
      line.text.reset();
    } else if (segment.is_complete || options.decode_incomplete_lines) {
      std::lock_guard<std::mutex> model_lock(transcribe_mutex);
      // Never let attention left by an earlier failed decode reach this line.
      model->cross_attention.clear();
      model->cross_attention_count = 0;
      const char* text = nullptr;
      const int32_t result = model->transcribe(samples, count, &text);
      if (result != 0) FAIL_WITH_CODE("Failed to transcribe", result);
      const std::string decoded = text != nullptr ? text : "";
      SOTTO_LOG_IF(options.log_output_text, "Transcribed text: '%s'", decoded.c_str());
      line.text = sanitize_text(decoded);
      if (options.word_timestamps && segment.is_complete) {
        std::vector<TranscriberWord> words;
        const float seconds = static_cast<float>(count) / static_cast<float>(kSampleRate);
        if (model->compute_word_timestamps(seconds, words) == 0) attach_words(line, std::move(words));
      }
    } else {
      line.text = std::string();
    }
    line.last_transcription_latency_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());

    if (spelling || options.return_audio_data) line.audio_data.assign(samples, samples + count);
    if (spelling && line.is_complete) apply_spelling_fusion(line);

    output.add_or_update_line(line);
  }

  if (!stream.detector->is_active) output.mark_all_lines_as_complete();
  output.update_transcript_from_lines();
  if (out != nullptr) *out = &output.transcript;
}

std::string Transcriber::transcribe_segment_with_streaming_model(const float* samples, uint64_t count,
                                                                 uint64_t line_id, bool is_final,
                                                                 std::vector<TranscriberWord>* words) {
  if (count == 0 || !streaming_model) return std::string();
  std::lock_guard<std::mutex> keyterm_lock(keyterm_mutex);
  std::lock_guard<std::mutex> state_lock(streaming_state_mutex);
  std::string text = decode_streaming_segment(samples, count, line_id, is_final);
  *words = streaming_word_timing(count);
  return text;
}

std::string Transcriber::decode_streaming_segment(const float* samples, uint64_t count, uint64_t line_id,
                                                  bool is_final) {
  SottoStreamingModel& sm = *streaming_model;
  SottoStreamingState* state = streaming_state.get();

  // Never let attention left by an earlier failed decode reach this line.
  sm.clear_cross_attention();

  const uint64_t old_line_id = streaming_line_id;
  if (line_id != old_line_id) {
    state->reset(sm.config);
    streaming_line_id = line_id;
    streaming_samples_fed = 0;
    previous_tokens.clear();
  }

  if (count > streaming_samples_fed) {
    const uint64_t chunks = (count - streaming_samples_fed) / kChunkSamples;
    for (uint64_t k = 0; k < chunks; ++k) {
      const int32_t result =
          sm.process_audio_chunk(state, samples + streaming_samples_fed + k * kChunkSamples, kChunkSamples);
      if (result != 0) {
        // A failed call leaves the state unusable: the next decode starts afresh.
        streaming_line_id = UINT64_MAX;
        FAIL_WITH_CODE("Failed to process audio chunk", result);
      }
    }
    const int32_t result = sm.encode(state, is_final);
    if (result != 0) {
      streaming_line_id = UINT64_MAX;
      FAIL_WITH_CODE("Failed to encode", result);
    }
    streaming_samples_fed += chunks * kChunkSamples;
  }

  if (state->memory_len == 0) return std::string();
  if (!is_final && !options.decode_incomplete_lines) return std::string();

  sm.decoder_reset(state);
  const int32_t cap = token_budget(count, options.max_tokens_per_second);
  const bool use_biaser = context_biaser->term_count != 0;
  const SottoStreamingConfig& config = sm.config;

  std::vector<int32_t> tokens;
  if (line_id == old_line_id && options.use_speculative_decoding && !previous_tokens.empty()) {
    std::vector<int32_t> prefix;
    prefix.reserve(previous_tokens.size());
    for (int32_t token : previous_tokens) {
      if (token != config.bos_id && token != config.eos_id) prefix.push_back(token);
    }
    int32_t* decoded = nullptr;
    int32_t decoded_count = 0;
    const int32_t result =
        sm.decode_full(state, prefix.empty() ? nullptr : prefix.data(), static_cast<int32_t>(prefix.size()),
                       &decoded, &decoded_count, use_biaser ? context_biaser.get() : nullptr);
    if (result != 0) {
      std::free(decoded);
      streaming_line_id = UINT64_MAX;
      FAIL_WITH_CODE("Speculative decode_full failed", result);
    }
    tokens.reserve(static_cast<size_t>(std::max(decoded_count, 0)) + 1);
    tokens.push_back(config.bos_id);
    if (decoded != nullptr) tokens.insert(tokens.end(), decoded, decoded + std::max(decoded_count, 0));
    std::free(decoded);
  } else {
    tokens = greedy_decode(cap, use_biaser);
  }

  previous_tokens = tokens;
  const std::string text = sm.tokens_to_text(std::vector<int64_t>(tokens.begin(), tokens.end()));
  SOTTO_LOG_IF(options.log_output_text, "Streaming model transcribed text: '%s'", text.c_str());
  return sanitize_text(text);
}

std::vector<int32_t> Transcriber::greedy_decode(int32_t cap, bool use_biaser) {
  SottoStreamingModel& sm = *streaming_model;
  const SottoStreamingConfig& config = sm.config;
  const int32_t vocab_size = config.vocab_size;
  std::vector<int32_t> tokens{config.bos_id};
  if (vocab_size > 0) decode_scores.assign(static_cast<size_t>(vocab_size), 0.0f);
  float* scores = vocab_size > 0 ? decode_scores.data() : nullptr;
  if (use_biaser) context_biaser->reset();
  if (cap < 1) return tokens;

  int32_t current = config.bos_id;
  int32_t steps = 0;
  while (true) {
    if (sm.decode_step(streaming_state.get(), current, scores) != 0) break;
    if (use_biaser) context_biaser->apply(scores, vocab_size);
    int32_t next = 0;
    if (vocab_size >= 2) {
      for (int32_t v = 1; v < vocab_size; ++v) {
        if (scores[v] > scores[next]) next = v;
      }
    }
    tokens.push_back(next);
    if (next == config.eos_id) break;
    if (use_biaser) context_biaser->advance(next);
    if (++steps >= cap) break;
    current = next;
  }
  return tokens;
}

std::vector<TranscriberWord> Transcriber::streaming_word_timing(uint64_t sample_count) {
  SottoStreamingModel& sm = *streaming_model;
  std::vector<TranscriberWord> words;
  if (options.word_timestamps && !sm.cross_attention.empty() && !previous_tokens.empty() &&
      sm.config.depth > 0) {
    const int32_t depth = sm.config.depth;
    const int32_t steps = sm.cross_attention_count / depth;
    const int32_t heads = sm.cross_attention_heads;
    const int32_t frames = sm.cross_attention_frames;
    const size_t block = static_cast<size_t>(heads) * static_cast<size_t>(frames);
    if (steps >= 1 && heads >= 1 && frames >= 1 &&
        sm.cross_attention.size() >= static_cast<size_t>(steps) * depth * block) {
      // Blocks come per decoder position, layer after layer; align_words
      // wants [layer][head][step][frame].
      std::vector<float> attention(static_cast<size_t>(steps) * depth * block);
      for (int32_t s = 0; s < steps; ++s) {
        for (int32_t l = 0; l < depth; ++l) {
          const float* source = sm.cross_attention.data() + (static_cast<size_t>(s) * depth + l) * block;
          for (int32_t h = 0; h < heads; ++h) {
            float* target = attention.data() +
                            ((static_cast<size_t>(l) * heads + h) * steps + s) * static_cast<size_t>(frames);
            std::copy(source + static_cast<size_t>(h) * frames, source + static_cast<size_t>(h + 1) * frames,
                      target);
          }
        }
      }
      const float seconds_per_frame =
          (static_cast<float>(sample_count) / static_cast<float>(kSampleRate)) / static_cast<float>(frames);
      words = align_words(attention.data(), depth, heads, steps, frames, previous_tokens, seconds_per_frame,
                          *sm.tokenizer);
    }
  }
  sm.clear_cross_attention();
  return words;
}

void Transcriber::attach_words(TranscriberLine& line, std::vector<TranscriberWord> words) {
  if (words.empty()) return;
  for (TranscriberWord& word : words) {
    word.start += line.start_time;
    word.end += line.start_time;
  }
  line.words = std::move(words);
}

bool Transcriber::apply_spelling_fusion(TranscriberLine& line) {
  if (!line.text) return false;
  const std::string text = *line.text;
  const SpellingMatch match = spelling_matcher->classify(text);
  SpellingPrediction prediction;
  bool have_prediction = false;
  if (spelling_model && !line.audio_data.empty()) {
    std::lock_guard<std::mutex> lock(spelling_mutex);
    have_prediction = spelling_model->predict(line.audio_data.data(), line.audio_data.size(), kSampleRate,
                                              &prediction) == 0;
  }
  const SpellingMatch fused =
      fuse_default(text, match, have_prediction ? &prediction : nullptr, *spelling_matcher);
  if (fused.kind != SpellingMatchKind::kText) return false;
  line.text = fused.text;
  return true;
}

bool Transcriber::apply_speaker_turns_to_lines(const std::vector<SpeakerTurn>& turns,
                                               TranscriptStreamOutput& output) {
  const size_t n = turns.size();
  std::vector<float> running_end(n);
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    const float end = turns[k].start + turns[k].duration;
    running_end[k] = k == 0 ? std::max(end, 0.0f) : std::max(running_end[k - 1], end);
    if (k > 0 && turns[k].start < turns[k - 1].start) sorted = false;
  }

  bool any_changed = false;
  std::lock_guard<std::mutex> lock(output.mutex);
  for (uint64_t id : output.line_ids) {
    auto it = output.line_map.find(id);
    if (it == output.line_map.end()) continue;
    TranscriberLine& line = it->second;
    const float a = line.start_time;
    const float c = a + line.duration;

    std::vector<SpeakerTurn> clipped;
    const size_t first = static_cast<size_t>(std::upper_bound(running_end.begin(), running_end.end(), a) -
                                             running_end.begin());
    for (size_t k = first; k < n; ++k) {
      const SpeakerTurn& t = turns[k];
      if (c <= t.start) {
        if (sorted) break;
        continue;
      }
      const float start = std::max(t.start, a);
      const float duration = std::min(c, t.start + t.duration) - start;
      if (duration > 0.0f) {
        SpeakerTurn piece = t;
        piece.start = start;
        piece.duration = duration;
        clipped.push_back(piece);
      }
    }

    bool changed = clipped.size() != line.speakers.size();
    for (size_t k = 0; !changed && k < clipped.size(); ++k) {
      const SpeakerTurn& x = clipped[k];
      const SpeakerTurn& y = line.speakers[k];
      changed = x.speaker_id != y.speaker_id || std::fabs(x.start - y.start) > 0.1f ||
                std::fabs(x.duration - y.duration) > 0.1f;
    }
    if (changed) {
      line.speakers = std::move(clipped);
      line.has_speaker_changes = true;
      any_changed = true;
    }
  }
  return any_changed;
}
