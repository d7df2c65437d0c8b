// The transcription request: audio in, decoding settings from the request, one
// whisper.cpp decoding on a fresh state, one reply.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv-whisper/command-line.h"
#include "qv-whisper/whisper-api.h"

namespace qv_whisper {

using json = nlohmann::json;

// The longest text handed to whisper.cpp's tokenizer (a "tokenize" text or a prompt).
// Its word-splitting regular expression recurses once per character of a word, so a
// long enough word (some 30000 letters, or as many characters of a script without
// spaces) overflows the stack and ends the process. 8 KiB is far beyond the prompt
// budget of any Whisper model (224 tokens) and far below that depth.
constexpr std::size_t kMaxTextBytes = 8192;

// Microseconds on a monotonic clock.
using Clock = std::function<std::int64_t()>;
Clock steady_clock_us();

// What a request asks of the decoding.
struct DecodingChoice {
  bool meeting = false;       // "mode" is exactly "meeting"
  std::string prompt;         // empty: no prompt
  bool carry_prompt = false;  // read only with a prompt
};

// Reads "mode", "prompt" (or "words") and "carryPrompt" from the request. On a value of
// the wrong type, a prompt holding a NUL character (whisper.cpp would cut it there) or
// one longer than kMaxTextBytes, returns nullopt and sets `detail`.
std::optional<DecodingChoice> read_decoding_choice(const json& request, std::string& detail);

// whisper.cpp's decoding settings for `choice`: beam search with 5 beams (best of 5),
// the language and thread count of `options`, no translation, nothing printed, blank
// and non-speech tokens suppressed; dictation keeps no context and never falls back to
// higher temperatures, meeting keeps both library defaults. The prompt fields point into
// `choice`, which must outlive the result.
whisper_full_params decoding_params(const DecodingChoice& choice, const Options& options);

// The samples of a request, or the error reply to send instead.
struct AudioResult {
  std::vector<float> samples;
  std::optional<json> error;
};

// Audio input: "audioPath" (a file) when it is a string, else the "pcm16" payload with
// "sampleRate" and "channels"; then the empty check and the padding to 1.1 s.
AudioResult read_request_audio(const json& request, const json& id);

// Serves one transcription request with `context` and writes nothing: returns the reply
// or the error reply.
class Transcriber {
 public:
  Transcriber(WhisperApi& api, Clock clock = steady_clock_us()) : api_(api), clock_(std::move(clock)) {}

  json transcribe(const json& request, const json& id, whisper_context* context, const Options& options);

 private:
  WhisperApi& api_;
  Clock clock_;
};

}  // namespace qv_whisper
