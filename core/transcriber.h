// The transcriber: one loaded speech recogniser that turns audio buffers into
// transcript lines (voice activity, decoding, key terms, spelling, speakers).
//
// Construction, key terms and the batch pipeline are in transcriber.cpp,
// model loading in transcriber-loading.cpp, the decoding of segments in
// transcriber-decoding.cpp, text cleaning and spelling fusion in
// transcriber-text.cpp, speaker turns in transcriber-speakers.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber-options.h"
#include "core/transcriber-stream.h"
#include "core/transcript-output.h"

class SottoModel;
class SottoStreamingModel;
struct SottoStreamingState;
class SpellingModel;
class SpellingMatcher;
class ContextBiaser;
class VoiceActivityDetector;
struct VoiceActivitySegment;

class Transcriber {
 public:
  // Bit value of the batch call's spelling flag.
  static constexpr uint32_t kSpellingFlag = 2;
  // The rate the transcriber works at; other rates are resampled to it.
  static constexpr int32_t kSampleRate = TranscriberStream::kSampleRate;

  // Builds the transcriber and loads its models as the options say. Throws a
  // runtime error on any failure; nothing is left behind.
  explicit Transcriber(const TranscriberOptions& options);
  ~Transcriber();

  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Replaces the key terms and compiles them for biasing. Throws when key
  // terms are given to a model that cannot apply them.
  void set_keyterms(const std::vector<std::string>& terms);

  // Key terms extracted from context text (empty without a speech model).
  std::vector<std::string> keyterms_from_context(const std::string& context, int32_t max_terms);

  // Transcribes one buffer of mono float audio in a single batch. When `out`
  // is not null it receives the batch stream's transcript, valid until the
  // next batch call or the transcriber's destruction. Throws on failure.
  void transcribe_without_streaming(const float* audio, uint64_t length, int32_t sample_rate, uint32_t flags,
                                    transcript_t** out);

  const TranscriberOptions& get_options() const { return options; }
  bool has_model() const { return model != nullptr; }
  bool has_streaming_model() const { return streaming_model != nullptr; }
  bool has_spelling_model() const { return spelling_model != nullptr; }
  bool has_diarizer() const { return diarizer != nullptr; }
  SpeakerDiarizer* get_diarizer() const { return diarizer.get(); }
  // The batch stream, or null before the first batch call.
  TranscriberStream* get_batch_stream() const { return batch_stream.get(); }
  // The id the next new line would get.
  uint64_t peek_next_line_id() const { return next_line_id.load(); }

  // Replaces every byte that does not start a well-formed UTF-8 sequence
  // with "?".
  static std::string sanitize_text(const std::string& text);

  // Greedy decoding budget: ceil(samples / 16000 * tokens_per_second), at
  // most 256.
  static int32_t token_budget(uint64_t sample_count, float max_tokens_per_second);

  // Clips the turns to each line of the output; returns true when any
  // line's speaker turns changed.
  static bool apply_speaker_turns_to_lines(const std::vector<SpeakerTurn>& turns,
                                           TranscriptStreamOutput& output);

  // Validates a model architecture (0 to 5).
  static void validate_model_arch(uint32_t arch);

  // Picks the diarization model: the given record, else `dir`/`name`.
  static SpeakerDiarizerModel resolve_diarization_model(const SpeakerDiarizerModel& model,
                                                        const std::string& dir, const std::string& name);

 private:
  void load_from_files(const char* path, uint32_t model_arch);
  void load_from_memory(const void* encoder, uint64_t encoder_size, const void* decoder,
                        uint64_t decoder_size, const void* tokenizer, uint64_t tokenizer_size,
                        uint32_t model_arch);
  void load_from_memory_files(uint32_t model_arch);
  // Step of load_from_memory_files: the streaming model from the map.
  void load_streaming_from_memory_files(const uint8_t* tokenizer, uint64_t tokenizer_size,
                                        uint32_t model_arch);
  void build_diarizer();
  void build_spelling_model();
  void release_all();

  // Steps of transcribe_without_streaming: the batch stream with its
  // detector; the speech segments of the whole call's 16 kHz audio.
  std::unique_ptr<TranscriberStream> make_batch_stream() const;
  static std::vector<VoiceActivitySegment> detect_segments(TranscriberStream& stream, const float* audio,
                                                           uint64_t length);

  // Transcribes the updated segments: each one's audio is `audio` (16 kHz,
  // `audio_length` samples) from its start_sample to its end_sample.
  void update_transcript_from_segments(const std::vector<VoiceActivitySegment>& segments, const float* audio,
                                       uint64_t audio_length, TranscriberStream& stream, uint32_t flags,
                                       transcript_t** out);
  // Decodes one segment with the streaming model (never a null text), then
  // its word timing into `words` (seconds from the segment's start), both
  // under the same locks so that a concurrent key-term change cannot come
  // in between.
  std::string transcribe_segment_with_streaming_model(const float* samples, uint64_t count, uint64_t line_id,
                                                      bool is_final, std::vector<TranscriberWord>* words);
  // The two steps above; callers hold keyterm_mutex and streaming_state_mutex.
  std::string decode_streaming_segment(const float* samples, uint64_t count, uint64_t line_id, bool is_final);
  std::vector<TranscriberWord> streaming_word_timing(uint64_t sample_count);
  // Steps of decode_streaming_segment: the segment's samples not yet fed,
  // in whole chunks, through the frontend and the encoder; the decode that
  // starts from the previous tokens of the same line, or the greedy decode
  // (at most `cap` tokens). Failures throw.
  void feed_streaming_audio(const float* samples, uint64_t count, bool is_final);
  std::vector<int32_t> speculative_decode(bool use_biaser);
  std::vector<int32_t> greedy_decode(int32_t cap, bool use_biaser);
  // Decodes one segment with the non-streaming model into the line, with
  // its word timing when asked for; caller holds the output's mutex.
  void decode_segment_with_model(TranscriberLine& line, const float* samples, uint64_t count,
                                 bool is_complete);
  // Shifts segment-relative words by the line's start and makes them the
  // line's words; no words leave the line as it is.
  static void attach_words(TranscriberLine& line, std::vector<TranscriberWord> words);
  bool apply_spelling_fusion(TranscriberLine& line);

  TranscriberOptions options;
  std::unique_ptr<SottoModel> model;
  std::mutex transcribe_mutex;
  std::unique_ptr<SottoStreamingModel> streaming_model;
  std::unique_ptr<SottoStreamingState> streaming_state;
  std::mutex streaming_state_mutex;
  std::unique_ptr<SpeakerDiarizer> diarizer;
  std::unique_ptr<SpellingModel> spelling_model;
  std::mutex spelling_mutex;
  std::unique_ptr<SpellingMatcher> spelling_matcher;
  std::unique_ptr<ContextBiaser> context_biaser;
  std::mutex keyterm_mutex;
  uint64_t streaming_line_id = UINT64_MAX;
  uint64_t streaming_samples_fed = 0;
  std::vector<int32_t> previous_tokens;
  std::vector<float> decode_scores;  // reused by every greedy decode
  std::atomic<uint64_t> next_line_id{0};
  std::unique_ptr<TranscriberStream> batch_stream;
  std::mutex batch_mutex;
};
