// The whole of qv-sotto's process after the program name: the command line, the
// model-folder check, the guarded load, the ready line and the request loop.
#pragma once

#include <string>
#include <vector>

namespace qv_sotto {

// Runs qv-sotto with the words after the program name and returns its exit status.
// Claims standard output for line records first (protocol/standard-output.h).
int run_program(const std::vector<std::string>& args);

}  // namespace qv_sotto
