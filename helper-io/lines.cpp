#include "helper-io/lines.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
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

#include "protocol/line-protocol.h"
#include "protocol/standard-output.h"

namespace helper_io {

namespace {

struct State {
  std::string name = "helper";
  bool debug = false;
  int outputFd = 1;
  int errorFd = 2;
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

// True when every number inside `value` is finite (JSON has no NaN or infinity); sets
// `wholeFloat` when some floating number has no fractional part.
bool representable(const json& value, bool& wholeFloat) {
  switch (value.type()) {
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      if (d == std::trunc(d)) wholeFloat = true;
      return true;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& item : value) {
        if (!representable(item, wholeFloat)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Writes floating numbers without a fractional part as integers (2.0 as 2, -0.0 as 0),
// as the platform's JSON writer prints them; those too large for an exact integer keep
// their exponent form.
void wholeFloatsAsIntegers(json& value) {
  switch (value.type()) {
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (d == std::trunc(d) && std::fabs(d) < 1e15) value = static_cast<std::int64_t>(d);
      return;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (auto& item : value) wholeFloatsAsIntegers(item);
      return;
    default:
      return;
  }
}

// Length of the space separator (tab or Unicode category Zs) that starts at `p`, or 0.
std::size_t spaceAt(const unsigned char* p, std::size_t left) {
  if (left >= 1 && (p[0] == ' ' || p[0] == '\t')) return 1;
  if (left >= 2 && p[0] == 0xC2 && p[1] == 0xA0) return 2;  // U+00A0
  if (left < 3) return 0;
  if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (p[0] == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the space separator that ends just before `end`, or 0.
std::size_t spaceBefore(const unsigned char* begin, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - begin);
  for (std::size_t len = 1; len <= 3 && len <= left; ++len) {
    if (spaceAt(end - len, len) == len) return len;
  }
  return 0;
}

// Removes leading and trailing space separators from `line` in place.
void trimSpaces(std::string& line) {
  const auto* data = reinterpret_cast<const unsigned char*>(line.data());
  const unsigned char* begin = data;
  const unsigned char* end = data + line.size();
  while (begin < end) {
    const std::size_t n = spaceAt(begin, static_cast<std::size_t>(end - begin));
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = spaceBefore(begin, end);
    if (n == 0) break;
    end -= n;
  }
  line.erase(static_cast<std::size_t>(end - data));
  line.erase(0, static_cast<std::size_t>(begin - data));
}

// Length of the well-formed UTF-8 sequence at `p`, or 0 when the bytes there are not one.
std::size_t utf8SequenceAt(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced
// by U+FFFD, as a text reader that repairs its input delivers it. Returns false (and
// leaves `text` alone) when it was valid already.
bool repairUtf8(std::string& text) {
  std::string out;
  bool changed = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = utf8SequenceAt(p + i, size - i);
    if (n == 0) {
      if (!changed) {
        out.assign(text, 0, i);
        changed = true;
      }
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (changed) out.append(text, i, n);
    i += n;
  }
  if (changed) text.swap(out);
  return changed;
}

// Handles one input line (terminator removed).
void handleLine(std::string& line, const RequestHandler& handle) {
  trimSpaces(line);
  if (line.empty()) return;
  json request;
  std::string error;
  bool parsed = protocol::parse_line(line, request, error);
  if (!parsed && repairUtf8(line)) parsed = protocol::parse_line(line, request, error);
  if (!parsed || !request.is_object()) {
    writeLine("{\"error\":\"bad-json\"}\n");
    return;
  }
  handle(std::move(request));
}

}  // namespace

void configure(const HelperConfig& config) {
  State& s = state();
  s.name = config.name;
  // Standard output means the host's channel, wherever claim_standard_output() put it.
  s.outputFd = config.outputFd == STDOUT_FILENO ? protocol::line_output_fd() : config.outputFd;
  s.errorFd = config.errorFd;
  s.debug = !config.debugVariable.empty() && std::getenv(config.debugVariable.c_str()) != nullptr;
  outputLock();  // created before the first line
}

bool debugEnabled() { return state().debug; }

bool lineText(const json& object, std::string& text) {
  try {
    bool wholeFloat = false;
    if (!representable(object, wholeFloat)) return false;
    std::string line;
    if (wholeFloat) {
      json copy = object;
      wholeFloatsAsIntegers(copy);
      line = protocol::line_text(copy);
    } else {
      line = protocol::line_text(object);
    }
    line.push_back('\n');
    text.swap(line);
    return true;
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
  const int fd = state().outputFd;
  struct pollfd ready = {fd, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Not writable yet: the write would wait. An error or a hang-up (the host has gone)
  // fails the write at once instead.
  if (n == 0) return false;
  protocol::write_all(fd, line.data(), line.size());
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

json requestId(const json& request) {
  if (request.is_object()) {
    const auto it = request.find("id");
    if (it != request.end()) return *it;
  }
  return nullptr;
}

const std::string* stringField(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const bool* boolField(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_boolean()) return nullptr;
  return &it->get_ref<const bool&>();
}

bool numberField(const json& request, const char* key, double& value) {
  if (!request.is_object()) return false;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_number()) return false;
  value = it->get<double>();
  return true;
}

bool integerField(const json& request, const char* key, std::int64_t& value) {
  if (!request.is_object()) return false;
  const auto it = request.find(key);
  if (it == request.end()) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  switch (it->type()) {
    case json::value_t::number_unsigned: {
      const std::uint64_t u = it->get<std::uint64_t>();
      value = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
      return true;
    }
    case json::value_t::number_integer:
      value = it->get<std::int64_t>();
      return true;
    case json::value_t::number_float: {
      const double d = it->get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return false;
      // 2^63 is the first double past the range; every double below it converts exactly.
      if (d >= 9223372036854775808.0) {
        value = kMax;
      } else if (d < -9223372036854775808.0) {
        value = std::numeric_limits<std::int64_t>::min();
      } else {
        value = static_cast<std::int64_t>(d);
      }
      return true;
    }
    default:
      return false;
  }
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
