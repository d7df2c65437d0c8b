/*
 * Turns one JSON request into one JSON reply: it obtains 16 kHz samples, derives the decoding
 * settings, runs the engine on a state made for that request and gathers the text segments. Each
 * stage reports bad input as a value, an error reply or a detail text, which ends the request
 * before the next stage starts, so no engine state is created for a request that fails validation.
 * The engine parameters hold bare pointers into the decoding choice and the options, so both must
 * stay alive until decoding returns. Only the engine interface and the clock are kept between
 * requests.
 */
#include "qv-whisper/transcription.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "protocol/base64.h"
#include "protocol/line-protocol.h"
#include "protocol/request-fields.h"
#include "qv-whisper/audio-file.h"
#include "qv-whisper/audio-input.h"

namespace qv_whisper {

namespace {

constexpr int kBeams = 5;

// Paths and prompts are passed on as C strings, which end at the first NUL, while find searches
// the full stored length.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Every result but kValue leaves the caller's variable untouched, so a default set beforehand
// survives kAbsent.
enum class NumberRead { kValue, kAbsent, kWrongType, kOutOfRange };

// A request number read as a signed 32-bit integer: fractions truncated toward zero,
// true as 1 and false as 0. Values that have no 32-bit integer are out of range.
NumberRead read_int32(const json& request, const char* key, std::int32_t& value) {
  const auto it = request.find(key);
  if (it == request.end()) return NumberRead::kAbsent;
  const json& v = *it;
  if (v.is_boolean()) {
    // The unsigned test has to precede the integer test: the JSON library reports unsigned numbers
    // as integers too, and reading 18446744073709551615 as a signed 64-bit value would give -1 and
    // pass the range check.
    value = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT32_MAX)) return NumberRead::kOutOfRange;
    value = static_cast<std::int32_t>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return NumberRead::kOutOfRange;
    value = static_cast<std::int32_t>(i);
  } else if (v.is_number_float()) {
    // The condition is written negated so that NaN, which fails both comparisons, is refused
    // before the cast, where it would be undefined behavior.
    const double d = v.get<double>();
    // Truncation toward zero lands inside the range exactly for these values.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return NumberRead::kOutOfRange;
    value = static_cast<std::int32_t>(d);
  } else {
    return NumberRead::kWrongType;
  }
  return NumberRead::kValue;
}

json bad_request(const json& id, const std::string& detail) { return protocol::error_reply(id, "bad-request", detail); }

AudioResult failed(json reply) {
  AudioResult result;
  result.error = std::move(reply);
  return result;
}

const std::string kTooLong = "audio longer than " + std::to_string(kMaxSamples / kSampleRate / 3600) +
                             " hours (" + std::to_string(kMaxSamples) + " samples at 16 kHz)";

AudioResult read_pcm16(const json& request, const json& id, const std::string& payload) {
  std::vector<std::uint8_t> bytes;
  if (!protocol::base64_decode(payload, bytes)) return failed(bad_request(id, "pcm16 is not base64"));

  std::int32_t sample_rate = kSampleRate;
  // An absent rate falls to the default branch and keeps kSampleRate.
  switch (read_int32(request, "sampleRate", sample_rate)) {
    case NumberRead::kWrongType:
      return failed(bad_request(id, "sampleRate must be a number"));
    case NumberRead::kOutOfRange:
      return failed(bad_request(id, "sampleRate is out of range"));
    default:
      break;
  }
  std::int32_t channels = 1;
  // Both read failures share the message for a bad count. The number rules of read_int32 apply
  // first, so 1.9 and true both count as one channel, while 0.5 becomes 0 and is refused.
  const NumberRead channels_read = read_int32(request, "channels", channels);
  if (channels_read == NumberRead::kWrongType || channels_read == NumberRead::kOutOfRange ||
      (channels != 1 && channels != 2)) {
    return failed(bad_request(id, "channels must be 1 or 2"));
  }

  // Sizes are checked before any sample buffer exists.
  const std::size_t count = pcm16_sample_count(bytes.size(), channels);
  // The limit applies to the length after resampling, the one the engine will receive, not to the
  // length sent.
  if (resampled_count(count, sample_rate) > kMaxSamples) return failed(bad_request(id, kTooLong));

  AudioResult result;
  pcm16_to_samples(bytes.data(), bytes.size(), channels, result.samples);
  // Assigning a new vector gives the memory back, which clear() would not, so the raw bytes are
  // gone before resampling allocates a second sample buffer.
  bytes = std::vector<std::uint8_t>();
  if (needs_resampling(sample_rate)) {
    std::vector<float> resampled;
    resample_to_16k(result.samples, sample_rate, resampled);
    result.samples.swap(resampled);
  }
  return result;
}

// Deleter that carries the engine interface, so a state is released through the same interface
// that created it. unique_ptr does not call it for a null state.
struct StateFree {
  WhisperApi* api;
  void operator()(whisper_state* state) const { api->free_state(state); }
};

}  // namespace

// The readings count from an arbitrary start, so only the difference of two of them means
// anything; changes to the wall clock do not affect it.
Clock steady_clock_us() {
  return [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  };
}

