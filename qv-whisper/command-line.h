// qv-whisper's command line and process settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qv_whisper {

constexpr const char* kUsageText =
    "usage: qv-whisper --model <ggml file> [--threads N] [--no-gpu] [--language en]\n";

// The most threads a decoding can use: ggml's own limit. A larger --threads could never
// run a single transcription, so the command line refuses it.
constexpr std::int32_t kMaxThreads = 512;

// The process settings, fixed at start-up except the model path, which a successful
// model switch replaces.
struct Options {
  std::string model_path;
  std::string language = "en";
  std::int32_t threads = 0;  // 0 or below: chosen at start-up
  bool gpu = true;
};

struct CommandLine {
  // Set when the command line is accepted; otherwise the usage text has been written and
  // the process ends with status 64.
  std::optional<Options> options;
};

// Reads the words after the program name, left to right. Diagnostics and the usage
// text go to `err`.
CommandLine parse_command_line(const std::vector<std::string>& args, std::FILE* err = stderr);

// The value of a --threads word read the way atoi reads it (leading blanks and a sign,
// digits up to the first other character, 0 without digits); nullopt when the digits
// stand for a number outside the signed 32-bit range.
std::optional<std::int32_t> read_thread_count(const std::string& word);

// The thread count in use: `requested` when positive; otherwise the number of hardware
// threads (0 counted as 1), at most 4.
std::int32_t resolve_threads(std::int32_t requested, unsigned hardware_threads);

// The hardware threads this process may run on: the CPUs of its affinity mask (a
// process started under `taskset -c 7` has one), or every hardware thread when the
// mask cannot be read; 0 when neither is known.
unsigned usable_hardware_threads();

}  // namespace qv_whisper
