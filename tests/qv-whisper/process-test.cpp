// qv-whisper driven as a process through its pipes, on the generated random-weight
// models (their decoded text is noise; everything else is checked exactly).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <whisper.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/qv-whisper/wav-file.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;
using qvtest::Process;
using qvtest::TempDir;

// Starts the qv-whisper program, feeds it request lines and compares its exit status, its JSON
// replies and in places its error output with exact expectations. The command-line tests use one
// run per case; the longer tests keep one Process open and read its ready line before the first
// request. Replies come one per request and in order, so each read belongs to the write before it.
// ready and error build the expected objects that several tests share.
const std::string kProcessBin = QV_WHISPER_BIN;
// These names differ from the constants in the other test files because the files are compiled as
// one unit, where unnamed namespaces merge into one.
const std::string kProcessModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";
const std::string kOther = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-other-random.bin";
const std::string kProcessUsage = "usage: qv-whisper --model <ggml file> [--threads N] [--no-gpu] [--language en]\n";
const std::string kProcessBuild = "a44e07845931421bb6f3447ce0010ed9dc76a118";

// The helper prints the same message for an option it knows whose value is missing, such as a
// final --model.
std::string unknown_argument(const std::string& word) { return "qv-whisper: unknown argument " + word + "\n" + kProcessUsage; }

// Expected as a JSON object, so the order of the keys in the helper's line does not matter where
// this is compared.
json ready(const std::string& model, int threads, bool gpu = true) {
  return {{"gpu", gpu}, {"model", model}, {"ready", true}, {"threads", threads}, {"whisper", kProcessBuild}};
}

// `id` is json and not a number because the helper returns a request's id as it came: a number, a
// string, or null when there was none.
json error(const json& id, const std::string& code, const std::string& detail) {
  return {{"detail", detail}, {"error", code}, {"id", id}};
}

TEST(QvWhisperCommandLine, UsageErrorsEndWith64BeforeAnyModelIsLoaded) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kProcessUsage},
      {{"--threads", "4"}, kProcessUsage},
      {{"--model"}, unknown_argument("--model")},
      {{"--model", kProcessModel, "--help"}, kProcessUsage},
      {{"-h"}, kProcessUsage},
      {{"--model", kProcessModel, "--verbose"}, unknown_argument("--verbose")},
      {{"--model", kProcessModel, "--language"}, unknown_argument("--language")},
      {{"--model", kProcessModel, "--threads", "99999999999999999999999999999"},
       "qv-whisper: --threads 99999999999999999999999999999 is out of range (at most 512)\n" + kProcessUsage},
      {{"--model", kProcessModel, "--threads", "100000"}, "qv-whisper: --threads 100000 is out of range (at most 512)\n" + kProcessUsage},
  };
  // The number with 29 digits does not fit 64 bits. It has to be reported as out of range with its
  // original digits, not wrapped or cut to some usable count.
  for (const auto& c : cases) {
    std::string name;
    // Brackets keep the arguments apart in a failure message, and the case without arguments shows
    // as an empty name.
    for (const auto& a : c.args) name += "[" + a + "]";
    const auto run = qvtest::run_process(kProcessBin, c.args);
    EXPECT_EQ(run.status, 64) << name;
    // The ready line is the first thing a client reads, so a usage error must leave standard
    // output empty and speak on standard error alone.
    EXPECT_TRUE(run.lines.empty()) << name;
    EXPECT_EQ(run.trailing, "") << name;
    EXPECT_EQ(run.stderr_text, c.err) << name;
  }
}

TEST(QvWhisperCommandLine, AModelThatCannotBeLoadedEndsWith66) {
  TempDir dir;
  const std::string fifo = dir.file("model.fifo");
  // Nobody writes to this pipe. An ordinary open for reading would wait for a writer, and the run
  // would hang instead of ending with 66.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string junk = dir.write("junk.bin", "not a model at all");
  // Cut short: whisper.cpp itself would load the first as an empty model and the second
  // with its last tensor incomplete.
  const std::string model = qvtest::read_file(kProcessModel);
  // The first four bytes are the magic alone, so the file is recognised as a model and then ends.
  const std::string no_tensors = dir.write("no-tensors.bin", model.substr(0, 4));
  const std::string cut = dir.write("cut.bin", model.substr(0, model.size() - 1));
  for (const std::string& path : {std::string("/nonexistent/ggml.bin"), junk, dir.path(), fifo, no_tensors, cut}) {
    // The ping is waiting on standard input from the start. The single line of output checked
    // below shows that a helper without a model ends before it answers requests.
    const auto run = qvtest::run_process(kProcessBin, {"--model", path, "--threads", "1"}, "{\"op\":\"ping\"}\n");
    EXPECT_EQ(run.status, 66) << path;
    ASSERT_EQ(run.lines.size(), 1u) << path;
    // Compared as text, unlike the JSON comparisons elsewhere, so the order of the keys and the
    // absence of spaces count here.
    EXPECT_EQ(run.lines[0], "{\"error\":\"failed to load model " + path + "\",\"ready\":false}");
    EXPECT_NE(run.stderr_text, "") << path;  // the engine's or the helper's reason
  }
}

