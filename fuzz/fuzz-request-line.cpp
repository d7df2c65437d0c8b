// Request lines through the whole dispatcher up to the library call: parsing,
// operations, audio decoding, key terms. The library stands in with calls
// that answer an empty transcript, so only the front's own code is fuzzed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "protocol/line-protocol.h"
#include "qv-sotto/dispatcher.h"
#include "qv-sotto/transcription.h"

namespace {

int32_t set_keyterms(int32_t, const char* keyterms) { return keyterms[0] == 'x' ? -1 : 0; }

int32_t transcribe(int32_t, const float*, uint64_t, int32_t, uint32_t, transcript_t** out) {
  static transcript_line_t line{};
  static transcript_t transcript{};
  line.text = " text ";
  line.start_time = 0.5f;
  line.duration = 1.0f;
  transcript.lines = &line;
  transcript.line_count = 1;
  *out = &transcript;
  return 0;
}

const char* error_text(int32_t) { return "Unknown error"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  static FILE* log = std::fopen("/dev/null", "w");
  qv_sotto::TranscriptionHandler handler(0, "/m", qv_sotto::FlatApi{&set_keyterms, &transcribe, &error_text}, log);
  qv_sotto::ServerSettings settings{"/m", 2.0};
  qv_sotto::run_request_loop(
      in, settings, [&](const nlohmann::json& r, const nlohmann::json& id) { return handler.handle(r, id); },
      [](const nlohmann::json& line) {
        // Every line written must read back as one JSON object.
        const std::string text = protocol::line_text(line);
        if (!nlohmann::json::accept(text) || !line.is_object()) std::abort();
      });
  return 0;
}
