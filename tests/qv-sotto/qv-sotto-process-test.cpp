// qv-sotto driven as a process through its pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/qv-sotto/wav-builder.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;
using qvtest::Process;
using qvtest::TempDir;

const std::string kBin = QV_SOTTO_BIN;
const std::string kModel = std::string(QV_TEST_MODELS_DIR) + "/streaming";
const std::string kUsage = "usage: qv-sotto --model <model folder> [--keyterm-boost 2.0] | --probe\n";
const std::string kVersion = "sotto 3.0.0 (v0.1.5)";
// Kept in alphabetical order, which is also the order in which the helper looks for the files:
// with several missing, the earliest one here is named.
const std::vector<std::string> kModelFiles = {
    "adapter.ort",        "cross_kv.ort",         "decoder_kv.ort",        "encoder.ort",
    "frontend.model.ort", "frontend.weights.ort", "streaming_config.json", "tokenizer.bin"};

std::string unknown(const std::string& word) { return "qv-sotto: unknown argument " + word + "\n" + kUsage; }

TEST(QvSottoCommandLine, AnswersWithTheExactTextsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
    std::string err;
  };
  const std::string probe = "{\"probe\":true,\"whisper\":\"" + kVersion + "\"}";
  // Arguments are judged from left to right, and the first one that settles the outcome wins: "-h"
  // before "--bogus" prints only the usage, while "--bogus" before "-h" is reported as unknown. An
  // option that lacks its value at the end of the line counts as unknown too. "--probe" needs no
  // usable model and answers with status 0 even after an empty "--model". Status 64 stands for
  // wrong usage and 66 for a model folder that cannot be used.
  const std::vector<Case> cases = {
      {{}, 64, {}, kUsage},
      {{"-h"}, 64, {}, kUsage},
      {{"--help"}, 64, {}, kUsage},
      {{"-h", "--bogus"}, 64, {}, kUsage},
      {{"--bogus", "-h"}, 64, {}, unknown("--bogus")},
      {{"--Model", "x"}, 64, {}, unknown("--Model")},
      {{"--model"}, 64, {}, unknown("--model")},
      {{"--probe", "--keyterm-boost"}, 64, {}, unknown("--keyterm-boost")},
      {{"--model", "x", "--threads"}, 64, {}, unknown("--threads")},
      {{"--model", "x", "--language"}, 64, {}, unknown("--language")},
      {{"--probe", "extra"}, 64, {}, unknown("extra")},
      {{"--model", ""}, 64, {}, kUsage},
      {{"--model", "x", "--model", ""}, 64, {}, kUsage},  // the later value wins
      {{"--keyterm-boost", "--probe"}, 64, {}, kUsage},   // "--probe" is the value
      {{"--keyterm-boost", "3"}, 64, {}, kUsage},
      {{"--probe"}, 0, {probe}, ""},
      {{"--model", "", "--probe"}, 0, {probe}, ""},
      {{"--probe", "--model", "/nonexistent/folder"}, 0, {probe}, ""},
      {{"--threads", "4", "--no-gpu", "--language", "en", "--probe"}, 0, {probe}, ""},
      {{"--model", "/nonexistent/folder"},
       66,
       {R"({"error":"model folder is missing adapter.ort","ready":false})"},
       ""},
  };
  for (const auto& c : cases) {
    std::string name;
    // The brackets show where each argument begins and ends, so an empty one still appears as []
    // in a failure message.
    for (const auto& a : c.args) name += "[" + a + "]";
    const auto run = qvtest::run_process(kBin, c.args);
    EXPECT_EQ(run.status, c.status) << name;
    EXPECT_EQ(run.lines, c.lines) << name;
    // Empty trailing text means that whatever the helper printed ended with a line feed.
    EXPECT_EQ(run.trailing, "") << name;
    EXPECT_EQ(run.stderr_text, c.err) << name;
  }
}

