#include "protocol/wav-reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qv-sotto/wav-builder.h"

namespace {

using protocol::WavLayout;
using protocol::WavStatus;
using wavtest::fmt_body;
using wavtest::u32;
using wavtest::wav;

struct WalkCase {
  const char* name;
  std::string image;
  WavStatus status;
  bool has_format;
  std::uint16_t tag, channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::uint64_t data_offset, data_size;
};

const std::string kFmt16 = fmt_body(1, 1, 16000, 16);

// The cases where the WAV readers of the helpers and of the test doubles went separate
// ways before they shared this walk, and the forms that callers tell apart.
std::vector<WalkCase> walk_cases() {
  return {
      {"plain", wav({{"fmt ", kFmt16}, {"data", "abcd"}}), WavStatus::kOk, true, 1, 1, 16000, 16, 44, 4},
      // A reader used to take the last "data" chunk, and a "fmt " chunk after it.
      {"the first data chunk counts", wav({{"fmt ", kFmt16}, {"data", "ab"}, {"data", "cdefgh"}}),
       WavStatus::kOk, true, 1, 1, 16000, 16, 44, 2},
      {"fmt after the data does not count",
       wav({{"fmt ", kFmt16}, {"data", "ab"}, {"fmt ", fmt_body(3, 2, 8000, 32)}}), WavStatus::kOk, true, 1,
       1, 16000, 16, 44, 2},
      {"data before any fmt", wav({{"data", "ab"}, {"fmt ", kFmt16}}), WavStatus::kOk, false, 0, 0, 0, 0, 20,
       2},
      // A reader used to take a "fmt " chunk by the bytes after its header alone.
      {"fmt declaring fewer than 16 bytes is skipped",
       wav({{"fmt ", kFmt16.substr(0, 14)}, {"data", "abcd"}}), WavStatus::kOk, false, 0, 0, 0, 0, 42, 4},
      {"a later fmt replaces an earlier one",
       wav({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"fmt ", fmt_body(3, 2, 22050, 32)}, {"data", "abcdefgh"}}),
       WavStatus::kOk, true, 3, 2, 22050, 32, 68, 8},
      {"extensible gives its sub-format", wav({{"fmt ", fmt_body(0, 2, 48000, 32, 3)}, {"data", "abcdefgh"}}),
       WavStatus::kOk, true, 3, 2, 48000, 32, 68, 8},
      {"extensible shorter than 26 keeps its tag",
       wav({{"fmt ", fmt_body(65534, 1, 16000, 16)}, {"data", "ab"}}), WavStatus::kOk, true, 65534, 1, 16000,
       16, 44, 2},
      {"data cut by the end of the file", wav({{"fmt ", kFmt16}, {"data", "ab", 1000}}), WavStatus::kOk, true,
       1, 1, 16000, 16, 44, 2},
      {"odd chunk padded", wav({{"LIST", "abc"}, {"fmt ", kFmt16}, {"data", "ab"}}), WavStatus::kOk, true, 1,
       1, 16000, 16, 56, 2},
      {"no data chunk", wav({{"fmt ", kFmt16}}), WavStatus::kNoData, true, 1, 1, 16000, 16, 0, 0},
      {"chunk header cut short", wav({{"fmt ", kFmt16}}) + "dat", WavStatus::kNoData, true, 1, 1, 16000, 16,
       0, 0},
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), WavStatus::kNotWav, false, 0, 0, 0, 0, 0, 0},
      {"not WAVE", "RIFF" + u32(4) + "AVI ", WavStatus::kNotWav, false, 0, 0, 0, 0, 0, 0},
  };
}

void expect_layout(const WalkCase& c, const WavLayout& got) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.has_format, c.has_format);
  EXPECT_EQ(got.format_tag, c.tag);
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.sample_rate, c.rate);
  EXPECT_EQ(got.bits, c.bits);
  EXPECT_EQ(got.data_offset, c.data_offset);
  EXPECT_EQ(got.data_size, c.data_size);
}

TEST(WalkWav, InMemory) {
  for (const WalkCase& c : walk_cases()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.image.data());
    expect_layout(c, protocol::walk_wav(bytes, c.image.size()));
  }
}

// Through a caller's reads, each into a buffer of its own (as a file is read piece by
// piece): the same layouts.
TEST(WalkWav, ThroughReads) {
  for (const WalkCase& c : walk_cases()) {
    std::vector<std::uint8_t> piece;
    const auto bytes_at = [&](std::uint64_t offset, std::size_t size) -> const std::uint8_t* {
      if (offset > c.image.size() || c.image.size() - offset < size) return nullptr;
      piece.assign(c.image.begin() + static_cast<std::ptrdiff_t>(offset),
                   c.image.begin() + static_cast<std::ptrdiff_t>(offset + size));
      return piece.data();
    };
    expect_layout(c, protocol::walk_wav(c.image.size(), bytes_at));
  }
}

// A file that ends before its size said (it shrank since): the walk stops there.
TEST(WalkWav, FileEndingEarlyHasNoData) {
  const std::string image = wav({{"fmt ", kFmt16}, {"data", "abcd"}});
  const auto bytes_at = [&](std::uint64_t offset, std::size_t size) -> const std::uint8_t* {
    return offset + size <= 36 ? reinterpret_cast<const std::uint8_t*>(image.data()) + offset : nullptr;
  };
  const WavLayout got = protocol::walk_wav(image.size(), bytes_at);
  EXPECT_EQ(got.status, WavStatus::kNoData);
  EXPECT_TRUE(got.has_format);
}

TEST(WavFields, LittleEndian) {
  const std::uint8_t bytes[] = {0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(protocol::wav_u16(bytes), 0x8001);
  EXPECT_EQ(protocol::wav_i16(bytes), -32767);
  EXPECT_EQ(protocol::wav_u32(bytes), 0x8001u);
  EXPECT_EQ(protocol::wav_f32(bytes + 4), 1.0f);
}

}  // namespace
