/*
 * Checks how the words of a command line become options or a refusal, and how a thread count is
 * read, limited and resolved. The tests of whole command lines go through parse(), which gives the
 * parser an in-memory error stream and hands back both the result and the text written. A refusal
 * leaves the options empty and ends its text with the usage line; success writes nothing.
 */
#include "qv-whisper/command-line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qv_whisper::CommandLine;
using qv_whisper::parse_command_line;

const std::string kUsage = "usage: qv-whisper --model <ggml file> [--threads N] [--no-gpu] [--language en]\n";

// The same message serves for an option that lacks its value, not just for unknown words.
std::string unknown(const std::string& word) { return "qv-whisper: unknown argument " + word + "\n" + kUsage; }

// Parses `args`, returning the result and what was written to the error stream.
CommandLine parse(const std::vector<std::string>& args, std::string& err) {
  // open_memstream allocates the buffer itself and settles pointer and size when the stream is
  // flushed or closed. So the text is read after fclose, and the buffer is released with free.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  const CommandLine result = parse_command_line(args, stream);
  std::fclose(stream);
  err.assign(buffer, size);
  std::free(buffer);
  return result;
}

TEST(CommandLine, RefusesWithTheUsageText) {
  // Words are read from left to right and the first that stops the parser decides: -h before
  // --bogus gives the plain usage, --bogus before -h names the unknown word. A missing or empty
  // model is judged after all words are read.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"--threads", "4"}, kUsage},
      {{"--model", ""}, kUsage},
      {{"--model", "m.bin", "--model", ""}, kUsage},  // the later value wins
      {{"-h"}, kUsage},
      {{"--help"}, kUsage},
      {{"--model", "m.bin", "--help"}, kUsage},
      {{"--model", "m.bin", "-h", "--bogus"}, kUsage},
      {{"--bogus", "-h"}, unknown("--bogus")},
      {{"--Model", "m.bin"}, unknown("--Model")},
      {{"--model"}, unknown("--model")},
      {{"--model", "m.bin", "--threads"}, unknown("--threads")},
      {{"--model", "m.bin", "--language"}, unknown("--language")},
      {{"--model", "m.bin", "extra"}, unknown("extra")},
      {{"--probe"}, unknown("--probe")},
      {{"--model", "m.bin", "--no-gpu", "--keyterm-boost", "2"}, unknown("--keyterm-boost")},
  };
  for (const auto& c : cases) {
    std::string name;
    // The brackets keep empty words visible in a failure message.
    for (const auto& a : c.args) name += "[" + a + "]";
    std::string err;
    EXPECT_FALSE(parse(c.args, err).options) << name;
    EXPECT_EQ(err, c.err) << name;
  }
}

TEST(CommandLine, ReadsEveryOptionAndTakesTheNextWordAsItsValue) {
  std::string err;
  const CommandLine plain = parse({"--model", "m.bin"}, err);
  ASSERT_TRUE(plain.options);
  EXPECT_EQ(plain.options->model_path, "m.bin");
  EXPECT_EQ(plain.options->language, "en");
  EXPECT_EQ(plain.options->threads, 0);
  EXPECT_TRUE(plain.options->gpu);

  // A value is taken without a look at its form, so --language swallows the first --model, and -h
  // becomes the model path instead of asking for help.
  const CommandLine all = parse({"--no-gpu", "--language", "--model", "--model", "-h", "--threads", " +12x"}, err);
  ASSERT_TRUE(all.options);
  EXPECT_EQ(all.options->model_path, "-h");
  EXPECT_EQ(all.options->language, "--model");
  EXPECT_EQ(all.options->threads, 12);
  EXPECT_FALSE(all.options->gpu);
  EXPECT_EQ(err, "");
}

TEST(CommandLine, ReadsThreadsLikeAtoiWithinThe32BitRange) {
  const struct {
    const char* word;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"4", 4},
      {"12", 12},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" \t\n\v\f\r7", 7},
      {"+3", 3},
      {"-5", -5},
      {"8threads", 8},
      {"1e3", 1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"000000000000000000000000000009", 9},
      {"123456789012345678901234567890", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv_whisper::read_thread_count(c.word), c.value) << "[" << c.word << "]";
  }
}

TEST(CommandLine, RefusesThreadCountsNoDecodingCanRun) {
  // 513 fits in 32 bits but is over the limit, while the last two do not fit at all. All share one
  // message, which repeats the word as it was typed.
  for (const char* word : {"513", "100000", "123456789012345678901234567890", "-99999999999"}) {
    std::string err;
    EXPECT_FALSE(parse({"--model", "m.bin", "--threads", word}, err).options) << word;
    EXPECT_EQ(err, "qv-whisper: --threads " + std::string(word) + " is out of range (at most 512)\n" + kUsage);
  }
  std::string err;
  const CommandLine most = parse({"--model", "m.bin", "--threads", "512"}, err);
  ASSERT_TRUE(most.options);
  EXPECT_EQ(most.options->threads, 512);
}

TEST(CommandLine, ResolvesTheThreadCount) {
  using qv_whisper::resolve_threads;
  // Zero or less means automatic: the second argument, held between 1 and 4. A positive count is
  // used as it is, even above the second argument, as with 12 and 8.
  EXPECT_EQ(resolve_threads(0, 8), 4);
  EXPECT_EQ(resolve_threads(-3, 8), 4);
  EXPECT_EQ(resolve_threads(0, 2), 2);
  EXPECT_EQ(resolve_threads(0, 0), 1);
  EXPECT_EQ(resolve_threads(12, 8), 12);
  EXPECT_EQ(resolve_threads(1, 8), 1);
}

}  // namespace
