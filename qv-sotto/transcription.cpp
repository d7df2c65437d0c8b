/*
 * Answers one transcription request with one reply. The model folder is compared first, then the
 * audio is read, the key terms are cleaned, bounded and given to the library if they changed, and
 * last the library call is timed and its lines become the reply. A step that fails returns an
 * error reply at once, except that key terms the library refuses are only logged. The one thing
 * that changes between requests is the last key terms the library accepted.
 */
#include "qv-sotto/transcription.h"

#include <chrono>
#include <utility>

#include "protocol/line-protocol.h"
#include "protocol/request-fields.h"
#include "qv-sotto/audio-input.h"

namespace qv_sotto {

FlatApi FlatApi::library() {
  return FlatApi{&sotto_transcriber_set_keyterms, &sotto_transcribe_without_streaming,
                 &sotto_error_to_string};
}

namespace {

// The comma is the separator of the joined text, so it is removed from inside a term before
// trimming: the array element "York, New" becomes the single term "York New". A term of only
// commas and blanks adds nothing, not even a separator.
void add_term(std::string term, std::string& joined) {
  std::string without_commas;
  without_commas.reserve(term.size());
  for (const char c : term) {
    if (c != ',') without_commas.push_back(c);
  }
  const std::string trimmed = protocol::trim(without_commas);
  if (trimmed.empty()) return;
  if (!joined.empty()) joined.push_back(',');
  joined += trimmed;
}

}  // namespace

std::string joined_keyterms(const json& request) {
  std::string joined;
  if (!request.is_object()) return joined;
  const auto keyterms = request.find("keyterms");
  if (keyterms != request.end() && keyterms->is_array()) {
    for (const auto& term : *keyterms) {
      if (term.is_string()) add_term(term.get<std::string>(), joined);
    }
    // An array decides alone, even when it is empty or holds no strings: "prompt" is then not
    // looked at.
    return joined;
  }
  if (const std::string* prompt = protocol::string_field(request, "prompt")) {
    const std::string& text = *prompt;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      // After a trailing comma `start` equals the text's size, which substr accepts and answers
      // with an empty piece. So "a,,b," gives "a", "", "b" and "", and add_term drops the empty
      // ones.
      add_term(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), joined);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return joined;
}

// Expects the output of joined_keyterms, where each comma ends a term. Both bounds are inclusive:
// a term of 1024 bytes passes and one of 1025 does not.
std::string keyterms_bound_error(const std::string& joined) {
  if (joined.size() > kMaxKeytermsBytes) {
    return "keyterms exceed " + std::to_string(kMaxKeytermsBytes) + " bytes in total";
  }
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    if (comma - start > kMaxKeytermBytes) {
      return "a keyterm exceeds " + std::to_string(kMaxKeytermBytes) + " bytes";
    }
    // After the last term this steps one past the end of the text, which ends the loop.
    start = comma + 1;
  }
  return std::string();
}

json transcript_reply(const json& id, const transcript_t& transcript, std::int64_t ms, double seconds) {
  json segments = json::array();
  std::string text;
  for (std::uint64_t i = 0; i < transcript.line_count && transcript.lines != nullptr; ++i) {
    const transcript_line_t& line = transcript.lines[i];
    std::string line_text = protocol::trim(line.text != nullptr ? line.text : "");
    // A blank line leaves neither a segment nor a space, so "text" is exactly the segments' texts
    // joined by single spaces.
    if (line_text.empty()) continue;
    const float end = line.start_time + line.duration;  // added in single precision
    if (!text.empty()) text.push_back(' ');
    text += line_text;
    json segment = json::object();
    segment["t0"] = static_cast<double>(line.start_time);
    segment["t1"] = static_cast<double>(end);
    // Moved only now, after its copy went into `text`.
    segment["text"] = std::move(line_text);
    segments.push_back(std::move(segment));
  }
  json reply = json::object();
  reply["id"] = id;
  reply["ms"] = ms;
  reply["seconds"] = seconds;
  reply["segments"] = std::move(segments);
  reply["text"] = std::move(text);
  return reply;
}

TranscriptionHandler::TranscriptionHandler(std::int32_t handle, std::string model_folder, FlatApi api,
                                           std::FILE* log)
    : handle_(handle), model_folder_(std::move(model_folder)), api_(api), log_(log) {}

// Skips the library call while the list stays the same. A request without terms after one with
// terms is a change too, and hands the library an empty list.
void TranscriptionHandler::update_keyterms(const std::string& joined) {
  if (joined == last_keyterms_) return;
  const std::int32_t rc = api_.set_keyterms(handle_, joined.c_str());
  if (rc == 0) {
    last_keyterms_ = joined;
  } else {
    // Not an error reply: the request goes on, and the next one tries again.
    std::fprintf(log_, "qv-sotto: key terms not set: %s\n", api_.error_to_string(rc));
    std::fflush(log_);
  }
}

json TranscriptionHandler::handle(const json& request, const json& id) {
  if (const std::string* model = protocol::string_field(request, "model"); model != nullptr && *model != model_folder_) {
    return protocol::error_reply(id, "model-load-failed", "qv-sotto runs one model folder; restart it for another");
  }

  // Audio and bounds are checked before update_keyterms, so a request refused for either leaves
  // the library's terms as they were.
  SampleBuffer audio;
  if (const auto error = read_request_audio(request, audio)) {
    return protocol::error_reply(id, error->code, error->detail);
  }

  const std::string keyterms = joined_keyterms(request);
  const std::string bound_error = keyterms_bound_error(keyterms);
  if (!bound_error.empty()) return protocol::error_reply(id, "bad-request", bound_error);
  update_keyterms(keyterms);

  transcript_t* transcript = nullptr;
  // Only the library call lies between the two clock readings: "ms" leaves out reading the audio
  // and setting the key terms.
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t rc =
      api_.transcribe(handle_, audio.samples.data(), audio.samples.size(), audio.sample_rate, 0, &transcript);
  const auto end = std::chrono::steady_clock::now();
  if (rc != 0 || transcript == nullptr) {
    return protocol::error_reply(id, "transcription-failed", api_.error_to_string(rc));
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // The length of the audio, not of the work: 48000 samples at 16000 per second give 3.0.
  const double seconds = static_cast<double>(audio.samples.size()) / static_cast<double>(audio.sample_rate);
  return transcript_reply(id, *transcript, static_cast<std::int64_t>(ms), seconds);
}

}  // namespace qv_sotto
