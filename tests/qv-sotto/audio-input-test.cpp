/*
 * Checks how WAV bytes, files on disk and JSON requests become one channel of float samples plus a
 * sample rate, or else an exact error code and detail. The cases go from the inside out:
 * decode_wav on an image in memory, read_wav_file on a path, then read_request_audio, which
 * chooses between a path and a base64 payload. The three report alike: an empty optional means
 * success and a filled SampleBuffer, a RequestError means refusal. Inputs are assembled from small
 * builders, so a single header field can be wrong while the rest stays valid. The tests share
 * constants and helpers but no mutable state, so they can run in any order.
 */
#include "qv-sotto/audio-input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "tests/qv-sotto/wav-builder.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;
using qv_sotto::RequestError;
using qv_sotto::SampleBuffer;
using namespace wavtest;

// The string serves as a byte container: its size goes along with the pointer, so zero bytes
// inside the image count and nothing depends on a terminator.
std::optional<RequestError> decode(const std::string& image, SampleBuffer& out) {
  return qv_sotto::decode_wav(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), out);
}

const RequestError kNotWav{"audio-unreadable", "not a wav file"};
// Also the answer when a broken chunk size or a cut header ends the walk before a data chunk is
// reached.
const RequestError kNoData{"audio-unreadable", "wav has no data chunk"};
// Covers a fmt chunk that is absent, too short, or placed after the data, and one whose channel
// count or rate cannot be used.
const RequestError kNoFmt{"audio-unreadable", "wav has no usable fmt chunk before its data"};
// Tag and bit depth are judged as a pair: 16 bits fail with the float tag 3, and 32 bits fail with
// the PCM tag 1.
const RequestError kBadFormat{"audio-unreadable", "wav must be 16 bit PCM or 32 bit float"};

