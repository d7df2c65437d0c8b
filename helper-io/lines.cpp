#include "helper-io/lines.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "core/sotto-utils/string-utils.h"
#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"

namespace helper_io {

namespace {

struct State {
  std::string name = "helper";
  bool debug = false;
  int outputFd = 1;
  int errorFd = 2;
  // The output pipe opened a second time, without blocking, or -1 (see openOwnPipe).
  int tryFd = -1;
};

// Both live for the whole process and are never destroyed, so threads still writing
// while the process exits never see them torn down.
State& state() {
  static State* s = new State;
  return *s;
}

std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Writes one finished line (its "\n" included) under the output lock.
void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> hold(outputLock());
  protocol::write_all(state().outputFd, line.data(), line.size());
}

// Handles one input line (terminator removed).
void handleLine(std::string& line, const RequestHandler& handle) {
  // Trimmed in place: a line may carry megabytes of audio.
  const std::string_view kept = trim_blanks(line, Blanks::kSpaces);
  const std::size_t begin = static_cast<std::size_t>(kept.data() - line.data());
  line.erase(begin + kept.size());
  line.erase(0, begin);
  if (line.empty()) return;
  json request;
  std::string error;
  bool parsed = protocol::parse_line(line, request, error);
  if (!parsed && replace_invalid_utf8(line)) parsed = protocol::parse_line(line, request, error);
  if (!parsed || !request.is_object()) {
    writeLine("{\"error\":\"bad-json\"}\n");
    return;
  }
  handle(std::move(request));
}

// When `fd` is a pipe, a description of that pipe of this process's own, opened without
// blocking: a line offered on it is written whole, or not at all when the pipe has no room
// (up to PIPE_BUF bytes a pipe write is all or nothing), without first asking whether
// there is room and without changing the mode of the description the host handed over
// (which others may share). -1 when `fd` is not a pipe or cannot be opened again.
int openOwnPipe(int fd) {
  struct stat given;
  if (::fstat(fd, &given) != 0 || !S_ISFIFO(given.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat opened;
  if (::fstat(own, &opened) != 0 || opened.st_dev != given.st_dev || opened.st_ino != given.st_ino) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

void configure(const HelperConfig& config) {
  State& s = state();
  s.name = config.name;
  // Standard output means the host's channel, wherever claim_standard_output() put it.
  s.outputFd = config.outputFd == STDOUT_FILENO ? protocol::line_output_fd() : config.outputFd;
  if (s.tryFd >= 0) ::close(s.tryFd);
  s.tryFd = openOwnPipe(s.outputFd);
  s.errorFd = config.errorFd;
  s.debug = !config.debugVariable.empty() && std::getenv(config.debugVariable.c_str()) != nullptr;
  outputLock();  // created before the first line
}

bool debugEnabled() { return state().debug; }

bool lineText(const json& object, std::string& text) {
  try {
    return protocol::line_text(object, protocol::NumberForm::kWholeAsInteger, text);
  } catch (const std::exception&) {
    return false;  // only an allocation failure gets here: the line is lost
  }
}

void emitLine(const json& object) {
  std::string line;
  if (lineText(object, line)) writeLine(line);
}

void emitLineText(const std::string& line) { writeLine(line); }

bool tryEmitLineText(const std::string& line) {
  if (line.size() > PIPE_BUF) return false;
  std::unique_lock<std::mutex> hold(outputLock(), std::try_to_lock);
  if (!hold.owns_lock()) return false;
  const State& s = state();
  if (s.tryFd >= 0) {
    ssize_t n = 0;
    do {
      n = ::write(s.tryFd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // no room; or the host has gone
    // Written whole (a pipe takes up to PIPE_BUF bytes at once); the rest, should a part be
    // all that went, waits for room.
    const std::size_t written = static_cast<std::size_t>(n);
    if (written < line.size()) protocol::write_all(s.outputFd, line.data() + written, line.size() - written);
    return true;
  }
  struct pollfd ready = {s.outputFd, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Not writable yet: the write would wait. An error or a hang-up (the host has gone)
  // fails the write at once instead.
  if (n == 0) return false;
  protocol::write_all(s.outputFd, line.data(), line.size());
  return true;
}

void emitError(const json& id, const std::string& code, const json& extras) {
  json line = json::object();
  line["id"] = id;
  line["error"] = code;
  if (extras.is_object()) {
    for (auto it = extras.begin(); it != extras.end(); ++it) line[it.key()] = it.value();
  }
  emitLine(line);
}

void debugLog(const std::string& text) {
  const State& s = state();
  if (!s.debug) return;
  std::string line;
  line.reserve(s.name.size() + text.size() + 3);
  line.append(s.name).append(": ").append(text).push_back('\n');
  protocol::write_all(s.errorFd, line.data(), line.size());
}

void readRequests(const RequestHandler& handle, const std::function<void()>& onEnd, int fd) {
  std::vector<char> chunk(1 << 16);
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or an error that ends it
    const char* p = chunk.data();
    const char* const end = p + n;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) {
        line.append(p, end);
        break;
      }
      const char* stop = static_cast<const char*>(nl);
      line.append(p, stop);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(line, handle);
      line.clear();
      p = stop + 1;
    }
  }
  if (!line.empty()) handleLine(line, handle);
  if (onEnd) onEnd();
}

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::int64_t wholeMs(double ms) { return static_cast<std::int64_t>(std::trunc(ms)); }

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

std::string versionFromRelease(const std::string& release) {
  unsigned long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    unsigned long v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      if (v < 100000000UL) v = v * 10 + static_cast<unsigned long>(release[i] - '0');
      ++i;
    }
    parts[k] = v;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string macosVersion() {
  struct utsname names;
  if (::uname(&names) != 0) return "0.0.0";
  return versionFromRelease(names.release);
}

}  // namespace helper_io
