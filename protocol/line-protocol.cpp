#include "protocol/line-protocol.h"

#include <errno.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <exception>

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

// The line of `value` with its line feed; false (reported on standard error) when it
// cannot be built.
bool whole_line(const json& value, std::string& text) {
  try {
    text = line_text(value);
    text.push_back('\n');
    return true;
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

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank_char(text[begin])) ++begin;
  while (end > begin && is_blank_char(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool is_blank(const std::string& text) {
  for (const char c : text) {
    if (!is_blank_char(c)) return false;
  }
  return true;
}

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

const std::array<std::uint8_t, 256>& base64_table() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (int i = 0; i < 26; ++i) {
      t[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(i);
      t[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
    t[static_cast<std::size_t>('+')] = 62;
    t[static_cast<std::size_t>('/')] = 63;
    return t;
  }();
  return table;
}

}  // namespace

bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out) {
  const auto& table = base64_table();
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\r') continue;
    if (ch == '=') break;
    const std::uint8_t v = table[static_cast<unsigned char>(ch)];
    if (v == kInvalid) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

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
