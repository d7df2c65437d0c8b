/*
 * Builds a recogniser from its options and runs whole buffers of audio through it. A batch call
 * detects speech segments in 16 kHz audio, decodes them into lines with the streaming or the
 * non-streaming model, and then, if there is a diarizer, adds speaker turns to the lines. The
 * batch stream is made on the first call and reused, so the transcript handed out lives in memory
 * that the next call empties. batch_mutex covers a whole call, while the stream and output mutexes
 * are taken for shorter steps inside it.
 */
#include "core/transcriber.h"

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/context-biaser.h"
#include "core/context-extractor.h"
#include "core/sotto-model.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/spelling-matcher.h"
#include "core/spelling-model.h"
#include "core/voice-activity-detector.h"

namespace {

const char kKeytermsNeedStreaming[] =
    "Key-term biasing requires one of the streaming model architectures; the loaded model does not "
    "decode through a path that can apply it.";

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Transcriber::Transcriber(const TranscriberOptions& opts)
    : streaming_state(std::make_unique<SottoStreamingState>()),
      spelling_matcher(std::make_unique<SpellingMatcher>()),
      context_biaser(std::make_unique<ContextBiaser>()) {
  // The destructor does not run when a constructor throws, so the handler releases the models
  // itself and passes the error on.
  try {
    options = opts;
    // The text range of a speaker turn is worked out from word times, so speakers need them even
    // if the caller did not ask.
    if (options.identify_speakers) options.word_timestamps = true;

    std::random_device device("/dev/urandom");
    // Two 32-bit draws make a random 64-bit first id, which makes clashes between transcribers
    // unlikely. The cast to 64 bits comes before the shift: high 1 and low 5 give 4294967301.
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
      // Without a model, a batch call still makes lines from the speech segments, but their text
      // is absent.
      case SOTTO_MODEL_SOURCE_NONE:
        break;
      default:
        throw std::runtime_error("Invalid model source: " + std::to_string(options.model_source));
    }

    if (options.identify_speakers) build_diarizer();
    build_spelling_model();

    if (!options.context.empty()) {
      // Given terms come first, then those found in the context. This has to follow model loading,
      // because both the extraction and the compiling use the streaming model's tokens.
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

// Destroying batch_stream also ends the life of any transcript a batch call handed out.
void Transcriber::release_all() {
  model.reset();
  streaming_model.reset();
  diarizer.reset();
  spelling_model.reset();
  batch_stream.reset();
}

// ---------------------------------------------------------------------------
// Key terms

void Transcriber::set_keyterms(const std::vector<std::string>& terms) {
  // Held for the whole rebuild, so a decode that holds the same mutex cannot see a half-built set
  // of terms.
  std::lock_guard<std::mutex> lock(keyterm_mutex);
  // The constructor passes options.keyterms itself, which needs no copy.
  if (&terms != &options.keyterms) options.keyterms = terms;
  const std::vector<std::string>& list = options.keyterms;
  context_biaser->clear();
  context_biaser->boost = options.keyterm_boost;
  // These tokens were decoded under the old terms, so the next decode must not start from them.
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
  // Reached only with a non-empty list. If no model is loaded at all, the terms are merely stored
  // in the options.
  if (model) throw std::runtime_error(kKeytermsNeedStreaming);
}

std::vector<std::string> Transcriber::keyterms_from_context(const std::string& context, int32_t max_terms) {
  if (streaming_model) {
    SottoStreamingModel* sm = streaming_model.get();
    // The extractor gets a callback that returns a text's token count. A text that fails to
    // tokenise counts as 0 tokens instead of ending the extraction.
    return ContextExtractor::extract(context, max_terms, [sm](const std::string& text) -> uint64_t {
      try {
        return sm->text_to_tokens(text).size();
      } catch (...) {
        return 0;
      }
    });
  }
  if (model) throw std::runtime_error(kKeytermsNeedStreaming);
  return {};
}

// ---------------------------------------------------------------------------
// Batch transcription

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

  if (!batch_stream) batch_stream = make_batch_stream();
  TranscriberStream& stream = *batch_stream;

  if (!stream.wav_directory.empty()) {
    // The first save appends the audio and may skip the write; the second has no samples and so
    // forces it. A call with 8000 samples in an empty buffer would otherwise leave no file.
    stream.save_audio_data_to_wav(audio, length, sample_rate);
    stream.save_audio_data_to_wav(nullptr, 0, sample_rate);
  }

  // The whole call's audio at 16 kHz, which the segments' sample ranges
  // refer to: the caller's buffer, or one resampled copy of it.
  std::vector<float> resampled;
  const float* audio16 = audio;
  uint64_t length16 = length;
  // audio16 points into resampled from here on, so that vector must stay alive and unchanged until
  // the segments are decoded.
  if (sample_rate != kSampleRate) {
    resampled = resample_audio(audio, static_cast<size_t>(length), static_cast<float>(sample_rate),
                               static_cast<float>(kSampleRate));
    audio16 = resampled.data();
    length16 = resampled.size();
  }

  const std::vector<VoiceActivitySegment> segments = detect_segments(stream, audio16, length16);

  update_transcript_from_segments(segments, audio16, length16, stream, flags, out);

  if (diarizer) {
    // The diarizer gets the caller's audio at its own rate, not the 16 kHz copy.
    const std::vector<SpeakerTurn> turns = diarizer->diarize(audio, length, sample_rate);
    apply_speaker_turns_to_lines(turns, *stream.output);
    // The records were built before the turns were known, so they are built again. A pointer
    // already stored in *out stays good, since the transcript is refreshed in place.
    stream.output->update_transcript_from_lines();
  }
}

std::unique_ptr<TranscriberStream> Transcriber::make_batch_stream() const {
  const int32_t hop = options.vad_hop_size;
  int32_t window = 0;
  if (hop > 0) {
    // Rounds the window up to whole hops: 0.5 s with a hop of 512 is 8000 / 512 = 15.625, so 16.
    // The limits below keep the cast within int32_t, and a NaN fails them too.
    const float hops =
        std::ceil(options.vad_window_duration * static_cast<float>(kSampleRate) / static_cast<float>(hop));
    // Out-of-range settings become 0, which the detector refuses.
    if (hops >= 1.0f && hops < 2147483520.0f) window = static_cast<int32_t>(hops);
  }
  // 15 s becomes 240000 samples. Zero, negative and NaN durations leave 0, and values too large
  // for 64 bits are capped at UINT64_MAX before a cast could overflow.
  const float max_samples = std::round(options.vad_max_segment_duration * static_cast<float>(kSampleRate));
  uint64_t max_segment_samples = 0;
  if (max_samples > 0.0f) {
    max_segment_samples = max_samples < 1.8e19f ? static_cast<uint64_t>(max_samples) : UINT64_MAX;
  }
  auto detector = std::make_unique<VoiceActivityDetector>(
      options.vad_threshold, window, hop, options.vad_look_behind_sample_count, max_segment_samples);
  // The segments are read from the call's own 16 kHz audio.
  detector->keep_audio = false;
  return std::make_unique<TranscriberStream>(std::move(detector), -1, options.save_input_wav_path);
}

std::vector<VoiceActivitySegment> Transcriber::detect_segments(TranscriberStream& stream, const float* audio,
                                                               uint64_t length) {
  // The lock order is stream.mutex, then output.mutex.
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
  stream.detector->process_audio(audio, static_cast<size_t>(length), kSampleRate);
  stream.detector->deactivate();
  // Nothing reads the detector's segments again before its next start.
  std::vector<VoiceActivitySegment> segments = std::move(stream.detector->segments);
  stream.detector->segments.clear();
  return segments;
}

void Transcriber::update_transcript_from_segments(const std::vector<VoiceActivitySegment>& segments,
                                                  const float* audio, uint64_t audio_length,
                                                  TranscriberStream& stream, uint32_t flags,
                                                  transcript_t** out) {
  TranscriptStreamOutput& output = *stream.output;
  const bool spelling = (flags & kSpellingFlag) != 0;
  // Both conditions must hold; otherwise the loop below uses the non-streaming model, or leaves
  // the text absent if there is none.
  const bool streaming = options.model_arch >= 2 && options.model_arch <= 5 && streaming_model;

  // Leaves the flags describing this call alone. It locks output.mutex, so it cannot move inside
  // the loop, where that mutex is held.
  output.clear_update_flags();

  for (size_t i = 0; i < segments.size(); ++i) {
    const VoiceActivitySegment& segment = segments[i];
    // Held while this segment is decoded and released between segments, so other users of the
    // output can get in there.
    std::lock_guard<std::mutex> output_lock(output.mutex);
    if (!segment.just_updated) continue;

    TranscriberLine line;
    line.start_time = segment.start_time;
    line.duration = segment.end_time - segment.start_time;
    line.is_complete = segment.is_complete;
    line.is_updated = true;
    // detect_segments has emptied line_ids, so in a batch call each line takes a new id.
    if (i < output.line_ids.size()) {
      line.id = output.line_ids[i];
    } else {
      line.id = next_line_id.fetch_add(1);
      output.line_ids.push_back(line.id);
    }

    // Checked before the pointer and count are formed: a start of 200 with an end of 100 would
    // wrap the unsigned count to a huge number. Equal bounds pass and give a count of 0.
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
      decode_segment_with_model(line, samples, count, segment.is_complete);
    } else {
      // An unfinished line whose decoding is put off gets an empty text, not an absent one.
      line.text = std::string();
    }
    line.last_transcription_latency_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());

    // Spelling needs the audio even when the caller did not ask for it back, and the copy must
    // come before the fusion that reads it.
    if (spelling || options.return_audio_data) line.audio_data.assign(samples, samples + count);
    if (spelling && line.is_complete) apply_spelling_fusion(line);

    // The line is moved from here, so it must not be read afterwards.
    output.add_or_update_line(line);
  }

  // Both calls lock output.mutex themselves, so they come after the loop's lock is gone.
  if (!stream.detector->is_active) output.mark_all_lines_as_complete();
  output.update_transcript_from_lines();
  if (out != nullptr) *out = &output.transcript;
}