// A folder with every model file present, as junk.
void fill_folder(const TempDir& dir, const std::string& skip1 = "", const std::string& skip2 = "") {
  // Junk content is enough for the missing-file tests, because the helper checks that the files
  // are present before it loads them. With nothing skipped, the folder passes that check and fails
  // in the load instead.
  for (const auto& name : kModelFiles) {
    if (name != skip1 && name != skip2) dir.write(name, "not a model");
  }
}

TEST(QvSottoModelFolder, NamesTheFirstMissingFile) {
  for (const auto& missing : kModelFiles) {
    TempDir dir;
    fill_folder(dir, missing);
    const auto run = qvtest::run_process(kBin, {"--model", dir.path()});
    EXPECT_EQ(run.status, 66) << missing;
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"model folder is missing " + missing +
                                                  "\",\"ready\":false}"});
  }
  TempDir dir;
  // The skipped names are given in reverse on purpose: encoder.ort must be reported because the
  // helper looks for it before tokenizer.bin.
  fill_folder(dir, "tokenizer.bin", "encoder.ort");
  const auto run = qvtest::run_process(kBin, {"--model", dir.path()});
  EXPECT_EQ(run.lines,
            std::vector<std::string>{R"({"error":"model folder is missing encoder.ort","ready":false})"});
}

TEST(QvSottoModelFolder, FilesThatDoNotLoadGiveReadyFalseAnd66) {
  TempDir dir;
  fill_folder(dir);
  const std::string folder = dir.path() + "/";  // joined without a doubled slash
  Process p(kBin, {"--model", folder, "--keyterm-boost", "1"});
  const auto line = p.read_line();
  // The folder is repeated exactly as given, trailing slash included. The reply carries only a
  // general error text; the log on standard error says more, as checked below.
  EXPECT_EQ(line, "{\"error\":\"failed to load model " + folder + ": Unknown error\",\"ready\":false}");
  EXPECT_EQ(p.finish(), 66);
  EXPECT_EQ(p.read_line(), std::nullopt);
  EXPECT_NE(p.stderr_text().find("Failed to load transcriber"), std::string::npos) << p.stderr_text();
}

// The working model folder as links, so one file can be swapped for something else.
void link_folder(const TempDir& dir, const std::string& skip) {
  for (const auto& name : kModelFiles) {
    if (name != skip) {
      // A failed ASSERT leaves only this function, not the calling test, which would then go on
      // with a partly linked folder.
      ASSERT_EQ(symlink((kModel + "/" + name).c_str(), dir.file(name).c_str()), 0);
    }
  }
}

TEST(QvSottoModelFolder, FilesThatAreNotRegularFailTheLoadWithoutHanging) {
  // A FIFO without a writer would block an ordinary open forever; /dev/zero never
  // ends; a folder has no bytes. Each must fail start-up with its reason in the log.
  for (const std::string kind : {"fifo", "zero", "folder"}) {
    // Each of the eight files is replaced in turn while the other seven link to the working model,
    // so a failure can only come from the replaced one.
    for (const auto& name : kModelFiles) {
      TempDir dir;
      link_folder(dir, name);
      const std::string path = dir.file(name);
      if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (kind == "zero") {
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      } else {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      }
      // The limit of 20 seconds keeps a start-up that blocks on a FIFO, or reads /dev/zero without
      // end, from stalling the whole test run.
      const auto run = qvtest::run_process(kBin, {"--model", dir.path()}, "", {}, qvtest::Millis(20000));
      EXPECT_EQ(run.status, 66) << kind << " " << name;
      EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"failed to load model " + dir.path() +
                                                    ": Unknown error\",\"ready\":false}"})
          << kind << " " << name;
      // Standard output names just the folder, so the log is the only place that tells which file
      // was at fault.
      EXPECT_NE(run.stderr_text.find(path), std::string::npos) << kind << " " << name << ": " << run.stderr_text;
    }
  }
}

