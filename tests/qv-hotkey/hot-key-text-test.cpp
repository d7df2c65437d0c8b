/*
 * Checks how the text of a hot key turns into a key code and a modifier mask, with no helper or
 * clock running. The key table supplies the code, and the parser splits the text at plus signs and
 * combines the modifiers into the mask. A lone Option key and the inputs of the hold machine are
 * matched by separate functions with their own rules on case and blanks.
 */
#include <gtest/gtest.h>

#include "qv-hotkey/hot-key-text.h"

namespace qv_hotkey {
namespace {

TEST(KeyTable, HoldsTheNinetyOneNamesWithTheirCodes) {
  const auto& table = keyTable();
  EXPECT_EQ(table.size(), 91u);
  // Code 0 is a real key, the letter a, so zero cannot mean "not found". Some names share a code
  // (return and enter are both 36), while backspace (51) and delete (117) are different keys.
  const std::pair<const char*, std::uint32_t> samples[] = {
      {"a", 0},      {"s", 1},       {"z", 6},        {"v", 9},       {"0", 29},     {"9", 25},
      {"=", 24},     {"-", 27},      {"]", 30},       {"[", 33},      {"'", 39},     {";", 41},
      {"\\", 42},    {",", 43},      {"/", 44},       {".", 47},      {"`", 50},     {"return", 36},
      {"enter", 36}, {"tab", 48},    {"space", 49},   {"backspace", 51}, {"delete", 117}, {"escape", 53},
      {"esc", 53},   {"home", 115},  {"end", 119},    {"pageup", 116}, {"pagedown", 121}, {"left", 123},
      {"right", 124}, {"down", 125}, {"up", 126},     {"plus", 24},   {"minus", 27}, {"comma", 43},
      {"period", 47}, {"slash", 44}, {"semicolon", 41}, {"quote", 39}, {"grave", 50}, {"f1", 122},
      {"f4", 118},   {"f5", 96},     {"f10", 109},    {"f12", 111},   {"f16", 106},  {"f17", 64},
      {"f20", 90},
  };
  for (const auto& [name, code] : samples) {
    // at() throws for a missing name, so this stops the test first and prints the name.
    ASSERT_TRUE(table.count(name)) << name;
    EXPECT_EQ(table.at(name), code) << name;
  }
}

TEST(ParseHotKeySpec, EveryTableKeyParsesWithAModifier) {
  for (const auto& [name, code] : keyTable()) {
    const auto hotKey = parseHotKeySpec("ctrl+" + name);
    ASSERT_TRUE(hotKey) << name;
    EXPECT_EQ(hotKey->code, code) << name;
    EXPECT_EQ(hotKey->modifiers, kControlKey) << name;
  }
}

TEST(ParseHotKeySpec, Cases) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t code;
    std::uint32_t modifiers;
  };
  // A function key may stand alone, but a letter or space needs a modifier. Modifier bits are
  // combined, not summed over repeats: cmd+shift is 256 + 512 = 768, yet super+meta+command stays
  // 256. Empty parts are skipped, as in "cmd++a", but a part of blanks only, as in "cmd+ +a", is
  // an error.
  const Case cases[] = {
      {"f5", true, 96, 0},
      {"F20", true, 90, 0},
      {"a", false, 0, 0},
      {"f", false, 0, 0},
      {"space", false, 0, 0},
      {"f21", false, 0, 0},
      {"cmd+shift+space", true, 49, 768},
      {"Cmd + Shift + Space", true, 49, 768},
      {"ctrl+alt+delete", true, 117, 6144},
      {"control+backspace", true, 51, 4096},
      {"cmd++a", true, 0, 256},
      {"+cmd+a+", true, 0, 256},
      {"cmd+", false, 0, 0},
      {"shift+cmd+", false, 0, 0},
      {"hyper+a", false, 0, 0},
      {"cmd+ +a", false, 0, 0},
      {"super+meta+command+a", true, 0, 256},
      {"opt+option+alt+x", true, 7, 2048},
      {"\tShift\t+ F1", true, 122, 512},
      {"", false, 0, 0},
      {"+", false, 0, 0},
      {"cmd+shift+space+", true, 49, 768},
      {"cmd+nothing", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto hotKey = parseHotKeySpec(c.text);
    ASSERT_EQ(hotKey.has_value(), c.ok) << c.text;
    if (!hotKey) continue;
    EXPECT_EQ(hotKey->code, c.code) << c.text;
    EXPECT_EQ(hotKey->modifiers, c.modifiers) << c.text;
    // The name keeps the caller's spelling, with its case and blanks, although matching ignores
    // both.
    EXPECT_EQ(hotKey->name, c.text);
  }
}

// The whole trimmed text must match, so neither a longer word nor a combination counts as the hold
// key.
TEST(HoldKeyNames, TrimmedAndCaseInsensitive) {
  EXPECT_TRUE(isHoldKeyName("alt"));
  EXPECT_TRUE(isHoldKeyName(" Option\t"));
  EXPECT_TRUE(isHoldKeyName("OPT"));
  EXPECT_FALSE(isHoldKeyName("alt+a"));
  EXPECT_FALSE(isHoldKeyName("options"));
  EXPECT_FALSE(isHoldKeyName(""));
}

// Each name must survive the trip to the enum and back, which keeps the two conversions in step.
TEST(HoldInputs, ExactCaseSensitiveNames) {
  for (const char* name : {"option", "release", "modifier", "key", "click"}) {
    const auto input = holdInputFromText(name);
    ASSERT_TRUE(input) << name;
    EXPECT_STREQ(holdInputName(*input), name);
  }
  EXPECT_FALSE(holdInputFromText("Option"));
  EXPECT_FALSE(holdInputFromText(""));
}

}  // namespace
}  // namespace qv_hotkey