// The CPUs this thread may run on, which a child started from it inherits.
cpu_set_t own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 stands for the calling thread.
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// Restricts the calling thread, and so the children it starts, to one of its CPUs for
// the object's lifetime.
class OnOneCpu {
 public:
  OnOneCpu() : saved_(own_cpus()) {
    // Takes the lowest CPU the thread may already use. CPU 0 may be outside its set, in a
    // container for instance, and asking for it alone would then fail. The search ends because a
    // running thread has at least one CPU.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  // Affinity belongs to a thread, so the object has to be destroyed on the thread that made it.
  ~OnOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  // Filled before the constructor's body runs, which searches it for a CPU and then narrows the
  // mask.
  cpu_set_t saved_;
};

TEST(QvWhisperProcess, ReadyLineReportsTheResolvedSettings) {
  // The hardware threads this process may use, at most 4; a child started on one CPU
  // may use one.
  const cpu_set_t cpus = own_cpus();
  // Computed as the helper is expected to do it: 4 on a machine with 16 usable CPUs, 2 where only
  // two are allowed.
  const int automatic = std::min(4, CPU_COUNT(&cpus));
  // Zero, a negative number and a word all fall back to the automatic count. An explicit count is
  // kept even above the number of CPUs, as with 12, or 3 on one CPU.
  const struct {
    std::vector<std::string> extra;
    json ready;
    bool one_cpu = false;
  } cases[] = {
      {{}, ready(kProcessModel, automatic)},
      {{"--threads", "0"}, ready(kProcessModel, automatic)},
      {{"--threads", "many"}, ready(kProcessModel, automatic)},
      {{"--threads", "-2"}, ready(kProcessModel, automatic)},
      {{"--threads", "12"}, ready(kProcessModel, 12)},
      {{"--threads", "1", "--no-gpu", "--language", "de"}, ready(kProcessModel, 1, false)},
      {{}, ready(kProcessModel, 1), true},
      {{"--threads", "0"}, ready(kProcessModel, 1), true},
      {{"--threads", "3"}, ready(kProcessModel, 3), true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--model", kProcessModel};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::optional<OnOneCpu> one_cpu;
    // The mask has to be narrowed before the child starts, since the child takes it over at that
    // moment.
    if (c.one_cpu) one_cpu.emplace();
    const auto run = qvtest::run_process(kProcessBin, args, "{\"id\":1,\"op\":\"status\"}\n");
    // Lifted right after the run, so the next case starts with all CPUs again.
    one_cpu.reset();
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    EXPECT_EQ(json::parse(run.lines[0]), c.ready) << "on one CPU: " << c.one_cpu;
    const json status = json::parse(run.lines[1]);
    EXPECT_EQ(status["gpu"], c.ready["gpu"]);
    EXPECT_EQ(status["threads"], c.ready["threads"]);
    EXPECT_EQ(status["model"], kProcessModel);
  }
}

// The token count whisper.cpp itself gives for `text` with `model`.
int library_tokens(const std::string& model, const std::string& text) {
  // Counting tokens needs the vocabulary only, so no decoding state is allocated.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_default_params());
  EXPECT_NE(ctx, nullptr);
  // With no room for tokens, whisper_tokenize returns the number it needed as a negative value;
  // negating it gives the count.
  const int n = -whisper_tokenize(ctx, text.c_str(), nullptr, 0);
  whisper_free(ctx);
  return n;
}

TEST(QvWhisperProcess, ServesOperationsTokenCountsAndModelSwitches) {
  // Silences the library inside the test process, where library_tokens loads the model; the helper
  // has its own log.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const int hello = library_tokens(kProcessModel, "hello world, again!");
  // Makes sure that the count expected in the exchanges below is not a trivial one.
  ASSERT_GT(hello, 2);

  TempDir dir;
  const std::string model_bytes = qvtest::read_file(kProcessModel);
  const std::string cut = dir.write("cut.bin", model_bytes.substr(0, model_bytes.size() / 3));
  // A text context of 2^30 (the sixth hyper-parameter): whisper.cpp would ask for 128 GiB
  // and abort.
  std::string huge_context = model_bytes;
  // Offset 4 + 5 * 4 = 24. The bytes 00 00 00 40 are 0x40000000, 2^30, in little-endian order. The
  // explicit length of 4 is needed because the literal starts with a zero byte, where the string
  // would otherwise end.
  huge_context.replace(4 + 5 * 4, 4, std::string("\0\0\0\x40", 4));
  const std::string damaged = dir.write("damaged.bin", huge_context);

  Process p(kProcessBin, {"--model", kProcessModel, "--threads", "1"});
  EXPECT_EQ(p.read_json(), ready(kProcessModel, 1));
  // One helper answers the whole list, so the order matters. Request 5 switches to the other model
  // although it then fails for lack of audio, and the status after it shows the smaller prompt
  // limit. The three failed loads leave that model in place, as "still" confirms, and request 8
  // switches back and counts with the new model in one step. Request 4 carries both text and
  // audio: the text wins, even when empty.
  const std::vector<std::pair<std::string, json>> exchanges = {
      {"{\"id\":1,\"op\":\"ping\"}",
       {{"helper", "qv-whisper"}, {"id", 1}, {"ok", true}, {"version", "0.1.0"}, {"whisper", kProcessBuild}}},
      {"{\"id\":2,\"op\":\"status\"}",
       {{"gpu", true}, {"id", 2}, {"maxPromptTokens", 32}, {"model", kProcessModel}, {"status", "installed"}, {"threads", 1}}},
      {"{\"id\":3,\"tokenize\":\"hello world, again!\"}", {{"id", 3}, {"maxPromptTokens", 32}, {"tokens", hello}}},
      {"{\"id\":4,\"tokenize\":\"\",\"pcm16\":\"AAAA\"}", {{"id", 4}, {"maxPromptTokens", 32}, {"tokens", 0}}},
      {"{\"id\":5,\"model\":\"" + kOther + "\"}", error(5, "bad-request", "request needs audioPath or pcm16")},
      {"{\"id\":6,\"op\":\"status\"}",
       {{"gpu", true}, {"id", 6}, {"maxPromptTokens", 24}, {"model", kOther}, {"status", "installed"}, {"threads", 1}}},
      {"{\"id\":7,\"model\":\"/nonexistent.bin\",\"pcm16\":\"AAAA\"}",
       error(7, "model-load-failed", "failed to load model /nonexistent.bin")},
      {json({{"id", "cut"}, {"model", cut}, {"tokenize", "a"}}).dump(),
       error("cut", "model-load-failed", "failed to load model " + cut)},
      {json({{"id", "damaged"}, {"model", damaged}}).dump(),
       error("damaged", "model-load-failed", "failed to load model " + damaged)},
      {"{\"id\":\"still\",\"op\":\"status\"}",
       {{"gpu", true}, {"id", "still"}, {"maxPromptTokens", 24}, {"model", kOther}, {"status", "installed"}, {"threads", 1}}},
      {"{\"id\":8,\"model\":\"" + kProcessModel + "\",\"tokenize\":\"a\"}", {{"id", 8}, {"maxPromptTokens", 32}, {"tokens", 1}}},
      // Hostile input: the helper answers and goes on.
      {"{\"id\":9,\"tokenize\":\"" + std::string(40000, 'a') + "\"}",
       error(9, "bad-request", "tokenize text longer than 8192 bytes")},
      {"{\"id\":10,\"pcm16\":\"AAAAAAAA\",\"sampleRate\":1e300}", error(10, "bad-request", "sampleRate is out of range")},
      {"{\"id\":11,\"pcm16\":\"" + std::string(40000, 'A') + "\",\"sampleRate\":1}",
       error(11, "bad-request", "audio longer than 4 hours (230400000 samples at 16 kHz)")},
      {"{\"id\":12,\"op\":\"nope\"}", error(12, "unknown-op", "nope")},
      {"[]", error(nullptr, "bad-request", "request needs audioPath or pcm16")},
  };
  // Request 11 is small but long: 40000 base64 characters are 30000 bytes or 15000 samples, which
  // at 1 Hz last 15000 seconds. At 16 kHz that makes 240000000 samples, above the limit of 4 *
  // 3600 * 16000 = 230400000.
  for (const auto& [request, reply] : exchanges) {
    ASSERT_TRUE(p.write_line(request));
    // Some requests are about 40000 bytes long, so a failure shows the first 200 only.
    EXPECT_EQ(p.read_json(), reply) << request.substr(0, 200);
  }
  // Both requests go out in one write, so the ping is probably waiting when the shutdown is
  // handled. It must stay unanswered, which the last read checks.
  ASSERT_TRUE(p.write_line("{\"id\":13,\"op\":\"shutdown\"}\n{\"id\":14,\"op\":\"ping\"}"));
  EXPECT_EQ(p.read_json(), json({{"id", 13}, {"ok", true}}));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.read_line(qvtest::Millis(100)), std::nullopt);
}

TEST(QvWhisperProcess, EndOfInputEndsQuietlyWithStatus0) {
  // Blank lines are skipped without an error reply.
  const auto run = qvtest::run_process(kProcessBin, {"--model", kProcessModel, "--threads", "1"}, " \t\n\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines.size(), 1u);  // the ready line only
}

TEST(QvWhisperProcess, TranscribesFilesAndPayloads) {
  TempDir dir;
  // 32000 samples at 16 kHz, which is where the 2.0 seconds expected in the reply come from.
  const auto samples = wavfile::noise(16000 * 2);
  const std::string wav = dir.write("speech.wav", wavfile::pcm16(samples, 16000, 1));
  const std::string fifo = dir.file("audio.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  Process p(kProcessBin, {"--model", kProcessModel, "--threads", "1"});
  ASSERT_TRUE(p.read_json());

  ASSERT_TRUE(p.write_line(json({{"id", "file"}, {"audioPath", wav}}).dump()));
  const auto file_reply = p.read_json();
  ASSERT_TRUE(file_reply);
  EXPECT_EQ((*file_reply)["id"], "file");
  EXPECT_EQ((*file_reply)["seconds"], 2.0);
  EXPECT_TRUE((*file_reply)["ms"].is_number_integer());
  ASSERT_TRUE((*file_reply)["segments"].is_array());
  std::string joined;
  for (const auto& segment : (*file_reply)["segments"]) {
    ASSERT_EQ(segment.size(), 3u);
    // A start of zero must also be written as 0.0, or the parser would make it an integer.
    EXPECT_TRUE(segment["t0"].is_number_float());
    EXPECT_LE(segment["t0"].get<double>(), segment["t1"].get<double>());
    if (!joined.empty()) joined += ' ';
    joined += segment["text"].get<std::string>();
  }
  // The reply's full text is its segments' texts joined by single spaces.
  EXPECT_EQ((*file_reply)["text"], joined);

  // The same samples as a payload give the same transcription.
  std::string bytes;
  for (const auto s : samples) {
    // Low byte first. The cast to an unsigned type comes before the shift so that negative samples
    // keep their bit pattern: -2 is 0xFFFE and gives FE FF.
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    // Each byte passes through uint8_t because a plain char may be signed, and a negative one
    // would set all the higher bits of the group.
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    // Three bytes make four characters of 6 bits, highest first: 01 02 03 gives the indices 0, 16,
    // 8, 3 and so "AQID".
    for (int k = 18; k >= 0; k -= 6) b64 += alphabet[(v >> k) & 63];
  }
  // The 64000 bytes here fill 21333 groups and leave one byte, which becomes two characters and
  // "==". Two bytes left over would give three characters and one "=".
  const std::size_t rest = bytes.size() % 3;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[bytes.size() - rest]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[bytes.size() - 1]) << 8;
    b64 += alphabet[(v >> 18) & 63];
    b64 += alphabet[(v >> 12) & 63];
    b64 += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  // A bare payload has no header, so the request states the rate and channels that the WAV file
  // carries itself.
  ASSERT_TRUE(p.write_line(json({{"id", "pcm"}, {"pcm16", b64}, {"sampleRate", 16000}, {"channels", 1}}).dump()));
  const auto pcm_reply = p.read_json();
  ASSERT_TRUE(pcm_reply);
  // The helper decodes the same samples a second time in the same process, so this also fails if
  // the first request influences the next.
  EXPECT_EQ((*pcm_reply)["segments"], (*file_reply)["segments"]);
  EXPECT_EQ((*pcm_reply)["text"], (*file_reply)["text"]);

  // Paths that are not regular files are refused at once; "-" is not standard input.
  for (const std::string& path : {fifo, dir.path(), std::string("-"), std::string("/dev/zero")}) {
    ASSERT_TRUE(p.write_line(json({{"id", 1}, {"audioPath", path}}).dump()));
    EXPECT_EQ(p.read_json(), error(1, "audio-unreadable", "cannot read audio " + path));
  }
  // The helper must still answer after four refusals in a row.
  ASSERT_TRUE(p.write_line("{\"id\":2,\"op\":\"ping\"}"));
  EXPECT_EQ((*p.read_json())["id"], 2);
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