TEST(QvSottoModelFolder, FoldersThatCannotTranscribeFailStartUp) {
  // Would start and then fail every request: an end token outside the vocabulary,
  // the encoder and the decoder in each other's places.
  std::string config = qvtest::read_file(kModel + "/streaming_config.json");
  const std::size_t eos = config.find("\"eos_id\": 2");
  ASSERT_NE(eos, std::string::npos);
  // The 11 characters replaced are exactly the text searched for above, quotes and space included.
  // The vocabulary holds ids 0 to 473, so 474 is the smallest id outside it and tests the edge of
  // the range.
  config.replace(eos, 11, "\"eos_id\": 474");
  struct Case {
    std::string file;
    std::string source;  // empty: `config`
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"streaming_config.json", "", "\"eos_id\" 474 is outside the vocabulary [0, 474)"},
      {"encoder.ort", kModel + "/decoder_kv.ort", "encoder.ort takes an input 'token'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    link_folder(dir, c.file);
    if (c.source.empty()) {
      dir.write(c.file, config);
    } else {
      // The link gives a loadable decoder the encoder's name, so the file itself is sound and only
      // a check of the model's inputs can tell that it is in the wrong place.
      ASSERT_EQ(symlink(c.source.c_str(), dir.file(c.file).c_str()), 0);
    }
    const auto run = qvtest::run_process(kBin, {"--model", dir.path()});
    EXPECT_EQ(run.status, 66) << c.file;
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"failed to load model " + dir.path() +
                                                  ": Unknown error\",\"ready\":false}"});
    EXPECT_NE(run.stderr_text.find(c.reason), std::string::npos) << run.stderr_text;
  }
}

// Threads and gpu are fixed here because the helper reports 0 and false whatever it is given: the
// case with "--threads 8" and "--no-gpu" expects this same line.
json ready_line(double boost, const std::string& folder = kModel) {
  return {{"gpu", false},  {"keytermBoost", boost}, {"model", folder},
          {"ready", true}, {"threads", 0},          {"whisper", kVersion}};
}

TEST(QvSottoStartUp, ReadyLineShowsTheClampedBoost) {
  // Values above the range are cut to 4.0, while a negative number or "nan" falls back to the
  // default of 2.0. Parsing takes the leading number and ignores the rest, so " 3.25xyz" gives
  // 3.25 and "abc", having no number, gives 0.0. When the option is repeated, the last value
  // counts.
  const std::vector<std::pair<std::vector<std::string>, double>> cases = {
      {{}, 2.0},
      {{"--keyterm-boost", "-1"}, 2.0},
      {{"--keyterm-boost", "9"}, 4.0},
      {{"--keyterm-boost", "abc"}, 0.0},
      {{"--keyterm-boost", "nan"}, 2.0},
      {{"--keyterm-boost", " 3.25xyz"}, 3.25},
      {{"--keyterm-boost", "1", "--keyterm-boost", "4"}, 4.0},
      {{"--threads", "8", "--language", "de", "--no-gpu"}, 2.0},
  };
  for (const auto& [extra, boost] : cases) {
    std::vector<std::string> args = {"--model", kModel};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p(kBin, args);
    const auto ready = p.read_line();
    ASSERT_TRUE(ready.has_value()) << p.stderr_text();
    EXPECT_EQ(json::parse(*ready), ready_line(boost)) << *ready;
    // The status reply must show the same boost as the ready line, so the two cannot drift apart.
    p.write_line(R"({"op":"status","id":1})");
    EXPECT_EQ(p.read_json(),
              (json{{"id", 1}, {"keytermBoost", boost}, {"model", kModel}, {"status", "installed"}}));
    EXPECT_EQ(p.finish(), 0);
  }
  // The ready line's exact form.
  Process p(kBin, {"--model", kModel, "--keyterm-boost", "0"});
  // Compared as text, since parsing would hide the key order and the form of the number: a boost
  // of 0 must be printed as 0.0. It also shows that zero is kept and not taken for an unset value.
  EXPECT_EQ(p.read_line(), "{\"gpu\":false,\"keytermBoost\":0.0,\"model\":\"" + kModel +
                               "\",\"ready\":true,\"threads\":0,\"whisper\":\"" + kVersion + "\"}");
  EXPECT_EQ(p.finish(), 0);
}

