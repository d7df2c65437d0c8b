/*
 * Writes small WAV files to a temporary directory, opens them with AudioFile and compares the
 * 16-bit samples read back. The cases cover each accepted sample kind, headers that must be
 * refused on opening, and a data chunk shorter than it claims. The last test passes a file through
 * SpeechAnalyzer to a recognizer that keeps what it is fed, and checks that converting in pieces
 * gives the same samples as converting everything at once.
 */
#include "qv-speech/audio-file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qv-speech/modules.h"
#include "qv-speech/pcm-audio.h"
#include "tests/qv-speech/speech-test-support.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_speech::AudioBuffer;
using qv_speech::AudioFormat;
using speechtest::le;
using speechtest::wavFile;

// Every frame of the file, read `piece` frames at a time.
std::vector<std::int16_t> readAll(qv_speech::AudioFile& file, std::uint32_t piece) {
  auto buffer = AudioBuffer::make(file.format(), piece);
  std::vector<std::int16_t> out;
  // The last read may fill only part of the buffer, so frameLength() is taken afresh after every
  // read. Samples of all channels lie interleaved in the one block, hence the multiplication by
  // the channel count.
  while (file.read(*buffer) > 0) {
    const std::int16_t* samples = buffer->int16Data(0);
    out.insert(out.end(), samples, samples + buffer->frameLength() * file.format().channels);
  }
  return out;
}

// Two channels of samples that show where each byte went.
const std::vector<std::int16_t> kSamples = {0, 32767, -32768, 256, -256, 4660, -1, 1};

// Encodes kSamples as the data bytes of a WAV file. The float bytes are copied in the host's
// order, which matches WAV only on a little-endian machine.
std::string stored(unsigned bits, bool floating) {
  std::string out;
  for (const std::int16_t s : kSamples) {
    if (floating) {
      // Dividing by 32768 is exact in a float for every 16-bit value, so the reader can be
      // expected to return the samples unchanged.
      const float value = static_cast<float>(s) / 32768.0f;
      out.append(reinterpret_cast<const char*>(&value), 4);
    } else if (bits == 8) {
      // Eight-bit WAV samples are unsigned around 128: 32767 becomes 255, -32768 becomes 0 and -1
      // becomes 127.
      out += static_cast<char>((s >> 8) + 128);
    } else {
      // Wider samples get 0x7F filler in their low bytes, one for 24 bits and two for 32. The
      // filler is less than half a 16-bit step, so the sample must come back unchanged.
      out += std::string(bits / 8 - 2, '\x7F') + le(static_cast<std::uint16_t>(s), 2);
    }
  }
  return out;
}

TEST(AudioFile, ReadsEverySampleKindInPieces) {
  qvtest::TempDir dir;
  std::vector<std::int16_t> eightBit;
  // Only the high byte survives eight bits: 4660 comes back as 18 * 256 = 4608, and -1 as -256.
  for (const std::int16_t s : kSamples) eightBit.push_back(static_cast<std::int16_t>((s >> 8) * 256));
  struct Case {
    const char* name;
    std::string wav;
    std::vector<std::int16_t> expected;
  };
  // A chunk of odd size before the format, padded to an even offset.
  std::string listed = wavFile(1, 2, 22050, 16, stored(16, false));
  // Offset 12 is just behind "RIFF", the size and "WAVE". The chunk declares 3 bytes and is
  // followed by a pad byte that its size does not count; a reader that ignores the padding would
  // look for the next chunk one byte too early.
  listed.insert(12, "LIST" + le(3, 4) + "abc" + std::string(1, '\0'));
  // The RIFF size counts everything after its own field, so it has to grow with the inserted
  // chunk.
  listed.replace(4, 4, le(listed.size() - 8, 4));
  const std::vector<Case> cases = {
      {"8-bit", wavFile(1, 2, 22050, 8, stored(8, false)), eightBit},
      {"16-bit", wavFile(1, 2, 22050, 16, stored(16, false)), kSamples},
      {"24-bit", wavFile(1, 2, 22050, 24, stored(24, false)), kSamples},
      {"32-bit", wavFile(1, 2, 22050, 32, stored(32, false)), kSamples},
      {"float", wavFile(3, 2, 22050, 32, stored(32, true)), kSamples},
      {"extensible 16-bit", wavFile(0xFFFE, 2, 22050, 16, stored(16, false), 1), kSamples},
      {"extensible float", wavFile(0xFFFE, 2, 22050, 32, stored(32, true), 3), kSamples},
      {"odd chunk first", listed, kSamples},
  };
  for (const Case& c : cases) {
    qv_speech::AudioFile file(dir.write("f.wav", c.wav));
    EXPECT_EQ(file.format(), AudioFormat::int16(22050, 2)) << c.name;
    EXPECT_EQ(file.length(), 4u) << c.name;
    // Four frames read three at a time need a full read and then a partial one.
    EXPECT_EQ(readAll(file, 3), c.expected) << c.name;
  }
}

