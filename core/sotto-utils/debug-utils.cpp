#include "core/sotto-utils/debug-utils.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "core/sotto-utils/string-utils.h"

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

}  // namespace

void sotto_log_message_v(const char* file, int line, const char* function, const char* format, va_list args) {
  try {
    std::string text = "Thread " + current_thread_id() + ":" + sotto_printable(file) + ":" +
                       std::to_string(line) + ":" + sotto_printable(function) + "(): ";
    if (format == nullptr || !append_formatted(text, format, args)) {
      text += sotto_printable(format);
    }
    // Log lines may quote bytes from anywhere (option values, file names, decoded
    // text); bytes that are not well-formed UTF-8 become U+FFFD so that the line stays
    // readable by consumers that expect UTF-8.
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
