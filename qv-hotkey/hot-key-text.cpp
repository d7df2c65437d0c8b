/*
 * Turns key texts into a key code and modifier mask, and converts hold inputs to and from their
 * names. A text is split at each plus sign; the pieces before the last must be modifier names and
 * the last is looked up in a fixed table. Matching of keys and modifiers ignores case, while hold
 * input names must match exactly. Text that does not fit yields nullopt, never a partly filled
 * result. Nothing here keeps state except the table, which is built on first use.
 */
#include "qv-hotkey/hot-key-text.h"

#include <cctype>
#include <vector>

#include "core/sotto-utils/string-utils.h"

namespace qv_hotkey {

namespace {

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An optional sign, then one or more decimal digits.
bool isDecimalInteger(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Rejects both an empty text and a lone sign.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

const std::map<std::string, std::uint32_t>& keyTable() {
  // Several names may share a code, as "enter" and "return" do with 36. The plus sign is the
  // separator and cannot name a key itself, so "plus" stands in for it with the same code as "=".
  // Names must be lower case, since the lookup lowers its input first.
  static const std::map<std::string, std::uint32_t> table = {
      {"a", 0},        {"b", 11},      {"c", 8},        {"d", 2},         {"e", 14},    {"f", 3},
      {"g", 5},        {"h", 4},       {"i", 34},       {"j", 38},        {"k", 40},    {"l", 37},
      {"m", 46},       {"n", 45},      {"o", 31},       {"p", 35},        {"q", 12},    {"r", 15},
      {"s", 1},        {"t", 17},      {"u", 32},       {"v", 9},         {"w", 13},    {"x", 7},
      {"y", 16},       {"z", 6},       {"0", 29},       {"1", 18},        {"2", 19},    {"3", 20},
      {"4", 21},       {"5", 23},      {"6", 22},       {"7", 26},        {"8", 28},    {"9", 25},
      {"=", 24},       {"-", 27},      {"]", 30},       {"[", 33},        {"'", 39},    {";", 41},
      {"\\", 42},      {",", 43},      {"/", 44},       {".", 47},        {"`", 50},    {"return", 36},
      {"enter", 36},   {"tab", 48},    {"space", 49},   {"backspace", 51}, {"delete", 117}, {"escape", 53},
      {"esc", 53},     {"home", 115},  {"end", 119},    {"pageup", 116},  {"pagedown", 121}, {"left", 123},
      {"right", 124},  {"down", 125},  {"up", 126},     {"plus", 24},     {"minus", 27}, {"comma", 43},
      {"period", 47},  {"slash", 44},  {"semicolon", 41}, {"quote", 39},  {"grave", 50}, {"f1", 122},
      {"f2", 120},     {"f3", 99},     {"f4", 118},     {"f5", 96},       {"f6", 97},   {"f7", 98},
      {"f8", 100},     {"f9", 101},    {"f10", 109},    {"f11", 103},     {"f12", 111}, {"f13", 105},
      {"f14", 107},    {"f15", 113},   {"f16", 106},    {"f17", 64},      {"f18", 79},  {"f19", 80},
      {"f20", 90},
  };
  return table;
}

std::optional<HotKeySpec> parseHotKeySpec(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The last round may start at the end of the text, where it adds nothing and ends the loop.
  // Empty pieces are skipped, so "cmd++a" reads as "cmd+a", and "cmd+" leaves "cmd" as the key,
  // which the table does not hold. A piece of only blanks is kept as an empty string and makes the
  // parse fail.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string::npos) plus = text.size();
    if (plus > start) pieces.push_back(trim(text.substr(start, plus - start), " \t"));
    start = plus + 1;
  }
  if (pieces.empty() || pieces.back().empty()) return std::nullopt;

  std::uint32_t modifiers = 0;
  // Everything but the last piece must be a modifier. Bits are OR-ed, so order and repeats do not
  // matter: "cmd+shift+space" gives 0x100 | 0x200 = 0x300 with code 49.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string name = lower(pieces[i]);
    if (name == "command" || name == "cmd" || name == "super" || name == "meta") {
      modifiers |= kCmdKey;
    } else if (name == "control" || name == "ctrl") {
      modifiers |= kControlKey;
    } else if (name == "alt" || name == "option" || name == "opt") {
      modifiers |= kOptionKey;
    } else if (name == "shift") {
      modifiers |= kShiftKey;
    } else {
      return std::nullopt;
    }
  }
  const std::string key = lower(pieces.back());
  const auto found = keyTable().find(key);
  if (found == keyTable().end()) return std::nullopt;
  // The table lookup has already limited the names, so this only has to tell "f5" from the letter
  // "f", whose remainder is empty and therefore no number. key[0] exists because the table has no
  // empty name.
  if (modifiers == 0 && !(key[0] == 'f' && isDecimalInteger(key.substr(1)))) return std::nullopt;
  return HotKeySpec{found->second, modifiers, text};
}

bool isHoldKeyName(const std::string& text) {
  const std::string name = lower(trim(text, " \t"));
  return name == "option" || name == "alt" || name == "opt";
}

// Unlike isHoldKeyName, this neither trims nor lowers the text.
std::optional<HoldInput> holdInputFromText(const std::string& text) {
  if (text == "option") return HoldInput::kOption;
  if (text == "release") return HoldInput::kRelease;
  if (text == "modifier") return HoldInput::kModifier;
  if (text == "key") return HoldInput::kKey;
  if (text == "click") return HoldInput::kClick;
  return std::nullopt;
}

// These names mirror holdInputFromText and also go out as the "why" of a cancel event, so both
// functions must change together.
const char* holdInputName(HoldInput input) {
  switch (input) {
    case HoldInput::kOption: return "option";
    case HoldInput::kRelease: return "release";
    case HoldInput::kModifier: return "modifier";
    case HoldInput::kKey: return "key";
    case HoldInput::kClick: return "click";
  }
  return "";
}

}  // namespace qv_hotkey
