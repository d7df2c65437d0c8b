// qv-sotto: local speech-to-text helper speaking JSON lines on standard input and output.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"
#include "qv-sotto/command-line.h"
#include "qv-sotto/dispatcher.h"
#include "qv-sotto/sotto-front.h"
#include "qv-sotto/transcription.h"

int main(int argc, char** argv) {
  using namespace qv_sotto;
  protocol::claim_standard_output();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine command = parse_command_line(args, stderr);
  if (command.action == CommandLine::Action::kUsageError) return command.exit_status;
  if (command.action == CommandLine::Action::kProbe) {
    protocol::emit(probe_line());
    return 0;
  }

  ServerSettings settings;
  settings.model_folder = command.model_folder;
  settings.keyterm_boost = command.keyterm_boost;

  if (const auto missing = first_missing_model_file(settings.model_folder)) {
    protocol::emit(missing_file_line(*missing));
    return 66;
  }
  const std::int32_t handle = load_transcriber(settings);
  if (handle < 0) {
    protocol::emit(load_failed_line(settings.model_folder, handle));
    return 66;
  }
  protocol::emit(ready_line(settings));

  std::ios::sync_with_stdio(false);  // standard input is read only through std::cin
  TranscriptionHandler transcriber(handle, settings.model_folder);
  run_request_loop(
      std::cin, settings,
      [&transcriber](const json& request, const json& id) { return transcriber.handle(request, id); },
      [](const json& line) { protocol::emit(line); });

  sotto_free_transcriber(handle);
  return 0;
}
