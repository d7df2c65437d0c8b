// qv-whisper: Whisper speech-to-text helper on whisper.cpp, speaking JSON lines on
// standard input and output.
#include <iostream>
#include <string>
#include <vector>

#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"
#include "qv-whisper/command-line.h"
#include "qv-whisper/dispatcher.h"
#include "qv-whisper/whisper-api.h"

int main(int argc, char** argv) {
  using namespace qv_whisper;
  protocol::claim_standard_output();

  const CommandLine command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), stderr);
  if (!command.options) return 64;
  Options options = *command.options;
  // Resolved before the options go into the ready line and the server, which both report the count
  // as it stands.
  options.threads = resolve_threads(options.threads, usable_hardware_threads());

  // Set before the model load, so that the engine's messages during loading are routed too.
  route_engine_logs_to_stderr();
  WhisperApi& api = whisper_library();
  whisper_context* context = load_model(api, options.model_path, options.gpu);
  if (context == nullptr) {
    protocol::emit(load_failed_line(options.model_path));
    return 66;
  }
  protocol::emit(ready_line(options));

  std::ios::sync_with_stdio(false);  // standard input is read only through std::cin
  // Takes ownership of context and frees it on return; the failed-load exit above has nothing to
  // free.
  RequestServer server(api, options, context);
  // The result is ignored, since shutdown and end of input both exit with status 0.
  run_request_loop(std::cin, server, [](const json& line) { protocol::emit(line); });
  return 0;
}
