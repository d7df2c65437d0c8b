// Library log lines: every diagnostic of the speech library is one line on
// standard error, "Thread <id>:<file>:<line>:<function>(): <message>\n".
#pragma once

#include <cstdarg>

// The part of a source path after its last "/", else after its last
// backslash, else the whole path.
constexpr const char* _sotto_filename_without_path(const char* path) {
  const char* after_slash = nullptr;
  const char* after_backslash = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') after_slash = p + 1;
    if (*p == '\\') after_backslash = p + 1;
  }
  if (after_slash != nullptr) return after_slash;
  if (after_backslash != nullptr) return after_backslash;
  return path;
}

// Writes one log line: the prefix, the printf-formatted message and one more
// line feed, as a single write so that lines of different threads never
// interleave. Bytes that are not well-formed UTF-8 are written as U+FFFD.
// Never throws.
void sotto_log_message(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void sotto_log_message_v(const char* file, int line, const char* function, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// A text that is safe to print with "%s": "(null)" for a null pointer.
inline const char* sotto_printable(const char* text) { return text != nullptr ? text : "(null)"; }

// Logs a printf-formatted message with the calling file, line and function.
#define SOTTO_LOG(...) SOTTO_LOG_AS(__func__, __VA_ARGS__)

// Same, under an explicit function name: a helper logs under the name of the
// operation that called it, so that every line names what failed.
#define SOTTO_LOG_AS(function, ...) \
  sotto_log_message(_sotto_filename_without_path(__FILE__), __LINE__, function, __VA_ARGS__)

// Same, only when `condition` holds.
#define SOTTO_LOG_IF(condition, ...) \
  do {                               \
    if (condition) {                 \
      SOTTO_LOG(__VA_ARGS__);        \
    }                                \
  } while (0)
