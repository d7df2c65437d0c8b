// Key texts such as "cmd+shift+space": the key-name table, the parse into a key code and
// modifier mask, the names of the hold key and the inputs of the hold machine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv_hotkey {

// Modifier mask bits.
constexpr std::uint32_t kCmdKey = 0x100;
constexpr std::uint32_t kShiftKey = 0x200;
constexpr std::uint32_t kOptionKey = 0x800;
constexpr std::uint32_t kControlKey = 0x1000;

struct HotKeySpec {
  std::uint32_t code = 0;
  std::uint32_t modifiers = 0;
  std::string name;  // the key text exactly as given
  // Two hot keys are the same key when code and modifiers match; the name is not compared.
  bool sameKey(const HotKeySpec& other) const { return code == other.code && modifiers == other.modifiers; }
};

// The 91 key names (lower case) and their key codes.
const std::map<std::string, std::uint32_t>& keyTable();

// Parses a key text; nullopt when it names no key. Without modifiers only the function
// keys f1 to f20 are accepted.
std::optional<HotKeySpec> parseHotKeySpec(const std::string& text);

// True when the text, trimmed of spaces and tabs and lower-cased, is "option", "alt" or
// "opt".
bool isHoldKeyName(const std::string& text);

// Inputs of the hold machine, with their text names.
enum class HoldInput { kOption, kRelease, kModifier, kKey, kClick };
std::optional<HoldInput> holdInputFromText(const std::string& text);
const char* holdInputName(HoldInput input);

}  // namespace qv_hotkey
