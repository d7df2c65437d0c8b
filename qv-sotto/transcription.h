// Transcription requests: audio in, key terms up to date, library call, reply out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/sotto-c-api/sotto-c-api.h"

namespace qv_sotto {

using json = nlohmann::json;

// The flat API calls a transcription makes. library() gives the real ones; tests may
// substitute their own to observe the calls.
struct FlatApi {
  int32_t (*set_keyterms)(int32_t handle, const char* keyterms);
  int32_t (*transcribe)(int32_t handle, const float* audio, uint64_t count, int32_t sample_rate,
                        uint32_t flags, transcript_t** out);
  const char* (*error_to_string)(int32_t code);
  static FlatApi library();
};

// The request's key terms: the text elements of "keyterms" when it is an array, else the
// comma-separated pieces of "prompt"; commas removed from each term, each trimmed, empty
// ones dropped, joined with ",".
std::string joined_keyterms(const json& request);

// Bounds on the key terms of one request, in bytes of the joined text: a term is a word
// or a short phrase, and the whole list is set up again whenever it changes.
constexpr std::size_t kMaxKeytermBytes = 1024;     // one term, after cleaning
constexpr std::size_t kMaxKeytermsBytes = 65536;   // the joined text of all terms

// The "bad-request" detail for joined key terms past a bound, or empty when they are
// within both.
std::string keyterms_bound_error(const std::string& joined);

// The success reply for a transcript.
json transcript_reply(const json& id, const transcript_t& transcript, std::int64_t ms, double seconds);

class TranscriptionHandler {
 public:
  TranscriptionHandler(std::int32_t handle, std::string model_folder, FlatApi api = FlatApi::library(),
                       std::FILE* log = stderr);

  // Answers one request without an operation (any JSON value) with its reply.
  json handle(const json& request, const json& id);

  const std::string& last_keyterms() const { return last_keyterms_; }

 private:
  void update_keyterms(const std::string& joined);

  std::int32_t handle_;
  std::string model_folder_;
  FlatApi api_;
  std::FILE* log_;
  std::string last_keyterms_;
};

}  // namespace qv_sotto