TEST(AudioFile, FloatSamplesBeyondTheRangeClampAndNonNumbersAreSilence) {
  qvtest::TempDir dir;
  std::string samples;
  for (const float value : {2.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    samples.append(reinterpret_cast<const char*>(&value), 4);
  }
  qv_speech::AudioFile file(dir.write("f.wav", wavFile(3, 1, 8000, 32, samples)));
  // Infinity counts as a non-number and gives 0; it is not clamped to 32767 as 2.0 is.
  EXPECT_EQ(readAll(file, 16), (std::vector<std::int16_t>{32767, -32768, 0, 0}));
}

TEST(AudioFile, RefusesOtherFormatsFromTheHeader) {
  qvtest::TempDir dir;
  const std::string pcm = stored(16, false);
  std::string dataFirst = wavFile(1, 2, 8000, 16, pcm);
  // "data" before "fmt ": the format is not known where the samples start.
  const std::size_t fmtAt = 12, dataAt = 12 + 8 + 16;
  // Keeps the 12-byte RIFF header and swaps what follows: the data chunk from offset 36 comes
  // first, then the 24 bytes of the format chunk. The total length, and so the RIFF size, stays
  // the same.
  dataFirst = dataFirst.substr(0, fmtAt) + dataFirst.substr(dataAt) + dataFirst.substr(fmtAt, dataAt - fmtAt);
  std::string noData = wavFile(1, 2, 8000, 16, pcm);
  noData.replace(dataAt, 4, "dat ");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"text", "not audio at all, but long enough"},
      {"short", std::string("RIFF\x04\0\0\0WAV", 11)},
      {"not WAVE", std::string("RIFF\x0C\0\0\0AVI LIST\0\0\0\0", 20)},
      {"data first", dataFirst},
      {"no data", noData},
      {"compressed", wavFile(2, 2, 8000, 4, pcm)},
      {"12-bit", wavFile(1, 2, 8000, 12, pcm)},
      {"64-bit float", wavFile(3, 2, 8000, 64, pcm)},
      {"no channels", wavFile(1, 0, 8000, 16, pcm)},
      {"no rate", wavFile(1, 2, 0, 16, pcm)},
      {"extensible compressed", wavFile(0xFFFE, 2, 8000, 16, pcm, 2)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("x.wav", c.bytes);
    try {
      // The constructor itself has to throw; reaching the next statement means that the header was
      // accepted.
      qv_speech::AudioFile file(path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const qv_speech::HelperError& error) {
      EXPECT_EQ(error.description(),
                "The file \"" + path + "\" couldn't be opened because it isn't in a supported audio format (WAV).")
          << c.name;
    }
  }
}

TEST(AudioFile, ACutDataChunkEndsWithTheLastWholeFrame) {
  qvtest::TempDir dir;
  // The size field claims a thousand bytes; eleven follow.
  const std::string wav = wavFile(1, 1, 16000, 16, std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06", 11), 0, 1000);
  qv_speech::AudioFile file(dir.write("cut.wav", wav));
  // Eleven bytes hold five 2-byte frames and one stray byte. The length must follow the bytes
  // present, not the 500 frames that the size field claims.
  EXPECT_EQ(file.length(), 5u);
  EXPECT_EQ(readAll(file, 2), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
}

// Takes the audio as it comes.
class KeepingRecognizer final : public qv_speech::Recognizer {
 public:
  // Holds a reference, so the vector must outlive the recognizer.
  explicit KeepingRecognizer(std::vector<std::int16_t>& kept) : kept_(kept) {}
  void setContext(const std::vector<std::string>&) override {}
  std::optional<AudioFormat> bestFormat() override { return AudioFormat::int16(16000, 1); }
  void begin() override {}
  void feed(const AudioBuffer& buffer, const std::atomic<bool>&, const qv_speech::ResultSink&) override {
    ++feeds;
    kept_.insert(kept_.end(), buffer.int16Data(0), buffer.int16Data(0) + buffer.frameLength());
  }
  void finish(const qv_speech::ResultSink&) override {}
  // Static because the analyzer takes ownership of the recognizer and the test keeps no pointer to
  // it. The count therefore runs on between cases and is reset before each one.
  static inline int feeds = 0;

 private:
  std::vector<std::int16_t>& kept_;
};

TEST(AudioFile, AnalysedInPiecesTheAudioIsThatOfOneConversion) {
  qvtest::TempDir dir;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  struct Case {
    unsigned rate, channels;
  };
  for (const Case& c : {Case{44100, 2}, Case{16000, 1}, Case{8000, 1}}) {
    // Five seconds of audio; starting from a std::size_t keeps the product in that type, for
    // example 5 * 44100 * 2 = 441000 samples.
    std::vector<std::int16_t> samples(std::size_t{5} * c.rate * c.channels);
    for (std::int16_t& s : samples) s = static_cast<std::int16_t>(sample(random));
    const std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    qv_speech::AudioFile file(dir.write("f.wav", wavFile(1, c.channels, c.rate, 16, bytes)));
    std::vector<std::int16_t> fed;
    KeepingRecognizer::feeds = 0;
    const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, false);
    qv_speech::SpeechAnalyzer analyzer({module}, std::make_unique<KeepingRecognizer>(fed));
    EXPECT_EQ(analyzer.analyzeSequence(file), 5.0);
    EXPECT_GE(KeepingRecognizer::feeds, 3) << c.rate;  // in pieces

    // The reference result is a single conversion of all samples. A converter that started afresh
    // with each piece would differ from it at the seams, or in the number of frames.
    const auto whole = qv_speech::convertBuffer(
        qv_speech::pcm16Buffer(speechtest::pcm16(samples), c.rate, c.channels), AudioFormat::int16(16000, 1));
    // Must stop the test on a mismatch, because the comparison below reads as many samples from
    // the second buffer as there are in the first.
    ASSERT_EQ(fed.size(), whole.frameLength()) << c.rate;
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), whole.int16Data(0))) << c.rate;
  }
}

}  // namespace
