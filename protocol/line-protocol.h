// Line-writing and payload helpers shared by the helpers that answer one request at a
// time on standard input and output (qv-sotto, qv-whisper).
//
// A line record is one JSON object, written compactly with its keys in byte order,
// "/" and non-ASCII text unescaped, followed by a single line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace protocol {

using json = nlohmann::json;

// How a line writes floating numbers. Integers are written as integers in both forms.
enum class NumberForm {
  // As the JSON library writes them: the shortest digits that read back as the same
  // double, a whole value with ".0" (2.0 as 2.0); a NaN or an infinity as null. The form
  // of qv-sotto and qv-whisper.
  kLibrary,
  // A floating number without a fractional part as an integer (2.0 as 2, -0.0 as 0), as
  // the platform's JSON writer prints them; those too large for an exact integer keep
  // their exponent form. A NaN or an infinity anywhere in the value refuses the whole
  // line. The form of qv-speech, qv-hotkey and qv-tap.
  kWholeAsInteger,
};

// The compact text of `value` as it goes on a line (without the line feed), numbers in
// the library's form. Text that is not valid UTF-8 is written with U+FFFD in place of
// each invalid byte, so this never fails on bad text and the result is always valid
// UTF-8.
std::string line_text(const json& value);

// The text of `value` as one line in `form`, its line feed included, in `text`; false
// (and `text` untouched) when the form refuses the value. Throws only when memory runs
// out.
bool line_text(const json& value, NumberForm form, std::string& text);

// Writes `value` as one line record to the host's standard output (line_output_fd() of
// protocol/standard-output.h) in one write sequence. This is the only way the helpers
// write to standard output. Never throws.
void emit(const json& value);

// Same, to another stream (tests, or a caller that redirects its replies).
void emit(std::FILE* out, const json& value);

// Deepest nesting of arrays and objects accepted in an input line. Deeper values are
// refused: writing or freeing them would recurse far enough to overflow the stack.
constexpr int kMaxNesting = 512;

// Parses one input line as exactly one JSON value; white space around it (a trailing
// carriage return included) is allowed. A raw NUL byte anywhere in the line is a parse
// error (the parser would otherwise stop reading at it). On failure returns false and sets `error` to the
// parser's message.
bool parse_line(const std::string& line, json& value, std::string& error);

// The error reply {"detail": detail, "error": code, "id": id}.
json error_reply(const json& id, const std::string& code, const std::string& detail);

// `text` without leading and trailing space, tab, line feed and carriage return.
std::string trim(const std::string& text);

// True when `text` holds nothing but space, tab, line feed and carriage return, that is
// when trim(text) is empty; unlike trim it copies nothing, so it suits long input lines.
bool is_blank(const std::string& text);

// Signed 16-bit little-endian interleaved frames to mono floats: each output sample is
// the sum of the frame's values times 2^-15, divided by `channels`. The frame count is
// count / (2 * channels) (0 when channels < 1); a trailing partial frame is ignored.
// `out` is replaced by the samples.
void pcm16_to_mono(const std::uint8_t* bytes, std::size_t count, int channels, std::vector<float>& out);

}  // namespace protocol
