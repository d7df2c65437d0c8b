// Small text helpers and the parsers that turn option texts into values.
// All texts are byte strings; comparisons are byte-wise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Every occurrence of `pattern` replaced, left to right; inserted text is never
// searched again. An empty pattern leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// `text` without the leading and trailing bytes that occur in `chars`.
std::string trim(std::string_view text, std::string_view chars);

// Which blanks trim_blanks removes from UTF-8 text.
enum class Blanks {
  // Tab and the Unicode space separators (category Zs: U+0020, U+00A0, U+1680,
  // U+2000 to U+200A, U+202F, U+205F, U+3000).
  kSpaces,
  // Those and the line breaks: line feed, vertical tab, form feed, carriage return,
  // U+0085, U+2028 and U+2029.
  kSpacesAndLines,
};

// `text` without the blanks of `blanks` at both ends, as a view into `text`. Bytes that
// are not part of one of those characters are kept, whether they are UTF-8 or not.
std::string_view trim_blanks(std::string_view text, Blanks blanks);

// Replaces every byte of `text` that is not part of a well-formed UTF-8 sequence (no
// overlong forms, no surrogates, nothing past U+10FFFF) by U+FFFD, as a text reader that
// repairs its input delivers it. Returns false, leaving `text` alone, when it was
// well-formed already.
bool replace_invalid_utf8(std::string& text);

// The pieces between occurrences of `delimiter` (empty pieces included, so n
// occurrences give n + 1 pieces). An empty delimiter gives the whole text.
std::vector<std::string> split(std::string_view text, std::string_view delimiter);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// A copy with the ASCII letters A-Z lowered; other bytes unchanged.
std::string to_lowercase(std::string_view text);

// Each name mapped to its 0-based position; for a repeated name the later
// position wins.
std::map<std::string, size_t> name_to_index(const char* const* names, size_t count);
std::map<std::string, size_t> name_to_index(const std::vector<const char*>& names);
std::map<std::string, size_t> name_to_index(const std::vector<std::string>& names);

// Joins a folder and a file name with one "/": one trailing "/" of the base and
// one leading "/" of the component are dropped; an empty side gives the other;
// the root folder "/" keeps its slash. Only "/" is a separator. Every model
// file path of the library and of qv-sotto's model-folder check is built with
// this function.
std::string append_path_component(std::string_view base, std::string_view component);

// Option-text parsers; each failure throws std::runtime_error.
// "1"/"true" and "0"/"false" in any letter case, nothing else:
//   "Invalid boolean string: '<text>'"
bool bool_from_string(const std::string& text);
// Longest valid leading number (std::stof rules):
//   "Invalid float string: '<text>': <reason>"
float float_from_string(const std::string& text);
// Decimal, signed 32-bit range: "Invalid int32_t string: '<text>': <reason>"
int32_t int32_from_string(const std::string& text);
// Decimal, unsigned 64-bit; a leading minus negates modulo 2^64:
//   "Invalid size_t string: '<text>': <reason>"
size_t size_t_from_string(const std::string& text);
