// The transcription request against a fake engine: audio input, the order of its
// checks, the exact decoding settings per mode and prompt, and the reply.
#include "qv-whisper/transcription.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "qv-whisper/audio-file.h"
#include "tests/qv-whisper/fake-whisper.h"
#include "tests/qv-whisper/wav-file.h"
#include "tests/support/temp-dir.h"

namespace {

using fakewhisper::FakeWhisper;
using nlohmann::json;
using qv_whisper::Options;
using qv_whisper::Transcriber;

// Base64 of little-endian 16-bit samples.
std::string b64(const std::vector<std::int16_t>& samples) {
  // The standard alphabet, with "+" and "/" as its last two characters; the tests below expect the
  // "-" and "_" variants to be refused.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (const auto s : samples) {
    // The cast to uint16_t keeps the bit pattern of a negative sample, so that the shift below
    // yields its high byte: -3 is 0xFFFD and gives FD, then FF.
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  std::string out;
  // Three bytes form a 24-bit group that is read out as four 6-bit characters, with "=" in the
  // place of a missing byte. A single sample of 1 is the bytes 01 00, the group 0x010000 and the
  // text "AQA=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// Each run() sends one request through a new Transcriber to the fixture's one fake engine, so
// recorded calls and state counts add up over the runs of a test. Tests that loop over cases clear
// full_calls first where they look at the call of one case.
class TranscriptionTest : public ::testing::Test {
 protected:
  TranscriptionTest() {
    options.model_path = "/models/a.bin";
    options.threads = 3;
    options.language = "de";
    // Segment times are hundredths of a second: 320 comes back as 3.2. The middle segment is
    // whitespace only and has to vanish from the reply, and the others carry spaces or a newline
    // to trim.
    fake.segments = {{0, 150, " hello "}, {150, 150, " \t\r\n"}, {150, 320, "world\n"}};
  }

  json run(const json& request, const json& id = 7) {
    // Every reading moves the clock on by 250999 microseconds, which must be reported as 250 ms.
    // The start value makes the order of the arithmetic matter: the first two readings are 1251998
    // and 1502997, and cutting both to milliseconds before subtracting would give 1502 - 1251 =
    // 251.
    Transcriber transcriber(fake, [this] { return now += 250999; });  // microseconds
    return transcriber.transcribe(request, id, fake.context_of(options.model_path), options);
  }
  // Tests compare the whole object, so an additional key in an error reply, such as a duration,
  // fails them too. The default id is the one run() sends.
  json error(const std::string& code, const std::string& detail, const json& id = 7) {
    return {{"detail", detail}, {"error", code}, {"id", id}};
  }

  FakeWhisper fake;
  Options options;
  std::int64_t now = 1000999;
};

TEST_F(TranscriptionTest, RepliesWithTrimmedSegmentsTextMillisecondsAndSeconds) {
  // Without sampleRate and channels the samples count as 16 kHz mono, so 32000 of them last 2.0
  // seconds. The string id must come back as it was sent.
  const json reply = run({{"pcm16", b64(std::vector<std::int16_t>(32000, 5))}}, "req-1");
  const json expected = {{"id", "req-1"},
                         {"ms", 250},
                         {"seconds", 2.0},
                         {"segments", {{{"t0", 0.0}, {"t1", 1.5}, {"text", "hello"}}, {{"t0", 1.5}, {"t1", 3.2}, {"text", "world"}}}},
                         {"text", "hello world"}};
  EXPECT_EQ(reply, expected);
  // JSON equality also holds between 2 and 2.0; comparing the text fixes the printed form of the
  // numbers as well.
  EXPECT_EQ(qv_whisper::json(reply).dump(), expected.dump());
  EXPECT_EQ(fake.states_made, 1);
  EXPECT_EQ(fake.states_freed, 1);
  ASSERT_EQ(fake.full_calls.size(), 1u);
  EXPECT_EQ(fake.full_calls[0].context, fake.context_of("/models/a.bin"));
  // Dividing by 32768, a power of two, is exact in float, so the samples can be compared for
  // equality.
  EXPECT_EQ(fake.full_calls[0].samples, std::vector<float>(32000, 5.0f / 32768));
}

TEST_F(TranscriptionTest, NoSpeechGivesEmptySegmentsAndText) {
  fake.segments = {{0, 100, "   "}};
  const json reply = run({{"pcm16", b64({1, 2, 3})}});
  // The key must hold an empty array; a null or missing value would not compare equal.
  EXPECT_EQ(reply["segments"], json::array());
  EXPECT_EQ(reply["text"], "");
}

TEST_F(TranscriptionTest, ShortAudioIsPaddedTo1point1Seconds) {
  // Three bytes, one channel: one sample, then zeros.
  const json reply = run({{"pcm16", "AQID"}});
  // The payload is the bytes 01 02 03: the first two form the sample 0x0201 and the odd third is
  // dropped. Zeros fill up to 1.1 * 16000 = 17600 samples, and the reply states the padded length.
  EXPECT_EQ(reply["seconds"], 1.1);
  // The printed number must be the short 1.1. A float 1.1 widened to double would show up as
  // 1.100000023841858.
  EXPECT_EQ(reply.dump().find("\"seconds\":1.1,") != std::string::npos, true);
  ASSERT_EQ(fake.full_calls.size(), 1u);
  const auto& samples = fake.full_calls[0].samples;
  ASSERT_EQ(samples.size(), 17600u);
  EXPECT_EQ(samples[0], 0x0201 / 32768.0f);
  EXPECT_EQ(samples[1], 0.0f);
  EXPECT_EQ(samples[17599], 0.0f);
}

TEST_F(TranscriptionTest, Pcm16ReadsRateAndChannelsAndResamples) {
  // Every case sends 96000 samples. Numbers are cut to integers (16000.9 is 16000, 2.7 channels
  // are 2) and Booleans count as 0 or 1; a rate of zero or less falls back to 16000. With 32000 Hz
  // and two channels, 96000 samples are 48000 frames, which the resampling halves to 24000, or 1.5
  // seconds.
  const struct {
    json extra;
    std::size_t samples;  // handed to whisper.cpp
    double seconds;
  } cases[] = {
      {{{"sampleRate", 48000}}, 32000, 2.0},  // 96000 input samples
      {{{"sampleRate", 16000.9}}, 96000, 6.0},
      {{{"sampleRate", 0}}, 96000, 6.0},
      {{{"sampleRate", -44100}}, 96000, 6.0},
      {{{"sampleRate", 32000}, {"channels", 2}}, 24000, 1.5},
      {{{"channels", true}}, 96000, 6.0},
      {{{"channels", 2.7}}, 48000, 3.0},
      {{{"sampleRate", false}}, 96000, 6.0},
  };
  for (const auto& c : cases) {
    // The fake keeps its calls between cases, and index 0 below must be the call of this case.
    fake.full_calls.clear();
    json request = {{"pcm16", b64(std::vector<std::int16_t>(96000, 100))}};
    request.update(c.extra);
    const json reply = run(request);
    ASSERT_EQ(fake.full_calls.size(), 1u) << c.extra.dump() << reply.dump();
    EXPECT_EQ(fake.full_calls[0].samples.size(), c.samples) << c.extra.dump();
    EXPECT_EQ(reply["seconds"], c.seconds) << c.extra.dump();
  }
}

TEST_F(TranscriptionTest, TwoChannelFramesAverageInIntegers) {
  // The sum of a frame is halved with integer division, which cuts toward zero: (-3 + 0) / 2 is
  // -1, where a float mean would give -1.5 and a right shift -2. (5 + 6) / 2 is 5.
  run({{"pcm16", b64({-3, 0, 5, 6})}, {"channels", 2}});
  ASSERT_EQ(fake.full_calls.size(), 1u);
  EXPECT_EQ(fake.full_calls[0].samples[0], -1.0f / 32768);
  EXPECT_EQ(fake.full_calls[0].samples[1], 5.0f / 32768);
}

TEST_F(TranscriptionTest, Base64IsLenient) {
  const struct {
    std::string payload;
    // The samples expected at the start of the audio; an empty list means that the payload decodes
    // to nothing and the request is refused.
    std::vector<float> first;
  } cases[] = {
      {"AQID=AAAAAAAA", {0x0201 / 32768.0f, 0.0f}},  // the first "=" ends it
      {"AQ ID\r\nAQ\nID", {0x0201 / 32768.0f, 0x0103 / 32768.0f, 0x0302 / 32768.0f}},
      {"=AQID", {}},
  };
  // In the first case, decoding on past the "=" would make the second sample 0x0003, so the
  // expected zero shows that decoding stopped. In the second, spaces and line breaks are skipped,
  // even inside a group of four, and the bytes 01 02 03 01 02 03 form three samples.
  for (const auto& c : cases) {
    fake.full_calls.clear();
    const json reply = run({{"pcm16", c.payload}});
    if (c.first.empty()) {
      EXPECT_EQ(reply, error("bad-request", "empty audio")) << c.payload;
      continue;
    }
    ASSERT_EQ(fake.full_calls.size(), 1u) << c.payload;
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(fake.full_calls[0].samples[i], c.first[i]) << c.payload;
  }
}

TEST_F(TranscriptionTest, AudioErrorsComeInTheirOrder) {
  // 20000 samples last 1.25 seconds, above the 1.1 second minimum, so padding plays no part.
  const std::string good = b64(std::vector<std::int16_t>(20000, 1));
  // 4 hours * 3600 seconds * 16000 samples make 230400000.
  const std::string too_long = "audio longer than 4 hours (230400000 samples at 16 kHz)";
  // Requests with two faults pin the order: an audioPath is tried before pcm16, bad base64 is
  // reported before bad channels, the sampleRate range before channels, and channels before empty
  // audio. 4294967297 is 2^32 + 1 and would pass as one channel if it were narrowed to 32 bits
  // before the check. At 2147483647 Hz the 20000 samples shrink to less than one at 16 kHz, hence
  // "empty audio".
  const struct {
    json request;
    json reply;
  } cases[] = {
      {{{"audioPath", "/nonexistent/a.wav"}, {"pcm16", good}},
       error("audio-unreadable", "cannot read audio /nonexistent/a.wav")},
      {{{"audioPath", "-"}}, error("audio-unreadable", "cannot read audio -")},
      {{{"pcm16", "AQID-"}, {"channels", 3}}, error("bad-request", "pcm16 is not base64")},
      {{{"pcm16", "AQ_D"}}, error("bad-request", "pcm16 is not base64")},
      {{{"pcm16", "AQ\tID"}}, error("bad-request", "pcm16 is not base64")},
      {{{"pcm16", "AQ\xC3\xA9ID"}}, error("bad-request", "pcm16 is not base64")},
      {{{"pcm16", ""}}, error("bad-request", "empty audio")},
      {{{"pcm16", ""}, {"channels", 3}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", "AQ"}}, error("bad-request", "empty audio")},
      {{{"pcm16", good}, {"channels", 0}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", -1}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", "2"}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", nullptr}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", 3e9}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", 4294967297.0}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"channels", 4294967297LL}}, error("bad-request", "channels must be 1 or 2")},
      {{{"pcm16", good}, {"sampleRate", "16000"}}, error("bad-request", "sampleRate must be a number")},
      {{{"pcm16", good}, {"sampleRate", json::array()}}, error("bad-request", "sampleRate must be a number")},
      {{{"pcm16", good}, {"sampleRate", 3e9}, {"channels", 3}}, error("bad-request", "sampleRate is out of range")},
      {{{"pcm16", good}, {"sampleRate", 1e300}}, error("bad-request", "sampleRate is out of range")},
      {{{"pcm16", good}, {"sampleRate", -1e300}}, error("bad-request", "sampleRate is out of range")},
      {{{"pcm16", good}, {"sampleRate", 2147483648ULL}}, error("bad-request", "sampleRate is out of range")},
      {{{"pcm16", good}, {"sampleRate", 18446744073709551615ULL}}, error("bad-request", "sampleRate is out of range")},
      {{{"pcm16", good}, {"sampleRate", -2147483649LL}}, error("bad-request", "sampleRate is out of range")},
      // 20000 samples at 1 Hz would be 320 million samples at 16 kHz.
      {{{"pcm16", good}, {"sampleRate", 1}}, error("bad-request", too_long)},
      {{{"pcm16", good}, {"sampleRate", true}}, error("bad-request", too_long)},
      {{{"pcm16", good}, {"sampleRate", 2147483647}}, error("bad-request", "empty audio")},
  };
  for (const auto& c : cases) {
    // The replace handler keeps dump() from throwing on bytes that are not UTF-8, which would hide
    // the failed comparison.
    EXPECT_EQ(run(c.request), c.reply) << c.request.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Nothing is cleared in the loop, so these two checks cover all cases: a refusal comes before a
  // decoder state is made.
  EXPECT_TRUE(fake.full_calls.empty());
  EXPECT_EQ(fake.states_made, 0);
}

TEST_F(TranscriptionTest, AudioPathWinsOverPcm16OnlyWhenItIsAString) {
  // An audioPath that is not a string is passed over without an error, and pcm16 is read as if the
  // key were absent.
  const json reply = run({{"audioPath", 5}, {"pcm16", b64(std::vector<std::int16_t>(20000, 3))}});
  EXPECT_TRUE(reply.contains("text")) << reply.dump();
  ASSERT_EQ(fake.full_calls.size(), 1u);
  EXPECT_EQ(fake.full_calls[0].samples.size(), 20000u);
}

TEST_F(TranscriptionTest, AudioFilesAreDecodedTo16kMono) {
  qvtest::TempDir dir;
  const auto samples = wavfile::noise(24000);
  const std::string mono = dir.write("mono.wav", wavfile::pcm16(samples, 16000, 1));
  // sampleRate and channels describe pcm16 only. For a file its own header counts, so the 5
  // channels, refused for pcm16, do no harm here and 24000 samples still last 1.5 seconds.
  const json reply = run({{"audioPath", mono}, {"sampleRate", 8000}, {"channels", 5}});
  ASSERT_TRUE(reply.contains("text")) << reply.dump();
  EXPECT_EQ(reply["seconds"], 1.5);
  ASSERT_EQ(fake.full_calls.size(), 1u);
  ASSERT_EQ(fake.full_calls[0].samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // At 16 kHz mono nothing is resampled or mixed, so the samples must come through bit for bit.
    // ASSERT stops at the first difference instead of reporting thousands.
    ASSERT_EQ(fake.full_calls[0].samples[i], samples[i] / 32768.0f) << i;
  }

  // Stereo at 32 kHz: channels mixed, rate halved.
  const std::string stereo = dir.write("stereo.wav", wavfile::pcm16(wavfile::noise(128000), 32000, 2));
  fake.full_calls.clear();
  run({{"audioPath", stereo}});
  ASSERT_EQ(fake.full_calls.size(), 1u);
  // 128000 interleaved samples are 64000 stereo frames, and half as many at 16 kHz. The tolerance
  // leaves room for the resampler to differ by a sample or two at the ends.
  EXPECT_NEAR(static_cast<double>(fake.full_calls[0].samples.size()), 32000.0, 2.0);

  // A file with no samples is empty audio; one that is not audio cannot be read.
  const std::string empty = dir.write("empty.wav", wavfile::pcm16({}, 16000, 1));
  // The file reader accepts a file without samples; the refusal comes from the same empty-audio
  // check that pcm16 meets.
  EXPECT_EQ(run({{"audioPath", empty}}), error("bad-request", "empty audio"));
  const std::string junk = dir.write("junk.wav", std::string(1000, 'x'));
  EXPECT_EQ(run({{"audioPath", junk}}), error("audio-unreadable", "cannot read audio " + junk));
}

TEST_F(TranscriptionTest, AudioFilesLongerThanTheLimitAreRefusedWithoutReadingOn) {
  qvtest::TempDir dir;
  const std::string wav = dir.write("a.wav", wavfile::pcm16(wavfile::noise(3000), 16000, 1));
  std::vector<float> samples;
  // The limit counts samples at 16 kHz and is inclusive: 3000 samples pass a limit of 3000 and
  // fail one of 2999.
  EXPECT_TRUE(qv_whisper::read_audio_file(wav, 3000, samples));
  EXPECT_EQ(samples.size(), 3000u);
  EXPECT_FALSE(qv_whisper::read_audio_file(wav, 2999, samples));
  // The vector still held the 3000 samples of the first read, so this shows that a refused read
  // leaves nothing behind.
  EXPECT_TRUE(samples.empty());

  // 2000 samples at 1 Hz are 32 million at 16 kHz: refused from the length the file
  // states, before anything is decoded into the buffer.
  const std::string slow = dir.write("slow.wav", wavfile::pcm16(wavfile::noise(2000), 1, 1));
  // A new vector is needed for the capacity check below: clearing the old one would keep its
  // memory.
  std::vector<float> refused;
  EXPECT_FALSE(qv_whisper::read_audio_file(slow, 1000000, refused));
  EXPECT_TRUE(refused.empty());
  // A capacity of zero shows that the buffer was never grown, not merely emptied afterwards.
  EXPECT_EQ(refused.capacity(), 0u);
}

TEST_F(TranscriptionTest, AudioPathsOtherThanRegularFilesAreUnreadableAtOnce) {
  qvtest::TempDir dir;
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string wav = dir.write("a.wav", wavfile::pcm16(wavfile::noise(20000), 16000, 1));
  const std::string link = dir.file("link.wav");
  ASSERT_EQ(symlink(wav.c_str(), link.c_str()), 0);
  // The last path is a good file name followed by a NUL and more text. C file functions stop at
  // the NUL and would open the good file, so the whole string has to be refused. /dev/zero would
  // deliver bytes without end.
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/zero"), std::string("/dev/null"),
                                  wav + std::string("\0.ignored", 9)}) {
    EXPECT_EQ(run({{"audioPath", path}}), error("audio-unreadable", "cannot read audio " + path))
        << json(path).dump();
  }
  EXPECT_TRUE(fake.full_calls.empty());
  EXPECT_TRUE(run({{"audioPath", link}}).contains("text"));  // a link to a regular file is one
}

TEST_F(TranscriptionTest, EngineFailuresAreReportedAndTheStateIsFreed) {
  const json request = {{"pcm16", b64(std::vector<std::int16_t>(20000, 1))}};
  fake.fail_init_state = true;
  EXPECT_EQ(run(request), error("transcription-failed", "whisper_init_state failed"));
  // A state that could not be made must not be freed.
  EXPECT_EQ(fake.states_freed, 0);
  fake.fail_init_state = false;
  // Any nonzero result of whisper_full means failure; the reply does not pass the number on.
  fake.full_result = -6;
  EXPECT_EQ(run(request), error("transcription-failed", "whisper_full returned an error"));
  // The fake counts only the state of the second run, and that one is freed although decoding
  // failed.
  EXPECT_EQ(fake.states_made, 1);
  EXPECT_EQ(fake.states_freed, 1);
}

// Every field of the decoding settings, as text, for whole-record comparisons.
std::map<std::string, std::string> fields(const whisper_full_params& p) {
  std::map<std::string, std::string> f;
  // Streams a value as text; enums appear as integers and pointers as addresses, so this form
  // suits pointers that are expected to be null.
  auto put = [&f](const char* name, auto value) {
    std::ostringstream s;
    s << value;
    f[name] = s.str();
  };
  // C strings are compared by content, as equal text may sit at different addresses. The quotes
  // tell a string "null" from a null pointer.
  auto text = [&f](const char* name, const char* value) { f[name] = value ? "\"" + std::string(value) + "\"" : "null"; };
  put("strategy", p.strategy);
  put("n_threads", p.n_threads);
  put("n_max_text_ctx", p.n_max_text_ctx);
  put("offset_ms", p.offset_ms);
  put("duration_ms", p.duration_ms);
  put("translate", p.translate);
  put("no_context", p.no_context);
  put("no_timestamps", p.no_timestamps);
  put("single_segment", p.single_segment);
  put("print_special", p.print_special);
  put("print_progress", p.print_progress);
  put("print_realtime", p.print_realtime);
  put("print_timestamps", p.print_timestamps);
  put("token_timestamps", p.token_timestamps);
  put("thold_pt", p.thold_pt);
  put("thold_ptsum", p.thold_ptsum);
  put("max_len", p.max_len);
  put("split_on_word", p.split_on_word);
  put("max_tokens", p.max_tokens);
  put("debug_mode", p.debug_mode);
  put("audio_ctx", p.audio_ctx);
  put("tdrz_enable", p.tdrz_enable);
  text("suppress_regex", p.suppress_regex);
  text("initial_prompt", p.initial_prompt);
  put("carry_initial_prompt", p.carry_initial_prompt);
  put("prompt_tokens", p.prompt_tokens);
  put("prompt_n_tokens", p.prompt_n_tokens);
  text("language", p.language);
  put("detect_language", p.detect_language);
  put("suppress_blank", p.suppress_blank);
  put("suppress_nst", p.suppress_nst);
  put("temperature", p.temperature);
  put("max_initial_ts", p.max_initial_ts);
  put("length_penalty", p.length_penalty);
  put("temperature_inc", p.temperature_inc);
  put("entropy_thold", p.entropy_thold);
  put("logprob_thold", p.logprob_thold);
  put("no_speech_thold", p.no_speech_thold);
  put("greedy.best_of", p.greedy.best_of);
  put("beam_search.beam_size", p.beam_search.beam_size);
  put("beam_search.patience", p.beam_search.patience);
  // Folds the callbacks into one flag that is 1 when none of them is set.
  put("callbacks", reinterpret_cast<void*>(p.new_segment_callback) == nullptr && p.progress_callback == nullptr &&
                       p.encoder_begin_callback == nullptr && p.abort_callback == nullptr &&
                       p.logits_filter_callback == nullptr);
  put("grammar_rules", p.grammar_rules);
  put("n_grammar_rules", p.n_grammar_rules);
  put("vad", p.vad);
  text("vad_model_path", p.vad_model_path);
  return f;
}

TEST_F(TranscriptionTest, DecodingSettingsPerModeAndPrompt) {
  const std::string audio = b64(std::vector<std::int16_t>(20000, 1));
  // Only the exact text "meeting" selects that mode. A prompt that is not empty is used as it
  // stands, spaces included, and wins over words. Otherwise the words are trimmed, entries that
  // are blank or not strings are dropped, and the rest is joined: "  alpha ", 3, "" and "beta"
  // give "alpha, beta". carryPrompt is looked at only when there is a prompt, so a wrong type
  // passes without one.
  const struct {
    json extra;
    bool meeting;
    const char* prompt;  // null: no prompt fields set
    bool carry;
  } cases[] = {
      {json::object(), false, nullptr, false},
      {{{"mode", "dictation"}}, false, nullptr, false},
      {{{"mode", "meeting"}}, true, nullptr, false},
      {{{"mode", "Meeting"}}, false, nullptr, false},
      {{{"mode", "meeting "}}, false, nullptr, false},
      {{{"mode", ""}}, false, nullptr, false},
      {{{"prompt", "  Kubernetes, kubectl "}}, false, "  Kubernetes, kubectl ", false},
      {{{"prompt", "Acme"}, {"carryPrompt", true}, {"mode", "meeting"}}, true, "Acme", true},
      {{{"prompt", "Acme"}, {"carryPrompt", false}}, false, "Acme", false},
      {{{"prompt", "Acme"}, {"words", {"ignored"}}}, false, "Acme", false},
      {{{"words", {"  alpha ", 3, "", "beta"}}}, false, "alpha, beta", false},
      {{{"prompt", ""}, {"words", {"one"}}, {"carryPrompt", true}}, false, "one", true},
      {{{"words", {" ", "\t"}}, {"carryPrompt", "not read"}}, false, nullptr, false},
      {{{"words", "alpha"}}, false, nullptr, false},
      {{{"carryPrompt", true}}, false, nullptr, false},
      {{{"carryPrompt", 1}}, false, nullptr, false},
  };
  for (const auto& c : cases) {
    fake.full_calls.clear();
    json request = {{"pcm16", audio}};
    request.update(c.extra);
    const json reply = run(request);
    ASSERT_EQ(fake.full_calls.size(), 1u) << c.extra.dump() << " " << reply.dump();
    const auto& call = fake.full_calls[0];

    // Starting from the library's own defaults means that a setting changed by the code under test
    // but not listed here shows up as a difference.
    whisper_full_params expected = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    expected.greedy.best_of = 5;
    expected.beam_search.beam_size = 5;
    // The thread count and language come from the options that the fixture sets.
    expected.n_threads = 3;
    expected.language = "de";
    expected.translate = false;
    // Meeting mode lets earlier text serve as context for what follows; the other modes decode
    // without it.
    expected.no_context = !c.meeting;
    expected.print_special = expected.print_progress = expected.print_realtime = expected.print_timestamps = false;
    expected.suppress_blank = true;
    expected.suppress_nst = true;
    // whisper.cpp decodes again at a higher temperature, in steps of temperature_inc, when a
    // result looks poor. Zero turns those retries off; meeting mode keeps the default step.
    if (!c.meeting) expected.temperature_inc = 0.0f;
    if (c.prompt != nullptr) {
      expected.initial_prompt = c.prompt;
      expected.carry_initial_prompt = c.carry;
    }
    // The recorded prompt and language pointers died with the request: compare copies.
    whisper_full_params recorded = call.params;
    // fields() reads through these pointers, so they are cleared before the call. The copies made
    // by the fake then go into the map in the same quoted form that fields() uses.
    recorded.initial_prompt = nullptr;
    recorded.language = nullptr;
    auto actual = fields(recorded);
    actual["initial_prompt"] = call.prompt ? "\"" + *call.prompt + "\"" : "null";
    actual["language"] = "\"" + call.language + "\"";
    EXPECT_EQ(actual, fields(expected)) << c.extra.dump();
  }
}

TEST_F(TranscriptionTest, DecodingSettingsOfTheWrongTypeOrUnsafeTextAreRefused) {
  const std::string audio = b64(std::vector<std::int16_t>(20000, 1));
  // The explicit length is needed: built from the literal alone, the string would end at the NUL.
  // 4 + 1 + 4 characters make 9.
  const std::string nul("Acme\0Corp", 9);
  // A key that is present with null is refused, unlike a missing one. The limit and the NUL check
  // apply to the joined words too: two words of 5000 bytes pass the limit one by one, but make
  // 10002 bytes with the separator.
  const struct {
    json extra;
    std::string detail;
  } cases[] = {
      {{{"mode", nullptr}}, "mode must be a string"},
      {{{"mode", 1}}, "mode must be a string"},
      {{{"prompt", nullptr}}, "prompt must be a string"},
      {{{"prompt", json::array({"a"})}}, "prompt must be a string"},
      {{{"prompt", "Acme"}, {"carryPrompt", "yes"}}, "carryPrompt must be a Boolean"},
      {{{"prompt", "Acme"}, {"carryPrompt", nullptr}}, "carryPrompt must be a Boolean"},
      {{{"prompt", nul}}, "prompt holds a NUL character"},
      {{{"words", {"Acme", nul}}}, "prompt holds a NUL character"},
      {{{"prompt", std::string(8193, 'a')}}, "prompt longer than 8192 bytes"},
      {{{"words", json::array({std::string(5000, 'a'), std::string(5000, 'b')})}}, "prompt longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    json request = {{"pcm16", audio}};
    request.update(c.extra);
    EXPECT_EQ(run(request), error("bad-request", c.detail)) << c.extra.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  EXPECT_TRUE(fake.full_calls.empty());
  // Exactly at the limit is fine.
  json request = {{"pcm16", audio}, {"prompt", std::string(8192, 'a')}};
  EXPECT_TRUE(run(request).contains("text"));
}

}  // namespace

namespace {

std::string data_file(const std::string& name) {
  // Finds the data directory beside this source file. If the compiler was given a relative path,
  // the result is relative too and depends on the working directory of the test run.
  const std::string source = __FILE__;
  return source.substr(0, source.rfind('/')) + "/data/" + name;
}

// A damaged Ogg Vorbis header makes the decoder give up and keep some 15 MB of setup
// memory; the reader frees it, so a helper fed such files does not grow.
TEST(AudioFile, MemoryTheOggDecoderLosesOnDamagedHeadersIsFreed) {
  std::vector<float> samples;
  // 1 << 20 samples are about 65 seconds at 16 kHz, far above this one-second file, so the length
  // limit is not what decides here.
  ASSERT_TRUE(qv_whisper::read_audio_file(data_file("speech-1s.ogg"), 1 << 20, samples));
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 2.0);
  EXPECT_EQ(qv_whisper::blocks_reclaimed_by_last_read(), 0u);  // a whole stream gives all back itself

  // Repeating the read shows that memory is reclaimed on every failure, not just on the first.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(qv_whisper::read_audio_file(data_file("damaged-setup.ogg"), 1 << 20, samples));
    EXPECT_GT(qv_whisper::blocks_reclaimed_by_last_read(), 0u);
  }
  ASSERT_TRUE(qv_whisper::read_audio_file(data_file("speech-1s.ogg"), 1 << 20, samples));
  // The count belongs to the last read alone, so a good file after damaged ones brings it back to
  // zero.
  EXPECT_EQ(qv_whisper::blocks_reclaimed_by_last_read(), 0u);
}

// A codebook of very many dimensions makes stb_vorbis convert an infinite float to int;
// clamped, the conversion is defined (the sanitizer build checks) and the file refused.
TEST(AudioFile, OggCodebooksOfManyDimensionsAreRefusedWithoutUndefinedBehaviour) {
  std::vector<float> samples;
  EXPECT_FALSE(qv_whisper::read_audio_file(data_file("codebook-dimensions.ogg"), 1 << 20, samples));
}

// A codebook whose values' byte count overflows stb_vorbis's 32-bit size arithmetic: it
// would allocate too little and write past it.
TEST(AudioFile, OggCodebooksTooLargeToCountAreRefused) {
  std::vector<float> samples;
  EXPECT_FALSE(qv_whisper::read_audio_file(data_file("codebook-size.ogg"), 1 << 20, samples));
}

TEST(AudioFile, NonFiniteFloatSamplesBecomeZero) {
  // Built by hand because wavfile::pcm16 writes integer samples only. The four zero bytes hold the
  // place of the RIFF size, which is filled in once the total is known.
  std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
  // Copies the value as it lies in memory, which is the byte order WAV needs on a little-endian
  // machine.
  auto u32 = [&wav](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&wav](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 4 bytes.
  u32(64000);
  u16(4);
  u16(32);
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f,
                          -std::numeric_limits<float>::infinity()};
  wav += "data";
  u32(sizeof values);
  wav.append(reinterpret_cast<const char*>(values), sizeof values);
  // The RIFF size leaves out the tag and the size field itself: the 44 header bytes and 16 data
  // bytes make 60, so 52 is stored.
  const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
  std::memcpy(&wav[4], &riff, 4);
  qvtest::TempDir dir;
  std::vector<float> samples;
  ASSERT_TRUE(qv_whisper::read_audio_file(dir.write("float.wav", wav), 1 << 20, samples));
  // Infinities become silence like NaN and are not clamped to full scale; the finite 0.5 between
  // them is left as it was.
  EXPECT_EQ(samples, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.0f}));
}

// The Vorbis comment header's length fields are checked before the decoder sees them:
// it would loop over a damaged length for minutes, and a comment count whose size
// overflows its arithmetic makes it write past the list it allocated.
TEST(AudioFile, OggCommentLengthsPastTheirPacketAreRefused) {
  std::vector<float> samples;
  // A vendor length past the packet, a packet that runs past the end of the file, and a
  // comment page marked as continuing a packet (stb_vorbis reads it all the same).
  for (const char* name : {"comment-length.ogg", "comment-past-end.ogg", "comment-page-flags.ogg"}) {
    EXPECT_FALSE(qv_whisper::read_audio_file(data_file(name), 1 << 20, samples)) << name;
  }
  const std::string whole = qvtest::read_file(data_file("speech-1s.ogg"));
  // The comment header starts with the type byte 3 and "vorbis", 7 bytes in all. The vendor length
  // follows at offset 7, the vendor text at 11, and the comment count right after that text.
  const std::size_t comments = whole.find(std::string("\x03vorbis", 7));
  ASSERT_NE(comments, std::string::npos);
  std::uint32_t vendor = 0;
  std::memcpy(&vendor, whole.data() + comments + 7, 4);
  qvtest::TempDir dir;
  // With 8-byte pointers, 0x20000001 entries need 0x100000008 bytes, which 32 bits cut down to 8,
  // room for a single entry. 1000 overflows nothing, but its length fields alone would take 4000
  // bytes.
  for (const std::uint32_t count : {0x20000001u, 0xFFFFFFFFu, 1000u}) {
    // Each case damages a new copy, so that one changed field at a time is tested.
    std::string damaged = whole;
    std::memcpy(&damaged[comments + 11 + vendor], &count, 4);
    EXPECT_FALSE(qv_whisper::read_audio_file(dir.write("damaged.ogg", damaged), 1 << 20, samples)) << count;
  }
  for (const std::uint32_t length : {0x7FFFFFF0u, 0x10000u}) {
    std::string damaged = whole;
    std::memcpy(&damaged[comments + 7], &length, 4);
    EXPECT_FALSE(qv_whisper::read_audio_file(dir.write("damaged.ogg", damaged), 1 << 20, samples)) << length;
  }
  // The unchanged bytes, written out the same way, are accepted, so the refusals above come from
  // the patched fields.
  EXPECT_TRUE(qv_whisper::read_audio_file(dir.write("whole.ogg", whole), 1 << 20, samples));
}

}  // namespace

namespace {

// A damaged FLAC stream overflows the decoder's 32-bit predictor; built to wrap around,
// the decoder reads on (under the sanitizers too) and finds no whole frame.
TEST(AudioFile, DamagedFlacPredictorsWrapAround) {
  // Starts with a sample in it so that the empty result below proves the read cleared the vector.
  std::vector<float> samples = {1.0f};
  // Reading succeeds without a single sample; it is the transcriber that turns such a result into
  // "empty audio".
  EXPECT_TRUE(qv_whisper::read_audio_file(data_file("damaged-predictor.flac"), 1 << 20, samples));
  EXPECT_TRUE(samples.empty());
}

}  // namespace
