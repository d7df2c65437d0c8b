/*
 * Trims, splits, joins, repairs and parses byte strings with free functions that share no state.
 * Both trimming functions run on trim_view, which walks in from each end and leaves the choice of
 * what is blank to a callback; the callbacks measure one character at a given position. UTF-8
 * repair rests in the same way on a function that measures one sequence. The number parsers wrap
 * the standard conversions and turn their exceptions into std::runtime_error with the offending
 * text in the message.
 */
#include "core/sotto-utils/string-utils.h"

#include <stdexcept>

// Example: replacing "aa" by "b" in "aaa" gives "ba", since the search resumes behind the match at
// position 2.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern is found at each position without moving forward, so the loop below would not
  // end.
  if (pattern.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (true) {
    const size_t found = text.find(pattern, position);
    if (found == std::string_view::npos) break;
    result.append(text.substr(position, found - position));
    result.append(replacement);
    position = found + pattern.size();
  }
  // `position` may equal the text's size after a match at the end; substr then gives an empty
  // tail.
  result.append(text.substr(position));
  return result;
}

namespace {

// `text` without its blanks at both ends. `blank_at(p, left)` gives the length of the
// blank that starts at `p` (with `left` bytes there), 0 when none does; no blank is longer
// than `kLongest` bytes.
template <size_t kLongest, class BlankAt>
std::string_view trim_view(std::string_view text, BlankAt blank_at) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  // Text made of blanks alone brings `begin` up to `end`, which skips the second loop and gives an
  // empty view.
  while (begin < end) {
    const size_t n = blank_at(data + begin, end - begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    // The blank that ends just before `end`, shortest first.
    size_t n = 0;
    // UTF-8 is measured from its first byte, so the end is found by trying windows. For a trailing
    // E2 80 8A, widths 1 and 2 give 0 and width 3 matches. Keeping the width within `end - begin`
    // stops a window from reaching into the trimmed front.
    for (size_t width = 1; width <= kLongest && width <= end - begin; ++width) {
      // The blank must fill the window: in " x" the space at the front has length 1, not 2, so it
      // does not end at `end`.
      if (blank_at(data + end - width, width) == width) {
        n = width;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Length of the space separator (tab or Unicode category Zs) that starts at `p`, or 0.
size_t space_at(const unsigned char* p, size_t left) {
  if (left >= 1 && (p[0] == ' ' || p[0] == '\t')) return 1;
  if (left >= 2 && p[0] == 0xC2 && p[1] == 0xA0) return 2;  // U+00A0
  if (left < 3) return 0;
  if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (p[0] == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the line break that starts at `p`, or 0.
size_t line_break_at(const unsigned char* p, size_t left) {
  if (left >= 1 && (p[0] == '\n' || p[0] == '\r' || p[0] == 0x0B || p[0] == 0x0C)) return 1;
  if (left >= 2 && p[0] == 0xC2 && p[1] == 0x85) return 2;                                   // U+0085
  if (left >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 3;  // U+2028/9
  return 0;
}

// Length of the well-formed UTF-8 sequence at `p`, or 0 when the bytes there are not one.
size_t utf8_sequence_at(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // E0 followed by 80 to 9F would encode a value that fits in two bytes.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
    return 0;
  }
  // The length test comes first so that p[1] is not read past the end.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string trim(std::string_view text, std::string_view chars) {
  // Works on single bytes, so a multi-byte character in `chars` counts as its separate bytes.
  // Empty `chars` trims nothing.
  return std::string(trim_view<1>(text, [chars](const unsigned char* p, size_t) {
    return chars.find(static_cast<char>(p[0])) != std::string_view::npos ? size_t{1} : size_t{0};
  }));
}

std::string_view trim_blanks(std::string_view text, Blanks blanks) {
  if (blanks == Blanks::kSpaces) return trim_view<3>(text, space_at);
  return trim_view<3>(text, [](const unsigned char* p, size_t left) {
    const size_t n = space_at(p, left);
    return n != 0 ? n : line_break_at(p, left);
  });
}

// `out` stays unused until the first bad byte, so well-formed text costs no copy. `text` itself is
// untouched until the final swap, which keeps `p` valid through the loop.
bool replace_invalid_utf8(std::string& text) {
  std::string out;
  bool changed = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const size_t n = utf8_sequence_at(p + i, size - i);
    if (n == 0) {
      if (!changed) {
        // Takes over the good text before the first bad byte; from here on good sequences are
        // appended as they come.
        out.assign(text, 0, i);
        changed = true;
      }
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so a cut-off E2 82 at the end becomes two replacement characters.
      ++i;
      continue;
    }
    if (changed) out.append(text, i, n);
    i += n;
  }
  if (changed) text.swap(out);
  return changed;
}

// Example: "a,,b" split at "," gives "a", "" and "b"; an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t position = 0;
  while (true) {
    const size_t found = text.find(delimiter, position);
    if (found == std::string_view::npos) break;
    pieces.emplace_back(text.substr(position, found - position));
    position = found + delimiter.size();
  }
  pieces.emplace_back(text.substr(position));
  return pieces;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping below zero.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string to_lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // A fixed range instead of std::tolower keeps the result free of the locale and leaves UTF-8
    // bytes above 0x7F alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::map<std::string, size_t> name_to_index(const char* const* names, size_t count) {
  std::map<std::string, size_t> result;
  for (size_t i = 0; i < count; ++i) {
    // A null name is skipped but still takes up its position: "a", null, "b" gives a = 0 and b =
    // 2.
    if (names[i] != nullptr) result[names[i]] = i;
  }
  return result;
}

std::map<std::string, size_t> name_to_index(const std::vector<const char*>& names) {
  return name_to_index(names.data(), names.size());
}

std::map<std::string, size_t> name_to_index(const std::vector<std::string>& names) {
  std::map<std::string, size_t> result;
  for (size_t i = 0; i < names.size(); ++i) result[names[i]] = i;
  return result;
}

std::string append_path_component(std::string_view base, std::string_view component) {
  // The root folder keeps its "/": "/" joined with "a" is "/a", not "a".
  if (base == "/") {
    if (!component.empty() && component.front() == '/') component.remove_prefix(1);
    return "/" + std::string(component);
  }
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!component.empty() && component.front() == '/') component.remove_prefix(1);
  // Tested after the slashes are dropped, so "models/" joined with "" or "/" gives "models". Only
  // one slash goes from each side: "models//" with "a" gives "models//a".
  if (component.empty()) return std::string(base);
  if (base.empty()) return std::string(component);
  std::string result;
  result.reserve(base.size() + 1 + component.size());
  result.append(base);
  result.push_back('/');
  result.append(component);
  return result;
}

// Blanks are not trimmed, so " true" throws; the message shows the text as given, not lowered.
bool bool_from_string(const std::string& text) {
  const std::string lowered = to_lowercase(text);
  if (lowered == "1" || lowered == "true") return true;
  if (lowered == "0" || lowered == "false") return false;
  throw std::runtime_error("Invalid boolean string: '" + text + "'");
}

float float_from_string(const std::string& text) {
  // stof throws one type for text without a number and another for a value out of range; both are
  // caught here. Trailing text is ignored, so "1.5x" gives 1.5.
  try {
    return std::stof(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid float string: '" + text + "': " + e.what());
  }
}

int32_t int32_from_string(const std::string& text) {
  try {
    // With a 32-bit int, stoi's own range check is the int32_t check: "2147483648" throws, not
    // wraps.
    static_assert(sizeof(int) == sizeof(int32_t), "int must be 32-bit");
    return static_cast<int32_t>(std::stoi(text, nullptr, 10));
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid int32_t string: '" + text + "': " + e.what());
  }
}

size_t size_t_from_string(const std::string& text) {
  try {
    return static_cast<size_t>(std::stoul(text, nullptr, 10));
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid size_t string: '" + text + "': " + e.what());
  }
}
