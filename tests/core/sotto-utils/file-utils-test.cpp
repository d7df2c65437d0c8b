/*
 * Checks the file helpers, mainly on real files in a temporary folder: writing 16-bit mono WAV
 * files, reading exact amounts, opening regular files only, and loading file contents into memory.
 * The WAV tests read the saved file back and decode header fields and samples at fixed offsets.
 * The reading and loading tests compare error texts, so rewording a message breaks them. For the
 * loading classes, comparing pointers tells shared or cached bytes from copied ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sotto-utils/file-utils.h"
#include "tests/support/temp-dir.h"

namespace {

// Builds the value from little-endian bytes, lowest first. Going through uint8_t matters where
// char is signed: a byte 0x80 would otherwise widen to 0xFFFFFF80 and spill into the higher bits.
// The caller must make sure that offset + 3 lies inside the string.
uint32_t u32_at(const std::string& bytes, size_t offset) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3])) << 24;
}

// Same byte order for a signed sample: the bytes 00 80 give 0x8000, which reads as -32768.
int16_t i16_at(const std::string& bytes, size_t offset) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                                                    static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

TEST(SaveWavData, ClampsAndTruncatesSamples) {
  qvtest::TempDir dir;
  const std::string path = dir.file("a.wav");
  const float samples[] = {1.5f, 1.0f, 0.5f, -1.0f, -3.0f, std::nanf(""), -0.99999f, 0.00002f};
  ASSERT_TRUE(save_wav_data(path, samples, 8, 22050));
  const std::string bytes = qvtest::read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 16u);
  // Samples are scaled by 32768, clamped, and cut toward zero: 0.5 gives 16384, 1.0 gives 32768
  // and is clamped to 32767, -0.99999 gives about -32767.67 and becomes -32767, 0.00002 gives
  // about 0.66 and becomes 0. NaN ends up at the lower limit.
  const int16_t expected[] = {32767, 32767, 16384, -32768, -32768, -32768, -32767, 0};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(i16_at(bytes, 44 + 2 * i), expected[i]) << i;
  EXPECT_EQ(u32_at(bytes, 24), 22050u);
  EXPECT_EQ(u32_at(bytes, 28), 44100u);
}

TEST(SaveWavData, EmptyRecordingHasOnlyTheHeader) {
  qvtest::TempDir dir;
  const std::string path = dir.file("empty.wav");
  ASSERT_TRUE(save_wav_data(path, nullptr, 0, 16000));
  const std::string bytes = qvtest::read_file(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, 4), 36u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  // The explicit length 4 is needed because the literal contains zero bytes, at which a plain
  // conversion to a string would stop.
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x01\x00\x01\x00", 4));  // PCM, mono
  EXPECT_EQ(bytes.substr(32, 4), std::string("\x02\x00\x10\x00", 4));  // block 2, 16 bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST(SaveWavData, UnwritablePathReportsFalse) {
  qvtest::TempDir dir;
  const float sample = 0.0f;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_wav_data(dir.file("no/such/folder/x.wav"), &sample, 1, 16000));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Failed to open WAV file: "), 0u) << err;
}

TEST(SaveWavData, RefusesRecordingsTooLongForTheHeader) {
  qvtest::TempDir dir;
  // 2^31 samples of 2 bytes make 2^32 data bytes, one more than a 32-bit size field can hold. The
  // pointer has just this one float behind it.
  const float sample = 0.0f;
  testing::internal::CaptureStderr();
  // Never read: the count alone is refused before any sample is touched.
  EXPECT_FALSE(save_wav_data(dir.file("long.wav"), &sample, size_t{1} << 31, 16000));
  testing::internal::GetCapturedStderr();
}

// Lets unique_ptr close the stream on the way out of a test, also after a failed ASSERT or an
// exception. unique_ptr skips its deleter for null, so fclose does not receive one.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

TEST(FreadExact, ReadsOrThrowsWithItsDescription) {
  qvtest::TempDir dir;
  const std::string path = dir.write("six.bin", "abcdef");
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  ASSERT_TRUE(file);
  char buffer[8] = {};
  EXPECT_EQ(fread_exact(buffer, 2, 2, file.get(), "header"), 2u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Elements of size zero are satisfied without reading, and the requested count comes back. Plain
  // fread would return 0 here, which would look like a short read.
  EXPECT_EQ(fread_exact(buffer, 0, 5, file.get()), 5u);
  EXPECT_EQ(fread_exact(buffer, 4, 0, file.get()), 0u);

  testing::internal::CaptureStderr();
  try {
    // Four of the six bytes are gone, so just "ef" is left: less than one element of size 4, hence
    // 0 elements read.
    fread_exact(buffer, 4, 1, file.get(), "token table");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(":fread_exact - Failed to read token table: expected 1 element(s) of size 4 "
                           "but read only 0 (unexpected end of file)"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("file-utils.cpp:"), 0u) << message;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(":fread_exact(): Failed to read token table"), std::string::npos) << err;
}

// A short read says why it stopped: the end of the file, or an error of the
// stream (here: reading a stream opened only for writing).
TEST(FreadExact, ShortReadsNameTheirCause) {
  const struct {
    const char* mode;
    const char* cause;
  } cases[] = {
      {"rb", " (unexpected end of file)"},
      {"wb", " (I/O error)"},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    const std::string path = dir.write("two.bin", "ab");
    // Opening with "wb" empties the file and allows no reading, so the read sets the stream's
    // error flag; with "rb" the two bytes run out before the eight wanted.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), c.mode));
    ASSERT_TRUE(file);
    char buffer[8];
    testing::internal::CaptureStderr();
    const std::string message = [&]() -> std::string {
      try {
        fread_exact(buffer, 1, 8, file.get(), "vocabulary");
      } catch (const std::runtime_error& e) {
        return e.what();
      }
      return "";
    }();
    testing::internal::GetCapturedStderr();
    // Compares the end of the message with the cause. The length test must come first, as the
    // unsigned subtraction would wrap for a shorter message, such as the empty one that stands for
    // no exception.
    EXPECT_TRUE(message.size() > std::strlen(c.cause) &&
                message.compare(message.size() - std::strlen(c.cause), std::string::npos, c.cause) == 0)
        << c.mode << ": " << message;
    EXPECT_NE(message.find("Failed to read vocabulary: expected 8 element(s) of size 1 but read only "),
              std::string::npos)
        << message;
  }
}

TEST(FreadExact, MissingDescriptionSaysFile) {
  qvtest::TempDir dir;
  const std::string path = dir.write("empty.bin", "");
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  char buffer[4];
  testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          fread_exact(buffer, 1, 4, file.get());
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("Failed to read file: expected 4"), std::string::npos);
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its text
          // was checked.
          throw;
        }
      },
      std::runtime_error);
  testing::internal::GetCapturedStderr();
}

// Returns the text of the runtime_error that load throws, or an empty string when it succeeds.
// Other exception types pass through to the test.
std::string load_error(FileInformation& info) {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  try {
    info.load(&bytes, &size);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FileInformation, FailuresHaveTheirMessages) {
  FileInformation none;
  EXPECT_EQ(load_error(none), "FileInformation::load: empty path and no memory buffer");
  FileInformation missing("/no/such/file.ort");
  EXPECT_EQ(load_error(missing), "FileInformation::load: cannot open /no/such/file.ort");
  // A folder must be refused before its bogus seek length turns into an
  // allocation of gigabytes.
  qvtest::TempDir dir;
  FileInformation folder(dir.path());
  EXPECT_EQ(load_error(folder), "FileInformation::load: cannot open " + dir.path());
  EXPECT_TRUE(folder.data.empty());
  FileInformation info("x");
  uint64_t size = 0;
  EXPECT_THROW(info.load(nullptr, &size), std::runtime_error);
  const uint8_t* bytes = nullptr;
  try {
    info.load(&bytes, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FileInformation::load: null output pointer");
  }
}

TEST(OpenRegularFile, OnlyRegularFilesOpenAndNothingBlocks) {
  qvtest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;  // 0: opens
    std::string reason;
  };
  // Entries are built in order and dir.write creates its file on the spot, so the table itself
  // fills the folder. A directory is reported as EISDIR, the FIFO and the devices as EINVAL.
  const Case cases[] = {
      {dir.write("model.ort", "12345"), 0, ""},
      {dir.write("empty", ""), 0, ""},
      {dir.file("missing"), ENOENT, "cannot open " + dir.file("missing") + ": No such file or directory"},
      {dir.path(), EISDIR, dir.path() + " is not a regular file"},
      {fifo, EINVAL, fifo + " is not a regular file"},  // no writer: an ordinary open would block
      {"/dev/zero", EINVAL, "/dev/zero is not a regular file"},
      {"/dev/null", EINVAL, "/dev/null is not a regular file"},
  };
  for (const Case& c : cases) {
    // 99 is a marker: after a refusal it must still be there, which shows that a failed open
    // leaves size untouched.
    uint64_t size = 99;
    std::string reason;
    int error = 0;
    // On success the caller owns the returned descriptor and has to close it.
    const int fd = open_regular_file(c.path, size, reason, &error);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.path;
      EXPECT_EQ(size, c.path == dir.file("empty") ? 0u : 5u);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(error, c.error) << c.path;
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(size, 99u);
    }
  }
  // Files that are not regular are refused before anything is read from them.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    FileInformation info(path);
    EXPECT_EQ(load_error(info), "FileInformation::load: cannot open " + path);
    EXPECT_TRUE(info.data.empty());
  }
}

TEST(FileInformation, CallerBufferIsHandedOutInPlace) {
  static const uint8_t kBytes[] = {1, 2, 3};
  FileInformation info(kBytes, sizeof(kBytes));
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  info.load(&bytes, &size);
  // The same address shows that nothing was copied, so the caller's array must outlive the object
  // that hands it out.
  EXPECT_EQ(bytes, kBytes);
  EXPECT_EQ(size, 3u);
  FileInformation copy(info);  // shares the caller's memory
  copy.load(&bytes, &size);
  EXPECT_EQ(bytes, kBytes);
}

TEST(FileInformation, CopiesOwnTheirBytes) {
  qvtest::TempDir dir;
  FileInformation original(dir.write("m.ort", "model"));
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  original.load(&bytes, &size);

  FileInformation copy(original);
  FileInformation assigned;
  assigned = original;
  for (FileInformation* info : {&copy, &assigned}) {
    const uint8_t* other = nullptr;
    uint64_t other_size = 0;
    info->load(&other, &other_size);
    // A different address with equal content shows a separate copy, which does not depend on the
    // original's storage.
    EXPECT_NE(other, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(other), other_size), "model");
  }
  auto& self = original;
  original = self;  // self-assignment changes nothing
  const uint8_t* again = nullptr;
  original.load(&again, &size);
  EXPECT_EQ(again, bytes);

  FileInformation moved(std::move(original));
  moved.load(&again, &size);
  EXPECT_EQ(again, bytes);  // the moved bytes stay where they were
  // The moved-from object must drop its pointer, which would otherwise still refer to bytes that
  // now belong to moved.
  EXPECT_EQ(original.buffer, nullptr);
}

TEST(FileInformationMap, ReadsEachFileOnce) {
  qvtest::TempDir dir;
  const std::string path = dir.write("encoder.ort", "first");
  FileInformationMap map;
  map.emplace("encoder.ort", FileInformation(path));
  EXPECT_TRUE(map.contains("encoder.ort"));
  EXPECT_FALSE(map.contains("Encoder.ort"));

  const uint8_t* first = nullptr;
  uint64_t first_size = 0;
  map.load("encoder.ort", &first, &first_size);
  // Rewriting the file between the two loads tells a kept result from a fresh read: the second
  // load must return the same pointer and the old text.
  dir.write("encoder.ort", "changed on disk");
  const uint8_t* second = nullptr;
  uint64_t second_size = 0;
  map.load("encoder.ort", &second, &second_size);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second), second_size), "first");

  try {
    map.load("decoder.ort", &second, &second_size);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FileInformationMap::load: missing key 'decoder.ort'");
  }
}

}  // namespace
