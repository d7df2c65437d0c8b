/*
 * Runs the process from its arguments to its exit status. Standard output is claimed before
 * anything is written, and a usage error or a probe then ends the run without loading a model.
 * Otherwise the folder is checked, the model loaded and the ready line emitted before the first
 * request is read, and the transcriber handle is freed once the loop ends.
 */
#include "qv-sotto/program.h"

#include <cstdio>
#include <iostream>

#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"
#include "qv-sotto/command-line.h"
#include "qv-sotto/dispatcher.h"
#include "qv-sotto/load-guard.h"
#include "qv-sotto/sotto-front.h"
#include "qv-sotto/transcription.h"

namespace qv_sotto {

int run_program(const std::vector<std::string>& args) {
  protocol::claim_standard_output();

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
  std::int32_t handle = -1;
  {
    // A damaged model file can make the runtime fault while it loads.
    const LoadGuard guard(settings.model_folder);
    handle = load_transcriber(settings);
  }
  // A negative handle is an error code, which load_failed_line turns into text. The guard ended
  // with the block above, so it does not cover the request loop.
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

}  // namespace qv_sotto
