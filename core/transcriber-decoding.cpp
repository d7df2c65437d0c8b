// Decoding of one speech segment: the streaming model's chunk feeding,
// encoding and greedy loop with key-term boosting (or its speculative full
// decode of the same line), the non-streaming model's call, and the word
// timing of both.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/context-biaser.h"
#include "core/sotto-model.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/transcriber.h"
#include "core/word-alignment.h"

namespace {

// Audio reaches the streaming model in pieces of exactly this size. A shorter rest is neither fed
// nor counted, so a later, longer call for the same line can pick it up.
constexpr uint64_t kChunkSamples = 1280;
// Ceiling of token_budget, whatever rate the options ask for.
constexpr int32_t kMaxDecodeSteps = 256;
// The function the steps of decode_streaming_segment log their failures under.
constexpr char kDecodeSegment[] = "decode_streaming_segment";

}  // namespace

// Decoding failures are logged where they happen (under `function`), then
// raised with the same text: "<what>: <code>".
#define FAIL_WITH_CODE(function, what, code)                                   \
  do {                                                                         \
    SOTTO_LOG_AS(function, "%s: %d", what, static_cast<int>(code));            \
    throw std::runtime_error(std::string(what) + ": " + std::to_string(code)); \
  } while (0)

int32_t Transcriber::token_budget(uint64_t sample_count, float max_tokens_per_second) {
  const float seconds = static_cast<float>(sample_count) / static_cast<float>(kSampleRate);
  const float budget = std::ceil(seconds * max_tokens_per_second);
  if (std::isnan(budget)) return 0;
  if (budget >= static_cast<float>(kMaxDecodeSteps)) return kMaxDecodeSteps;
  if (budget < 0.0f) return 0;
  return static_cast<int32_t>(budget);
}

// Holds the model lock to the end because the word timing reads back from the shared model after
// the transcription call. A failed call raises before the line is touched.
void Transcriber::decode_segment_with_model(TranscriberLine& line, const float* samples, uint64_t count,
                                            bool is_complete) {
  const char* fn = "update_transcript_from_segments";
  std::lock_guard<std::mutex> model_lock(transcribe_mutex);
  // Never let attention left by an earlier failed decode reach this line.
  model->cross_attention.clear();
  model->cross_attention_count = 0;
  const char* text = nullptr;
  const int32_t result = model->transcribe(samples, count, &text);
  if (result != 0) FAIL_WITH_CODE(fn, "Failed to transcribe", result);
  const std::string decoded = text != nullptr ? text : "";
  if (options.log_output_text) SOTTO_LOG_AS(fn, "Transcribed text: '%s'", decoded.c_str());
  line.text = sanitize_text(decoded);
  // A non-zero timing result is not raised: the line keeps its new text and its words stay as they
  // were.
  if (options.word_timestamps && is_complete) {
    std::vector<TranscriberWord> words;
    const float seconds = static_cast<float>(count) / static_cast<float>(kSampleRate);
    if (model->compute_word_timestamps(seconds, words) == 0) attach_words(line, std::move(words));
  }
}

// Takes the key-term lock before the state lock; code that needs both must keep this order or risk
// a deadlock. Both stay held through the word timing, which reads the tokens and attention of this
// very decode. With no samples or no model, `words` is left untouched.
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

  // The former id is kept because the block below overwrites the member, and the choice of decoder
  // further down must still know whether this line was already in progress.
  const uint64_t old_line_id = streaming_line_id;
  if (line_id != old_line_id) {
    state->reset(sm.config);
    streaming_line_id = line_id;
    streaming_samples_fed = 0;
    previous_tokens.clear();
  }

  if (count > streaming_samples_fed) feed_streaming_audio(samples, count, is_final);

  if (state->memory_len == 0) return std::string();
  // The audio has been fed and encoded by now, so skipping the text of an unfinished line loses no
  // sound; a later call continues from the same state.
  if (!is_final && !options.decode_incomplete_lines) return std::string();

  sm.decoder_reset(state);
  const int32_t cap = token_budget(count, options.max_tokens_per_second);
  const bool use_biaser = context_biaser->term_count != 0;

  std::vector<int32_t> tokens;
  // The speculative path needs an earlier result for this same line as its draft. The token cap
  // applies to the greedy path alone.
  if (line_id == old_line_id && options.use_speculative_decoding && !previous_tokens.empty()) {
    tokens = speculative_decode(use_biaser);
  } else {
    tokens = greedy_decode(cap, use_biaser);
  }

  // Serves twice: as the draft for the next speculative decode and as the token list that
  // streaming_word_timing aligns.
  previous_tokens = tokens;
  const std::string text = sm.tokens_to_text(std::vector<int64_t>(tokens.begin(), tokens.end()));
  SOTTO_LOG_IF(options.log_output_text, "Streaming model transcribed text: '%s'", text.c_str());
  return sanitize_text(text);
}

