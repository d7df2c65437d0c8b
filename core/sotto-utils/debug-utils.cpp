#include "core/sotto-utils/debug-utils.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string current_thread_id() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// printf-formats into `out`; false when the format cannot be rendered.
bool append_formatted(std::string& out, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return false;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(length) + 1);
  std::vsnprintf(&out[start], static_cast<size_t>(length) + 1, format, args);
  out.resize(start + static_cast<size_t>(length));
  return true;
}

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes
// available), or 0 when the byte there does not start one.
size_t utf8_sequence_length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// Log lines may quote bytes from anywhere (option values, file names, decoded
// text); a byte that is not part of well-formed UTF-8 is written as U+FFFD so
// that the line stays readable by consumers that expect UTF-8.
void replace_invalid_utf8(std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size() && utf8_sequence_length(bytes + i, text.size() - i) != 0) {
    i += utf8_sequence_length(bytes + i, text.size() - i);
  }
  if (i == text.size()) return;  // the common case: nothing to replace
  std::string clean(text, 0, i);
  while (i < text.size()) {
    const size_t length = utf8_sequence_length(bytes + i, text.size() - i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  text.swap(clean);
}

}  // namespace

void sotto_log_message_v(const char* file, int line, const char* function, const char* format, va_list args) {
  try {
    std::string text = "Thread " + current_thread_id() + ":" + sotto_printable(file) + ":" +
                       std::to_string(line) + ":" + sotto_printable(function) + "(): ";
    if (format == nullptr || !append_formatted(text, format, args)) {
      text += sotto_printable(format);
    }
    replace_invalid_utf8(text);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Logging never fails its caller (out of memory while building the line).
  }
}

void sotto_log_message(const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sotto_log_message_v(file, line, function, format, args);
  va_end(args);
}