// A running qv-sotto on the synthetic streaming model, past its ready line.
class QvSottoSession : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = std::make_unique<Process>(kBin, std::vector<std::string>{"--model", kModel});
    // The ready line has to be read here, or each later reply would be taken for the answer to the
    // request after it. A failed ASSERT in SetUp keeps the test body from running.
    const auto ready = proc->read_line();
    ASSERT_TRUE(ready.has_value()) << proc->stderr_text();
    ASSERT_EQ(json::parse(*ready)["ready"], true) << *ready;
  }
  void TearDown() override {
    // proc is still null if starting the program threw. Otherwise each test also checks that the
    // helper ends with status 0 once its requests are done.
    if (proc) {
      EXPECT_EQ(proc->finish(), 0);
    }
  }
  // Sends one request and reads one reply, which pairs them correctly only while no earlier reply
  // is left unread. If no reply comes, the failure is recorded with the helper's log and a null
  // value is returned, so the caller can go on.
  json ask(const json& request) {
    EXPECT_TRUE(proc->write_json(request));
    auto reply = proc->read_json();
    EXPECT_TRUE(reply.has_value()) << proc->stderr_text();
    return reply.value_or(json());
  }
  std::unique_ptr<Process> proc;
};

TEST(QvSottoLines, RepliesInOrderWithExactForms) {
  const std::string input =
      "{\"op\":\"ping\",\"id\":{\"n\":[1,2]}}\n"
      "\n"
      " \t\r\n"
      "{\"op\":\"status\",\"id\":\"s\"}\r\n"
      "not json\n"
      "{\"id\":1}{\"id\":2}\n"
      "\"\xFF\xFE\"\n"
      "[1,2]\n"
      "{\"op\":\"transcribe\",\"id\":7}\n"
      "{\"op\":7,\"id\":8}\n"
      "{\"id\":" +
      std::string(200000, '[') + std::string(200000, ']') +
      "}\n"
      "{\"op\":\"ping\"}";  // the last line has no line feed
  const auto run = qvtest::run_process(kBin, {"--model", kModel}, input);
  EXPECT_EQ(run.status, 0);
  // One ready line and ten replies. The empty line and the line of blanks get no answer, so index
  // 1 is the first ping, index 2 the status request, and index 10 the last ping.
  ASSERT_EQ(run.lines.size(), 11u) << run.stderr_text;
  const std::string ping_tail = ",\"ok\":true,\"version\":\"0.1.0\",\"whisper\":\"" + kVersion + "\"}";
  EXPECT_EQ(run.lines[1], "{\"helper\":\"qv-sotto\",\"id\":{\"n\":[1,2]}" + ping_tail);
  EXPECT_EQ(run.lines[2],
            "{\"id\":\"s\",\"keytermBoost\":2.0,\"model\":\"" + kModel + "\",\"status\":\"installed\"}");
  // These answer "not json", two objects on one line, and a string with invalid UTF-8. The second
  // shows that a line is refused as a whole: its id stays null, although the first object on it
  // would parse alone.
  for (int i : {3, 4, 5}) {
    const json reply = json::parse(run.lines[static_cast<std::size_t>(i)]);  // valid UTF-8 even for bad bytes
    EXPECT_EQ(reply["error"], "bad-json") << run.lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(reply["id"], nullptr);
    EXPECT_EQ(reply.size(), 3u);
  }
  // A JSON array is valid JSON, so it passes the parser and fails only as a request without audio.
  EXPECT_EQ(run.lines[6], R"({"detail":"request needs audioPath or pcm16","error":"bad-request","id":null})");
  // Transcription is requested by leaving "op" out; naming it as an operation is refused.
  EXPECT_EQ(run.lines[7], R"({"detail":"transcribe","error":"unknown-op","id":7})");
  // An "op" that is not a string is ignored, so this line is treated as a transcription request
  // that lacks its audio.
  EXPECT_EQ(run.lines[8], R"({"detail":"request needs audioPath or pcm16","error":"bad-request","id":8})");
  // The 200000 nested brackets must be refused by the depth limit and not exhaust the stack; the
  // reply to the next line shows that the helper survived.
  EXPECT_EQ(run.lines[9], R"({"detail":"nesting deeper than 512 levels","error":"bad-json","id":null})");
  EXPECT_EQ(run.lines[10], "{\"helper\":\"qv-sotto\",\"id\":null" + ping_tail);
}