std::optional<DecodingChoice> read_decoding_choice(const json& request, std::string& detail) {
  DecodingChoice choice;
  if (const auto mode = request.find("mode"); mode != request.end()) {
    if (!mode->is_string()) {
      detail = "mode must be a string";
      return std::nullopt;
    }
    // Any other string, including a misspelled or differently cased one, selects dictation without
    // an error.
    choice.meeting = mode->get_ref<const std::string&>() == "meeting";
  }
  if (const auto prompt = request.find("prompt"); prompt != request.end()) {
    if (!prompt->is_string()) {
      detail = "prompt must be a string";
      return std::nullopt;
    }
    choice.prompt = prompt->get_ref<const std::string&>();
  }
  // An empty "prompt" counts as none and lets "words" supply the text. This source is lenient: a
  // value that is not an array is ignored and unusable items are skipped, so ["alpha", 7, "",
  // "beta"] gives "alpha, beta".
  if (choice.prompt.empty()) {
    const auto words = request.find("words");
    if (words != request.end() && words->is_array()) {
      for (const json& item : *words) {
        if (!item.is_string()) continue;
        const std::string word = protocol::trim(item.get_ref<const std::string&>());
        if (word.empty()) continue;
        if (!choice.prompt.empty()) choice.prompt += ", ";
        choice.prompt += word;
      }
    }
  }
  // This check and the length check come after the joining, so they cover a prompt built from
  // "words" as well.
  if (holds_nul(choice.prompt)) {
    detail = "prompt holds a NUL character";
    return std::nullopt;
  }
  if (choice.prompt.size() > kMaxTextBytes) {
    detail = "prompt longer than " + std::to_string(kMaxTextBytes) + " bytes";
    return std::nullopt;
  }
  // Without a prompt "carryPrompt" is not looked at, so even a value of the wrong type passes.
  if (!choice.prompt.empty()) {
    if (const auto carry = request.find("carryPrompt"); carry != request.end()) {
      if (!carry->is_boolean()) {
        detail = "carryPrompt must be a Boolean";
        return std::nullopt;
      }
      choice.carry_prompt = carry->get<bool>();
    }
  }
  return choice;
}

whisper_full_params decoding_params(const DecodingChoice& choice, const Options& options) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.greedy.best_of = kBeams;
  params.beam_search.beam_size = kBeams;
  params.n_threads = options.threads;
  // Borrowed pointer: `options` must outlive the result and keep its language string unchanged.
  params.language = options.language.c_str();
  params.translate = false;
  params.no_context = !choice.meeting;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  if (!choice.meeting) params.temperature_inc = 0.0f;
  if (!choice.prompt.empty()) {
    params.initial_prompt = choice.prompt.c_str();
    params.carry_initial_prompt = choice.carry_prompt;
  }
  return params;
}

AudioResult read_request_audio(const json& request, const json& id) {
  AudioResult result;
  if (const std::string* path = protocol::string_field(request, "audioPath")) {
    const std::string& file = *path;
    // A NUL would make the file name end early and name another file.
    if (holds_nul(file) || !read_audio_file(file, kMaxSamples, result.samples)) {
      return failed(protocol::error_reply(id, "audio-unreadable", "cannot read audio " + file));
    }
  } else {
    // The caller must have made sure that "pcm16" is present and a string; at() and get_ref()
    // throw otherwise.
    result = read_pcm16(request, id, request.at("pcm16").get_ref<const std::string&>());
    if (result.error) return result;
  }
  // Must come before the padding, which would turn an empty recording into silence that gets
  // decoded.
  if (result.samples.empty()) return failed(bad_request(id, "empty audio"));
  pad_to_minimum(result.samples);
  return result;
}

json Transcriber::transcribe(const json& request, const json& id, whisper_context* context, const Options& options) {
  AudioResult audio = read_request_audio(request, id);
  if (audio.error) return std::move(*audio.error);

  std::string detail;
  const std::optional<DecodingChoice> choice = read_decoding_choice(request, detail);
  if (!choice) return bad_request(id, detail);
  const whisper_full_params params = decoding_params(*choice, options);

  // The measured time covers creating the state and decoding, but not reading or resampling the
  // audio.
  const std::int64_t start = clock_();
  std::unique_ptr<whisper_state, StateFree> state(api_.init_state(context), StateFree{&api_});
  if (!state) return protocol::error_reply(id, "transcription-failed", "whisper_init_state failed");
  const int status = api_.full_with_state(context, state.get(), params, audio.samples.data(),
                                          static_cast<int>(audio.samples.size()));
  // Whole milliseconds of the elapsed time, truncated.
  const std::int64_t ms = (clock_() - start) / 1000;
  if (status != 0) {
    state.reset();
    return protocol::error_reply(id, "transcription-failed", "whisper_full returned an error");
  }

  json segments = json::array();
  std::string text;
  const int n = api_.n_segments(state.get());
  for (int i = 0; i < n; ++i) {
    const char* raw = api_.segment_text(state.get(), i);
    const std::string trimmed = protocol::trim(raw != nullptr ? raw : "");
    // A blank segment is left out of both the list and the joined text, so the two always agree.
    if (trimmed.empty()) continue;
    json segment = json::object();
    // Engine times are in hundredths of a second: 150 becomes 1.5.
    segment["t0"] = static_cast<double>(api_.segment_t0(state.get(), i)) / 100.0;
    segment["t1"] = static_cast<double>(api_.segment_t1(state.get(), i)) / 100.0;
    segment["text"] = trimmed;
    segments.push_back(std::move(segment));
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  // The reply holds copies of everything taken from the state, so its memory can go before the
  // reply is assembled.
  state.reset();

  json reply = json::object();
  reply["id"] = id;
  reply["ms"] = ms;
  // Counts the padded samples: a clip of half a second is reported as 17600 / 16000 = 1.1.
  reply["seconds"] = static_cast<double>(audio.samples.size()) / 16000.0;
  reply["segments"] = std::move(segments);
  reply["text"] = std::move(text);
  return reply;
}

}  // namespace qv_whisper
