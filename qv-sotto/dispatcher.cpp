#include "qv-sotto/dispatcher.h"

#include <exception>
#include <string>

#include "protocol/line-protocol.h"
#include "protocol/request-fields.h"

namespace qv_sotto {

LoopEnd run_request_loop(std::istream& in, const ServerSettings& settings, const RequestHandler& transcribe,
                         const LineWriter& write) {
  std::string line;
  // getline also hands out a last line that has no final line feed.
  while (std::getline(in, line)) {
    if (protocol::is_blank(line)) continue;  // no copy of lines that carry audio

    json request;
    std::string parse_error;
    if (!protocol::parse_line(line, request, parse_error)) {
      write(protocol::error_reply(nullptr, "bad-json", parse_error));
      continue;
    }

    const json id = protocol::request_id(request);

    try {
      if (request.is_object()) {
        if (const std::string* op = protocol::string_field(request, "op")) {
          const std::string& name = *op;
          if (name == "ping") {
            write(ping_reply(id));
          } else if (name == "status") {
            write(status_reply(id, settings));
          } else if (name == "shutdown") {
            write(shutdown_reply(id));
            return LoopEnd::kShutdown;
          } else {
            write(protocol::error_reply(id, "unknown-op", name));
          }
          continue;
        }
      }
      write(transcribe(request, id));
    } catch (const std::exception& e) {
      // Whatever went wrong with this one request, the helper answers and goes on.
      write(protocol::error_reply(id, "transcription-failed", e.what()));
    }
  }
  return LoopEnd::kEndOfInput;
}

}  // namespace qv_sotto