TEST(QvSottoLines, ShutdownEndsWithoutReadingFurther) {
  // Both lines are handed over as one input, so the ping is there to be read. Exactly two output
  // lines, ready and the shutdown reply, prove that it was not answered.
  const auto run = qvtest::run_process(kBin, {"--model", kModel},
                                       "{\"op\":\"shutdown\",\"id\":3}\n{\"op\":\"ping\",\"id\":4}\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1], R"({"id":3,"ok":true})");
}

TEST(QvSottoLines, AHostThatStopsReadingDoesNotEndTheHelper) {
  Process p(kBin, {"--model", kModel});
  // Taking the ready line first makes sure that start-up is over, so the closed pipe is met by the
  // replies to the pings.
  ASSERT_TRUE(p.read_json()) << p.stderr_text();
  p.close_stdout();
  for (int i = 0; i < 3; ++i) p.write_json({{"id", i}, {"op", "ping"}});
  // A helper killed by SIGPIPE, signal 13, would be reported as 128 + 13 = 141 instead of 0.
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
}

// The 16-bit samples of a plain WAV file's data chunk.
std::vector<std::int16_t> wav_samples(const std::string& image) {
  // Skips the 12 bytes of "RIFF", the size field and "WAVE"; the chunks follow from there.
  std::size_t p = 12;
  while (p + 8 <= image.size()) {
    std::uint32_t size;
    std::memcpy(&size, image.data() + p + 4, 4);
    if (image.compare(p, 4, "data") == 0) {
      // The declared size is cut to the bytes that are really left, so a false size cannot make
      // the copy run past the image. Halving drops an odd last byte.
      std::vector<std::int16_t> out(std::min<std::size_t>(size, image.size() - p - 8) / 2);
      std::memcpy(out.data(), image.data() + p + 8, out.size() * 2);
      return out;
    }
    // Chunks start at even offsets: a body of 3 bytes moves on by 8 + 3 + 1 = 12.
    p += 8 + size + (size & 1);
  }
  return {};
}

json without_ms(json reply) {
  // The elapsed time varies from run to run, so it must go before two replies are compared as a
  // whole.
  reply.erase("ms");
  return reply;
}

class QvSottoTranscription : public QvSottoSession {
 protected:
  void SetUp() override {
    QvSottoSession::SetUp();
    jfk = wav_samples(qvtest::read_file(QV_SAMPLE_JFK));
    // 176000 samples at 16000 per second are the 11.0 seconds that the tests expect.
    ASSERT_EQ(jfk.size(), 176000u);
  }
  std::vector<std::int16_t> jfk;
  TempDir dir;
};

TEST_F(QvSottoTranscription, EveryAudioShapeGivesTheSameTranscript) {
  const json base = ask({{"id", "base"}, {"audioPath", QV_SAMPLE_JFK}});
  ASSERT_FALSE(base.contains("error")) << base;
  EXPECT_EQ(base["seconds"], 11.0);
  ASSERT_FALSE(base["segments"].empty()) << base;
  std::string joined;
  for (const auto& s : base["segments"]) {
    // The full text must equal the segment texts joined by single spaces, with none at the start.
    joined += (joined.empty() ? "" : " ") + s["text"].get<std::string>();
    EXPECT_LT(s["t0"].get<double>(), s["t1"].get<double>());
    EXPECT_LE(s["t1"].get<double>(), 11.0);
  }
  EXPECT_EQ(base["text"], joined);

  using namespace wavtest;
  const std::string mono = pcm16_body(jfk);
  std::vector<std::int16_t> twice;
  std::vector<float> floats;
  // Doubling each sample gives a stereo stream with equal channels, which mixes down to the
  // original. Dividing by 32768 is exact in a float for any 16-bit value, so the float file
  // carries the very same audio.
  for (const auto s : jfk) {
    twice.push_back(s);
    twice.push_back(s);
    floats.push_back(static_cast<float>(s) / 32768.0f);
  }
  std::string wrapped;
  const std::string b64 = base64(mono);
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";

  // The first shapes vary the encoding: line breaks within the base64, and whole numbers written
  // as 16000.0 and 1.0. The extensible file carries its real format code in the sub-format. The
  // last one has a 3-byte chunk that needs padding, an extra chunk before the data, and a data
  // size far beyond the end of the file, where the bytes present must be used.
  const std::map<std::string, json> shapes = {
      {"pcm16", {{"pcm16", b64}}},
      {"pcm16 with line breaks", {{"pcm16", wrapped}, {"sampleRate", 16000.0}, {"channels", 1.0}}},
      {"pcm16 stereo", {{"pcm16", base64(pcm16_body(twice))}, {"channels", 2}}},
      {"float wav",
       {{"audioPath",
         dir.write("f.wav", wav({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", float_body(floats)}}))}}},
      {"stereo wav", {{"audioPath", dir.write("s.wav", pcm16_wav(twice, 16000, 2))}}},
      {"extensible wav",
       {{"audioPath", dir.write("e.wav", wav({{"fmt ", fmt_body(0, 1, 16000, 16, 1)}, {"data", mono}}))}}},
      {"odd chunk layout",
       {{"audioPath", dir.write("o.wav", wav({{"LIST", "odd"},
                                              {"fmt ", fmt_body(1, 1, 16000, 16)},
                                              {"fact", u32(1)},
                                              {"data", mono, 0x7FFFFFF0u}}))}}},
  };
  for (const auto& [name, request] : shapes) {
    json r = request;
    // Giving every request the id of the base request lets the whole reply be compared, not just
    // the text.
    r["id"] = "base";
    EXPECT_EQ(without_ms(ask(r)), without_ms(base)) << name;
  }

  // The same 176000 samples declared at 8000 per second last 22 seconds. Only the length is
  // checked, since the slowed speech may well be transcribed differently.
  const json slow = ask({{"id", 2}, {"pcm16", b64}, {"sampleRate", 8000}});
  EXPECT_EQ(slow["seconds"], 22.0) << slow;
}

TEST_F(QvSottoTranscription, ErrorsAreAnsweredAndTheHelperGoesOn) {
  using namespace wavtest;
  const std::string ok = base64(pcm16_body({1000, -1000, 500, 7}));
  const std::string fifo = dir.file("pipe.wav");
  // Nobody ever writes to this FIFO, so a plain blocking open would hang the helper.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    json request;
    std::string error;
    std::string detail;
  };
  // Some cases sit close to accepted input: a tab in base64 is refused although CR LF is allowed,
  // and "AA==" decodes to one byte, which is less than a sample and so counts as empty. A rate of
  // 0 also reports empty audio, while 1e9 is refused by the range check.
  const std::vector<Case> cases = {
      {{{"pcm16", ok}, {"model", "/other"}},
       "model-load-failed",
       "qv-sotto runs one model folder; restart it for another"},
      {{{"pcm16", "AAAA\tAAAA"}}, "bad-request", "pcm16 is not base64"},
      {{{"pcm16", ok}, {"channels", 3}}, "bad-request", "channels must be 1 or 2"},
      {{{"pcm16", "AA=="}}, "bad-request", "empty audio"},
      {{{"pcm16", ok}, {"sampleRate", 0}}, "bad-request", "empty audio"},
      {{{"pcm16", ok}, {"sampleRate", 1e9}}, "bad-request", "sampleRate must be between 1000 and 384000"},
      {{{"pcm16", ok}, {"sampleRate", nullptr}}, "bad-request", "sampleRate must be a number"},
      {{{"audioPath", fifo}}, "audio-unreadable", "cannot open " + fifo},
      {{{"audioPath", dir.path()}}, "audio-unreadable", "cannot open " + dir.path()},
      {{{"audioPath", dir.write("short.wav", "RIFF\0\0\0\0WAV")}}, "audio-unreadable", "not a wav file"},
      {{{"audioPath", dir.write("nodata.wav", wav({{"fmt ", fmt_body(1, 1, 16000, 16)}}))}},
       "audio-unreadable",
       "wav has no data chunk"},
      {{{"audioPath", dir.write("late.wav", wav({{"data", "ab"}, {"fmt ", fmt_body(1, 1, 16000, 16)}}))}},
       "audio-unreadable",
       "wav has no usable fmt chunk before its data"},
      {{{"audioPath", dir.write("u8.wav", wav({{"fmt ", fmt_body(1, 1, 16000, 8)}, {"data", "ab"}}))}},
       "audio-unreadable",
       "wav must be 16 bit PCM or 32 bit float"},
      {{{"audioPath", dir.write("empty.wav", pcm16_wav({}))}}, "bad-request", "empty audio"},
  };
  int id = 0;
  for (const auto& c : cases) {
    json r = c.request;
    r["id"] = ++id;
    // The rising id ties each reply to its own request, and comparing whole objects rules out
    // extra fields.
    EXPECT_EQ(ask(r), (json{{"detail", c.detail}, {"error", c.error}, {"id", id}})) << c.request.dump();
  }
  EXPECT_EQ(ask({{"op", "ping"}, {"id", "still"}})["ok"], true);
  // Silence-only audio: no segment at all.
  const json quiet = ask({{"id", "q"}, {"pcm16", base64(pcm16_body(std::vector<std::int16_t>(16000, 0)))}});
  EXPECT_EQ(quiet["segments"], json::array()) << quiet;
  EXPECT_EQ(quiet["text"], "");
  EXPECT_EQ(quiet["seconds"], 1.0);
}

TEST_F(QvSottoTranscription, KeyTermsApplyUntilChanged) {
  const json plain = ask({{"id", 1}, {"audioPath", QV_SAMPLE_JFK}});
  const std::string first = plain["segments"][0]["text"];
  // The terms are cleaned first: the comma inside "Fel,low" is removed, the number is skipped and
  // the blanks around "americans" are trimmed, which leaves "Fellow,americans".
  const json boosted =
      ask({{"id", 2}, {"audioPath", QV_SAMPLE_JFK}, {"keyterms", {"Fel,low", 5, " americans "}}});
  const std::string changed = boosted["segments"][0]["text"];
  EXPECT_NE(changed, first);
  EXPECT_NE(changed.find("my Fellow "), std::string::npos) << changed;
  // Same terms from "prompt": unchanged result.
  const json again = ask({{"id", 3}, {"audioPath", QV_SAMPLE_JFK}, {"prompt", "Fellow,,americans"}});
  EXPECT_EQ(again["segments"][0]["text"], changed);
  // No key terms any more: back to the plain transcript.
  const json cleared = ask({{"id", 4}, {"audioPath", QV_SAMPLE_JFK}});
  // The ids of the two requests differ, so only the segments are compared.
  EXPECT_EQ(without_ms(cleared)["segments"], plain["segments"]);
  // A failure to set key terms does not fail the request; it shows up only in the log.
  EXPECT_EQ(proc->stderr_text().find("key terms not set"), std::string::npos);
}

}  // namespace