void Transcriber::feed_streaming_audio(const float* samples, uint64_t count, bool is_final) {
  SottoStreamingModel& sm = *streaming_model;
  SottoStreamingState* state = streaming_state.get();
  // The caller has checked that count exceeds the samples fed, so the unsigned subtraction cannot
  // wrap. With 3000 samples and none fed, 2 chunks go in and 440 samples wait; at 4000 samples,
  // (4000 - 2560) / 1280 gives 1 more.
  const uint64_t chunks = (count - streaming_samples_fed) / kChunkSamples;
  for (uint64_t k = 0; k < chunks; ++k) {
    const int32_t result =
        sm.process_audio_chunk(state, samples + streaming_samples_fed + k * kChunkSamples, kChunkSamples);
    if (result != 0) {
      // A failed call leaves the state unusable: the next decode starts afresh.
      streaming_line_id = UINT64_MAX;
      FAIL_WITH_CODE(kDecodeSegment, "Failed to process audio chunk", result);
    }
  }
  // Runs even when no whole chunk was available, so the model still learns that the line is final.
  const int32_t result = sm.encode(state, is_final);
  if (result != 0) {
    streaming_line_id = UINT64_MAX;
    FAIL_WITH_CODE(kDecodeSegment, "Failed to encode", result);
  }
  // Advanced only after the encoding succeeded; the loop above therefore adds its own offset k to
  // the old value.
  streaming_samples_fed += chunks * kChunkSamples;
}

// Offers the previous tokens to decode_full as a draft. Start and end tokens are stripped from it,
// and the start token is put back in front of the result so that both decoders return lists of the
// same form.
std::vector<int32_t> Transcriber::speculative_decode(bool use_biaser) {
  SottoStreamingModel& sm = *streaming_model;
  SottoStreamingState* state = streaming_state.get();
  const SottoStreamingConfig& config = sm.config;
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
    // The output buffer belongs to this function on failure too; freeing a null pointer does
    // nothing.
    std::free(decoded);
    streaming_line_id = UINT64_MAX;
    FAIL_WITH_CODE(kDecodeSegment, "Speculative decode_full failed", result);
  }
  std::vector<int32_t> tokens;
  tokens.reserve(static_cast<size_t>(std::max(decoded_count, 0)) + 1);
  tokens.push_back(config.bos_id);
  if (decoded != nullptr) tokens.insert(tokens.end(), decoded, decoded + std::max(decoded_count, 0));
  std::free(decoded);
  return tokens;
}

// Picks the best-scoring token at each step and feeds it back as the next input. The start token
// is not counted against the cap, so a cap of 3 returns at most 4 tokens; a cap below 1 returns
// the start token alone.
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
    // A failing step ends the loop without raising, and the tokens gathered so far become the
    // result.
    if (sm.decode_step(streaming_state.get(), current, scores) != 0) break;
    if (use_biaser) context_biaser->apply(scores, vocab_size);
    int32_t next = 0;
    if (vocab_size >= 2) {
      for (int32_t v = 1; v < vocab_size; ++v) {
        // The strict comparison lets the lowest token id win a tie.
        if (scores[v] > scores[next]) next = v;
      }
    }
    tokens.push_back(next);
    // The end token is already in the list here, but the biaser is not advanced with it.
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
    // The count covers one block per layer and decoder position, so 24 blocks at depth 4 mean 6
    // positions.
    const int32_t steps = sm.cross_attention_count / depth;
    const int32_t heads = sm.cross_attention_heads;
    const int32_t frames = sm.cross_attention_frames;
    const size_t block = static_cast<size_t>(heads) * static_cast<size_t>(frames);
    // The size test keeps attention_by_layer from reading past the stored data when the counts and
    // the buffer disagree.
    if (steps >= 1 && heads >= 1 && frames >= 1 &&
        sm.cross_attention.size() >= static_cast<size_t>(steps) * depth * block) {
      // Blocks come per decoder position, layer after layer.
      const std::vector<float> attention =
          attention_by_layer(sm.cross_attention.data(), depth, heads, steps, frames);
      // Spreads the segment's duration evenly over the frames: 2 seconds over 100 frames give 0.02
      // seconds each.
      const float seconds_per_frame =
          (static_cast<float>(sample_count) / static_cast<float>(kSampleRate)) / static_cast<float>(frames);
      words = align_words(attention.data(), depth, heads, steps, frames, previous_tokens, seconds_per_frame,
                          *sm.tokenizer);
    }
  }
  sm.clear_cross_attention();
  return words;
}

// Word times arrive relative to the start of the segment and are shifted to the line's own time.
// An empty list keeps the words the line already has.
void Transcriber::attach_words(TranscriberLine& line, std::vector<TranscriberWord> words) {
  if (words.empty()) return;
  for (TranscriberWord& word : words) {
    word.start += line.start_time;
    word.end += line.start_time;
  }
  line.words = std::move(words);
}