TEST(DecodeWav, RejectsMalformedFiles) {
  const std::string fmt16 = fmt_body(1, 1, 16000, 16);
  const std::string data = pcm16_body({1, 2});
  struct Case {
    const char* name;
    std::string image;
    RequestError error;
  };
  // Each row breaks one thing, so its error shows which check answered. The two huge LIST sizes
  // guard the offset arithmetic: the first chunk body starts at byte 20, and 20 + 0xFFFFFFF0 kept
  // in 32 bits wraps to 4, back inside the file, while 0xFFFFFFFF plus its pad byte wraps to 0.
  // Rows with zero bytes in a literal need the explicit length, since a plain C string would end
  // at the first one.
  const std::vector<Case> cases = {
      {"empty", "", kNotWav},
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), kNotWav},
      {"RIFX", "RIFX" + u32(4) + "WAVE", kNotWav},
      {"not WAVE", "RIFF" + u32(4) + "AVI ", kNotWav},
      {"16 bytes, no chunks", "RIFF" + u32(8) + "WAVE" + u32(0), kNoData},
      {"only fmt", wav({{"fmt ", fmt16}}), kNoData},
      {"header cut short", wav({{"fmt ", fmt16}}) + "dat", kNoData},
      {"chunk size past the end", wav({{"LIST", "abcd", 0xFFFFFFF0u}, {"data", data}}), kNoData},
      {"chunk size at the 32-bit limit", wav({{"LIST", "abcd", 0xFFFFFFFFu}, {"data", data}}), kNoData},
      {"fmt cut by the end of file", wav({}) + "fmt " + u32(16) + "\x01\x00", kNoData},
      {"data before fmt", wav({{"data", data}, {"fmt ", fmt16}}), kNoFmt},
      {"no fmt at all", wav({{"LIST", "ab"}, {"data", data}}), kNoFmt},
      {"three channels", wav({{"fmt ", fmt_body(1, 3, 16000, 16)}, {"data", data}}), kNoFmt},
      {"no channels", wav({{"fmt ", fmt_body(1, 0, 16000, 16)}, {"data", data}}), kNoFmt},
      {"rate 0", wav({{"fmt ", fmt_body(1, 1, 0, 16)}, {"data", data}}), kNoFmt},
      {"rate negative as int32", wav({{"fmt ", fmt_body(1, 1, 0x80000000u, 16)}, {"data", data}}), kNoFmt},
      {"fmt shorter than 16 is skipped", wav({{"fmt ", fmt16.substr(0, 14)}, {"data", data}}), kNoFmt},
      {"8 bit", wav({{"fmt ", fmt_body(1, 1, 16000, 8)}, {"data", data}}), kBadFormat},
      {"24 bit", wav({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", data}}), kBadFormat},
      {"float 16 bit", wav({{"fmt ", fmt_body(3, 1, 16000, 16)}, {"data", data}}), kBadFormat},
      {"pcm 32 bit", wav({{"fmt ", fmt_body(1, 1, 16000, 32)}, {"data", data}}), kBadFormat},
      {"a-law", wav({{"fmt ", fmt_body(6, 1, 16000, 16)}, {"data", data}}), kBadFormat},
      {"extensible without sub-format room", wav({{"fmt ", fmt_body(65534, 1, 16000, 16)}, {"data", data}}),
       kBadFormat},
      {"extensible with another sub-format", wav({{"fmt ", fmt_body(0, 1, 16000, 16, 6)}, {"data", data}}),
       kBadFormat},
  };
  for (const auto& c : cases) {
    SampleBuffer out;
    const auto error = decode(c.image, out);
    // This has to be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->code, c.error.code) << c.name;
    EXPECT_EQ(error->detail, c.error.detail) << c.name;
  }
}

TEST(DecodeWav, ReadsSupportedLayouts) {
  // Dividing by 32768 maps -32768 to exactly -1 and leaves 32767 just below 1. Each 16-bit value
  // stays exact in a float, which is why whole vectors can be compared with == below.
  const float k = 1.0f / 32768.0f;
  struct Case {
    const char* name;
    std::string image;
    std::vector<float> samples;
    std::int32_t rate;
  };
  // Stereo rows expect the mean of each frame: -0.5 and -0.25 give -0.375. In the row with two fmt
  // chunks the first one says 8 bit, which would be refused if the format were judged on sight and
  // not once the data is reached. A data size of 1000 with 4 bytes present yields the two samples
  // that are there, and a data chunk with no bytes is a success with no samples.
  const std::vector<Case> cases = {
      {"mono 16 bit", pcm16_wav({16384, -32768, 32767}), {0.5f, -1.0f, 32767 * k}, 16000},
      {"stereo 16 bit", pcm16_wav({1000, -1000, 32767, 32767}, 44100, 2), {0.0f, 32767 * k}, 44100},
      {"mono float, not clamped",
       wav({{"fmt ", fmt_body(3, 1, 8000, 32)}, {"data", float_body({0.25f, -2.0f, 3.5f})}}),
       {0.25f, -2.0f, 3.5f},
       8000},
      {"stereo float",
       wav({{"fmt ", fmt_body(3, 2, 48000, 32)}, {"data", float_body({1.0f, 0.0f, -0.5f, -0.25f})}}),
       {0.5f, -0.375f},
       48000},
      {"extensible PCM",
       wav({{"fmt ", fmt_body(0, 1, 16000, 16, 1)}, {"data", pcm16_body({8192})}}),
       {0.25f},
       16000},
      {"extensible float",
       wav({{"fmt ", fmt_body(0, 2, 16000, 32, 3)}, {"data", float_body({0.5f, 0.5f})}}),
       {0.5f},
       16000},
      {"odd LIST chunk before fmt, pad byte skipped",
       wav({{"LIST", "abcde"}, {"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm16_body({16384})}}),
       {0.5f},
       16000},
      {"unknown chunks between fmt and data",
       wav({{"fmt ", fmt_body(1, 1, 16000, 16)},
            {"fact", u32(1)},
            {"junk", std::string(7, 'x')},
            {"data", pcm16_body({-16384})}}),
       {-0.5f},
       16000},
      {"later fmt overrides earlier",
       wav({{"fmt ", fmt_body(1, 1, 8000, 8)},
            {"fmt ", fmt_body(1, 2, 22050, 16)},
            {"data", pcm16_body({16384, 0})}}),
       {0.25f},
       22050},
      {"fmt with extra bytes",
       wav({{"fmt ", fmt_body(1, 1, 16000, 16) + u16(0)}, {"data", pcm16_body({16384})}}),
       {0.5f},
       16000},
      {"data longer than the file",
       wav({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm16_body({16384, 8192}), 1000}}),
       {0.5f, 0.25f},
       16000},
      {"trailing partial frame ignored",
       wav({{"fmt ", fmt_body(1, 2, 16000, 16)}, {"data", pcm16_body({16384, 16384, 77}), {}, false}}),
       {0.5f},
       16000},
      {"nothing after data is read",
       wav({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", pcm16_body({16384})}, {"LIST", "zz"}}),
       {0.5f},
       16000},
      {"empty data", wav({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", ""}}), {}, 16000},
  };
  for (const auto& c : cases) {
    SampleBuffer out;
    const auto error = decode(c.image, out);
    // The streamed text is evaluated only when the assertion fails, so error is never dereferenced
    // while empty.
    ASSERT_FALSE(error.has_value()) << c.name << ": " << error->detail;
    EXPECT_EQ(out.samples, c.samples) << c.name;
    EXPECT_EQ(out.sample_rate, c.rate) << c.name;
  }
}

TEST(DecodeWav, NonFiniteFloatSamplesBecomeZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SampleBuffer mono;
  ASSERT_FALSE(
      decode(wav({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", float_body({nan, inf, -inf, 0.5f})}}), mono));
  // A NaN that got through would fail this too, as NaN compares unequal even to itself.
  EXPECT_EQ(mono.samples, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));

  SampleBuffer stereo;
  // The samples have to be checked twice: 3e38 is finite by itself, but 3e38 + 3e38 exceeds the
  // float maximum of about 3.4e38 and becomes infinite.
  ASSERT_FALSE(decode(
      wav({{"fmt ", fmt_body(3, 2, 16000, 32)}, {"data", float_body({inf, 1.0f, 3e38f, 3e38f, nan, nan})}}),
      stereo));
  ASSERT_EQ(stereo.samples.size(), 3u);
  EXPECT_EQ(stereo.samples[0], 0.5f);  // the bad channel counts as silence
  EXPECT_EQ(stereo.samples[1], 0.0f);  // a sum that overflows is not passed on either
  EXPECT_EQ(stereo.samples[2], 0.0f);
}

TEST(ReadWavFile, ReadsRegularFilesOnly) {
  qvtest::TempDir dir;
  SampleBuffer out;
  const std::string good = dir.write("a.wav", pcm16_wav({16384}));
  EXPECT_FALSE(qv_sotto::read_wav_file(good, out).has_value());
  EXPECT_EQ(out.samples, std::vector<float>{0.5f});

  // Files of every size are read whole: empty, and larger than one read.
  EXPECT_EQ(qv_sotto::read_wav_file(dir.write("empty.wav", ""), out), kNotWav);
  std::vector<std::int16_t> ramp(100003);
  // The cast wraps modulo 65536, so the ramp runs through the negative range too. The last index,
  // 100002, gives 700014, which is stored as -20882; comparing that sample shows that the end of
  // the 200006 data bytes arrived in place.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 7);
  ASSERT_FALSE(qv_sotto::read_wav_file(dir.write("big.wav", pcm16_wav(ramp, 8000)), out).has_value());
  ASSERT_EQ(out.samples.size(), ramp.size());
  EXPECT_EQ(out.sample_rate, 8000);
  EXPECT_EQ(out.samples.front(), 0.0f);
  EXPECT_EQ(out.samples.back(), static_cast<float>(ramp.back()) / 32768.0f);

  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
  // reader that did so would hang the test instead of failing it.
  const std::string fifo = dir.file("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero opens but never ends, so reading until end of file would not return. The last two
  // paths hold a zero byte after the name of a good file: a C open call stops at that byte and
  // would open a.wav, so they must be refused before that.
  for (const std::string& path :
       {dir.file("missing.wav"), dir.path(), fifo, std::string("/dev/zero"), std::string(""),
        good + std::string("\0garbage", 8), good + std::string(1, '\0')}) {
    const auto error = qv_sotto::read_wav_file(path, out);
    ASSERT_TRUE(error.has_value()) << path;
    // The detail repeats the path in full, including whatever follows an embedded zero byte.
    EXPECT_EQ(*error, (RequestError{"audio-unreadable", "cannot open " + path})) << path;
  }
}

// A pcm16 payload of 16-bit samples.
std::string payload(const std::vector<std::int16_t>& samples) { return base64(pcm16_body(samples)); }

TEST(ReadRequestAudio, AnswersInTheOrderOfItsChecks) {
  qvtest::TempDir dir;
  const std::string file = dir.write("a.wav", pcm16_wav({16384, 16384}, 16000));
  // A readable WAV whose rate of 500 is under the limit of 1000: decoding succeeds and the request
  // is refused afterwards, with wording of its own.
  const std::string slow = dir.write("slow.wav", pcm16_wav({16384}, 500));
  // Encodes to AEAAwA==, the text that the base64 rows below vary with a tab, a line feed, the URL
  // alphabet or trailing characters.
  const std::string ok = payload({16384, -16384});
  const RequestError needs{"bad-request", "request needs audioPath or pcm16"};
  const RequestError not_b64{"bad-request", "pcm16 is not base64"};
  const RequestError channels{"bad-request", "channels must be 1 or 2"};
  const RequestError empty{"bad-request", "empty audio"};
  const RequestError rate_range{"bad-request", "sampleRate must be between 1000 and 384000"};
  struct Case {
    json request;
    std::optional<RequestError> error;
    std::size_t samples;
    std::int32_t rate;
  };
  // Rows with two faults pin the order: bad base64 is reported before a bad channel count, and a
  // path that cannot be opened is an error even beside a good payload. Without the fields,
  // channels is 1 and sampleRate 16000. Fractions are cut off, so 2.9 channels count as 2, and
  // booleans count as numbers: true is one channel, but as a rate it is 1 and out of range. A rate
  // of zero or less reads as empty audio, whereas 999 is a range error.
  const std::vector<Case> cases = {
      {json::array({1, 2}), needs, 0, 0},
      {json(5), needs, 0, 0},
      {json("pcm16"), needs, 0, 0},
      {json::object(), needs, 0, 0},
      {{{"pcm16", 5}, {"audioPath", nullptr}}, needs, 0, 0},
      {{{"audioPath", file}, {"pcm16", "!!"}}, std::nullopt, 2, 16000},  // the file wins
      {{{"audioPath", 5}, {"pcm16", ok}}, std::nullopt, 2, 16000},       // not a text: payload
      {{{"audioPath", dir.file("none.wav")}, {"pcm16", ok}},
       RequestError{"audio-unreadable", "cannot open " + dir.file("none.wav")},
       0,
       0},
      {{{"pcm16", "AEA\tAwA=="}}, not_b64, 0, 0},
      {{{"pcm16", "AEAAwA-_"}}, not_b64, 0, 0},
      {{{"pcm16", "AEAA\nwA==garbage"}}, std::nullopt, 2, 16000},
      {{{"pcm16", ok}, {"channels", 3}}, channels, 0, 0},
      {{{"pcm16", "!"}, {"channels", 3}}, not_b64, 0, 0},
      {{{"pcm16", ok}, {"channels", 0}}, channels, 0, 0},
      {{{"pcm16", ok}, {"channels", false}}, channels, 0, 0},
      {{{"pcm16", ok}, {"channels", 4294967297ull}}, channels, 0, 0},  // no 32-bit wrap to 1
      {{{"pcm16", ok}, {"channels", 2}}, std::nullopt, 1, 16000},
      {{{"pcm16", ok}, {"channels", 2.9}}, std::nullopt, 1, 16000},
      {{{"pcm16", ok}, {"channels", true}}, std::nullopt, 2, 16000},
      {{{"pcm16", ok}, {"channels", "2"}}, RequestError{"bad-request", "channels must be a number"}, 0, 0},
      {{{"pcm16", ok}, {"channels", nullptr}},
       RequestError{"bad-request", "channels must be a number"},
       0,
       0},
      {{{"pcm16", ok}, {"sampleRate", "16000"}},
       RequestError{"bad-request", "sampleRate must be a number"},
       0,
       0},
      {{{"pcm16", ok}, {"sampleRate", json::array()}},
       RequestError{"bad-request", "sampleRate must be a number"},
       0,
       0},
      {{{"pcm16", ok}, {"sampleRate", 8000}}, std::nullopt, 2, 8000},
      {{{"pcm16", ok}, {"sampleRate", 22050.9}}, std::nullopt, 2, 22050},
      {{{"pcm16", "AA=="}}, empty, 0, 0},  // one byte: no sample
      {{{"pcm16", ""}}, empty, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", 0}}, empty, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", -8000}}, empty, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", 999}}, rate_range, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", true}}, rate_range, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", 384001}}, rate_range, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", 1e12}}, rate_range, 0, 0},
      {{{"pcm16", ok}, {"sampleRate", 4294983296ull}}, rate_range, 0, 0},  // 2^32 + 16000
      {{{"pcm16", ok}, {"sampleRate", 1000}}, std::nullopt, 2, 1000},
      {{{"pcm16", ok}, {"sampleRate", 384000}}, std::nullopt, 2, 384000},
      {{{"audioPath", slow}},
       RequestError{"bad-request", "wav sample rate must be between 1000 and 384000"},
       0,
       0},
  };
  for (const auto& c : cases) {
    SampleBuffer out;
    const auto error = qv_sotto::read_request_audio(c.request, out);
    // Samples and rate are compared only for rows without an error; the zeros in the other rows
    // are fillers.
    if (c.error) {
      ASSERT_TRUE(error.has_value()) << c.request.dump();
      EXPECT_EQ(*error, *c.error) << c.request.dump() << " gave " << error->detail;
    } else {
      ASSERT_FALSE(error.has_value()) << c.request.dump() << " gave " << error->detail;
      EXPECT_EQ(out.samples.size(), c.samples) << c.request.dump();
      EXPECT_EQ(out.sample_rate, c.rate) << c.request.dump();
    }
  }
}

// The second frame sums to 65534, which does not fit in 16 bits, so the average must be formed in
// a wider type; the first frame cancels to 0.
TEST(ReadRequestAudio, StereoPayloadIsAveraged) {
  SampleBuffer out;
  const json request = {{"pcm16", payload({1000, -1000, 32767, 32767})}, {"channels", 2}};
  ASSERT_FALSE(qv_sotto::read_request_audio(request, out).has_value());
  EXPECT_EQ(out.samples, (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
}

}  // namespace
