#include "protocol/line-protocol.h"

#include <errno.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "core/sotto-utils/string-utils.h"
#include "protocol/standard-output.h"

namespace protocol {

namespace {

// The running program's name, which begins its diagnostics on standard error.
const char* helper_name() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

}  // namespace

std::string line_text(const json& value) {
  // No indentation, no ASCII escaping; invalid UTF-8 is replaced rather than thrown on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// True when every number inside `value` is finite (JSON has no NaN or infinity); sets
// `whole_float` when some floating number has no fractional part.
bool representable(const json& value, bool& whole_float) {
  switch (value.type()) {
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      if (d == std::trunc(d)) whole_float = true;
      return true;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& item : value) {
        if (!representable(item, whole_float)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Writes floating numbers without a fractional part as integers (2.0 as 2, -0.0 as 0);
// those too large for an exact integer keep their exponent form.
void whole_floats_as_integers(json& value) {
  switch (value.type()) {
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (d == std::trunc(d) && std::fabs(d) < 1e15) value = static_cast<std::int64_t>(d);
      return;
    }
    case json::value_t::object:
    case json::value_t::array:
      for (auto& item : value) whole_floats_as_integers(item);
      return;
    default:
      return;
  }
}

}  // namespace

bool line_text(const json& value, NumberForm form, std::string& text) {
  std::string line;
  if (form == NumberForm::kWholeAsInteger) {
    bool whole_float = false;
    if (!representable(value, whole_float)) return false;
    if (whole_float) {
      json copy = value;
      whole_floats_as_integers(copy);
      line = line_text(copy);
    } else {
      line = line_text(value);
    }
  } else {
    line = line_text(value);
  }
  line.push_back('\n');
  text.swap(line);
  return true;
}

namespace {

// The line of `value` with its line feed; false (reported on standard error) when it
// cannot be built.
bool whole_line(const json& value, std::string& text) {
  try {
    return line_text(value, NumberForm::kLibrary, text);
  } catch (const std::exception& e) {
    // Only an allocation failure can get here; report it rather than end the helper.
    std::fprintf(stderr, "%s: cannot write a line: %s\n", helper_name(), e.what());
    return false;
  }
}

}  // namespace

void emit(std::FILE* out, const json& value) {
  std::string text;
  if (!whole_line(value, text)) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void emit(const json& value) {
  std::string text;
  if (whole_line(value, text)) write_all(line_output_fd(), text.data(), text.size());
}

namespace {

// True when arrays and objects in `line` nest deeper than kMaxNesting, counting brackets
// outside JSON strings. Strings are skipped with memchr, so this costs little next to the
// parse itself even for lines that carry megabytes of audio.
bool nests_too_deep(const std::string& line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  int depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (q == nullptr) return false;  // unterminated: the parser reports it
        const char* quote = static_cast<const char*>(q);
        std::size_t backslashes = 0;
        while (quote - static_cast<std::ptrdiff_t>(backslashes) > p &&
               quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
          ++backslashes;
        }
        p = quote + 1;
        if (backslashes % 2 == 0) break;  // not escaped: the string ends here
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool parse_line(const std::string& line, json& value, std::string& error) {
  // The JSON parser takes a NUL byte for the end of its input and would ignore whatever
  // follows it, so a line holding one is refused here. Inside a JSON string a NUL must be
  // written as \u0000, so no valid line holds a raw one.
  if (const void* nul = std::memchr(line.data(), '\0', line.size())) {
    value = nullptr;
    // Worded as the parser words its own syntax errors.
    error = "[json.exception.parse_error.101] parse error at byte " +
            std::to_string(static_cast<const char*>(nul) - line.data() + 1) +
            ": syntax error while parsing value - NUL byte; a line holds one JSON value and nothing else";
    return false;
  }
  if (nests_too_deep(line)) {
    value = nullptr;
    error = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  try {
    value = json::parse(line);
    return true;
  } catch (const json::exception& e) {
    value = nullptr;
    error = e.what();
    return false;
  }
}

json error_reply(const json& id, const std::string& code, const std::string& detail) {
  json reply = json::object();
  reply["detail"] = detail;
  reply["error"] = code;
  reply["id"] = id;
  return reply;
}

namespace {

constexpr const char* kBlanks = " \t\n\r";

}  // namespace

std::string trim(const std::string& text) { return ::trim(text, kBlanks); }

bool is_blank(const std::string& text) { return text.find_first_not_of(kBlanks) == std::string::npos; }

void pcm16_to_mono(const std::uint8_t* bytes, std::size_t count, int channels, std::vector<float>& out) {
  out.clear();
  if (channels < 1 || bytes == nullptr) return;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = count / (2 * ch);
  out.resize(frames);
  constexpr float kScale = 1.0f / 32768.0f;
  const float divisor = static_cast<float>(channels);
  const std::uint8_t* p = bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c, p += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) |
                                               (static_cast<std::uint16_t>(p[1]) << 8));
      sum += static_cast<float>(v) * kScale;
    }
    out[f] = sum / divisor;
  }
}

}  // namespace protocol
