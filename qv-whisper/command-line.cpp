/*
 * Turns the program's arguments into Options, or into an empty CommandLine once the usage text is
 * written. Parsing stops at the first word it cannot accept. A thread count passes through three
 * steps: read_thread_count reads the number, parse_command_line applies the upper limit, and
 * resolve_threads later replaces zero or a negative value, using the count from
 * usable_hardware_threads.
 */
#include "qv-whisper/command-line.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace qv_whisper {

namespace {

CommandLine usage_error(std::FILE* err) {
  std::fputs(kUsageText, err);
  return {};
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::int32_t> read_thread_count(const std::string& word) {
  std::size_t i = 0;
  while (i < word.size() && is_c_space(word[i])) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, whose range reaches the smallest 32-bit value.
  std::int64_t value = 0;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    value = value * 10 - (word[i] - '0');
    // Checked after each digit, so value stays near the 32-bit range and the next multiplication
    // by ten cannot overflow 64 bits.
    if (value < kLowest) return std::nullopt;
  }
  if (!negative) {
    // -2147483648 is accepted, but 2147483648 without the minus sign does not fit a signed 32-bit
    // value and is refused.
    if (-value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    value = -value;
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t resolve_threads(std::int32_t requested, unsigned hardware_threads) {
  if (requested > 0) return requested;
  const unsigned count = std::max(1u, hardware_threads);
  return static_cast<std::int32_t>(std::min(4u, count));
}

unsigned usable_hardware_threads() {
  // The kernel refuses a set smaller than its own CPU mask: grow until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int status = ::sched_getaffinity(0, size, set);
    // Saved at once, since CPU_FREE may change errno before it is compared with EINVAL.
    const int error = errno;
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0) return static_cast<unsigned>(count);
    // EINVAL means the set was too small, so the loop retries with twice the CPUs; other errors
    // end it and leave the answer to hardware_concurrency.
    if (error != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

CommandLine parse_command_line(const std::vector<std::string>& args, std::FILE* err) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") return usage_error(err);
    if (word == "--no-gpu") {
      options.gpu = false;
      continue;
    }
    const bool takes_value = word == "--model" || word == "--threads" || word == "--language";
    if (!takes_value || i + 1 >= args.size()) {
      std::fprintf(err, "qv-whisper: unknown argument %s\n", word.c_str());
      return usage_error(err);
    }
    // Takes the next word whatever it looks like: after --model, --no-gpu is a path and not a
    // switch.
    const std::string& value = args[++i];
    if (word == "--model") {
      options.model_path = value;
    } else if (word == "--language") {
      options.language = value;
    } else {
      const std::optional<std::int32_t> threads = read_thread_count(value);
      // Zero and negative counts pass here, as resolve_threads handles them later.
      if (!threads || *threads > kMaxThreads) {
        std::fprintf(err, "qv-whisper: --threads %s is out of range (at most %d)\n", value.c_str(),
                     static_cast<int>(kMaxThreads));
        return usage_error(err);
      }
      options.threads = *threads;
    }
  }
  if (options.model_path.empty()) return usage_error(err);
  CommandLine result;
  result.options = options;
  return result;
}

}  // namespace qv_whisper
