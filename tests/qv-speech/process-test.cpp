// qv-speech end to end: the program spawned, requests written to its standard input. The
// helper on a script is qv-speech-test-double; the shipped program is run where it
// matters that it is the shipped one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "tests/qv-speech/speech-test-support.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_speech::json;

// GoogleTest builds a new fixture for each test, so the directory and the script written into it
// are never shared between tests. Each call to scripted() writes the same file name, so a test
// that needs two scripts at once must name the second one itself.
class SpeechProcess : public ::testing::Test {
 protected:
  // The arguments of qv-speech-test-double for `script`.
  std::vector<std::string> scripted(const json& script) { return {dir_.write("script.json", script.dump())}; }
  qvtest::TempDir dir_;
};

TEST_F(SpeechProcess, ServesRequestsInOrderAndExitsAtEndOfInput) {
  json script = speechtest::installedScript();
  script["results"] = {{{"text", "hi"}, {"start", 0.0}, {"end", 0.5}, {"final", true}}};
  // The blank lines draw no reply, so the two lines after the ready line already answer [1,2] and
  // 42: both are valid JSON, but neither is an object. The last request has no newline behind it.
  const std::string input = std::string("\n   \t\n[1,2]\n42\n") + R"({"id":1,"op":"ping"})" + "\n" +
                            R"({"op":"PING"})" + "\n" + R"({"id":"a/b","pcm16":"AAAA"})" + "\n" +
                            R"({"id":{"z":1,"a":2},"op":"install"})" + "\n" + R"({"id":5,"op":"stream"})" + "\n" +
                            R"({"op":"chunk","stream":5,"pcm16":"AAAA"})" + "\n" + R"({"op":"end","stream":"5"})";
  const auto run = qvtest::run_process(QV_SPEECH_TEST_DOUBLE_BIN, scripted(script), input);
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  // Nine lines have fixed places: ready, two bad-json, ping, unknown-op, the partial, the
  // transcript, install and the opening of stream 5. What the chunk and the end of that stream add
  // comes later, hence a lower bound.
  ASSERT_GE(run.lines.size(), 9u);
  const json ready = json::parse(run.lines[0]);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["helper"], "qv-speech");
  EXPECT_EQ(ready["version"], "0.2.0");
  EXPECT_EQ(ready["stream"], true);
  EXPECT_TRUE(ready["macos"].is_string());
  EXPECT_EQ(run.lines[1], R"({"error":"bad-json"})");
  EXPECT_EQ(run.lines[2], R"({"error":"bad-json"})");
  const json ping = json::parse(run.lines[3]);
  // The field count pins the whole shape of the ping reply, so a field added to it fails here.
  EXPECT_EQ(ping.size(), 6u);
  EXPECT_EQ(ping["ok"], true);
  // Operation names are matched by case, and a request without an id is answered with a null one.
  EXPECT_EQ(run.lines[4], R"({"error":"unknown-op","id":null,"op":"PING"})");
  EXPECT_EQ(run.lines[5], R"({"id":"a/b","partial":"hi"})");
  EXPECT_EQ(json::parse(run.lines[6])["text"], "hi");
  // The slash of the id must come back bare. The parsed value would be the same either way, so the
  // raw line is searched.
  EXPECT_EQ(run.lines[6].find("a\\/b"), std::string::npos);
  EXPECT_EQ(json::parse(run.lines[7])["id"], (json{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(json::parse(run.lines[8])["stream"], "open");
  EXPECT_TRUE(run.stderr_text.empty()) << run.stderr_text;
}

TEST_F(SpeechProcess, ShutdownEndsAtOnceWithOpenStreams) {
  // The process is driven line by line because its input must stay open: were the input closed,
  // the exit could be due to end of input and not to the shutdown request.
  qvtest::Process speech(QV_SPEECH_TEST_DOUBLE_BIN, scripted(speechtest::installedScript()));
  ASSERT_TRUE(speech.read_line());
  speech.write_line(R"({"id":1,"op":"stream"})");
  EXPECT_EQ(json::parse(*speech.read_line())["stream"], "open");
  speech.write_line(R"({"id":2,"op":"shutdown"})");
  EXPECT_EQ(speech.read_line(), R"({"id":2,"ok":true})");
  EXPECT_EQ(speech.wait(), 0);
  // Stream 1 is still open at the shutdown and gets no closing line of its own.
  EXPECT_FALSE(speech.read_line(qvtest::Millis(100)));
}

TEST_F(SpeechProcess, DebugLinesNeverCarryRecognisedText) {
  json script = speechtest::installedScript();
  // The first result sets no "fin" and its debug line shows 0.5, the same as its end. The second
  // sets a tiny one to show the exponent form, 1e-05.
  script["results"] = {{{"text", "secret words"}, {"start", 0.0}, {"end", 0.5}, {"final", true}},
                       {{"text", "more"}, {"start", 10.0}, {"end", 20.0}, {"final", true}, {"fin", 0.00001}}};
  const auto run = qvtest::run_process(QV_SPEECH_TEST_DOUBLE_BIN, scripted(script), R"({"id":1,"pcm16":"AAAA"})",
                                       {{"QV_SPEECH_DEBUG", ""}});
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.stderr_text.find("qv-speech: transcriber final=true range=0.0..0.5 fin=0.5"), std::string::npos)
      << run.stderr_text;
  // The count stands in for the text: "more" has 4 characters. The newline in the pattern proves
  // that nothing follows the count.
  EXPECT_NE(run.stderr_text.find("qv-speech: transcriber final=true range=10.0..20.0 fin=1e-05 chars=4\n"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("secret"), std::string::npos);
  // The reply does carry both texts, so their absence from the debug lines is not due to a result
  // that never arrived.
  EXPECT_EQ(json::parse(run.lines.back())["text"], "secret words more");
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix, and the colon stops a longer field name from
    // matching. stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // A process that is gone ends here too: its status file does not open and the loop never runs.
  return -1;
}

// `bytes` written at the start of a file of `size` bytes whose rest is a hole.
std::string sparseFile(const std::string& path, const std::string& bytes, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The ASSERT_ macros return without a value, which a function returning a string cannot do, so
  // the checks here are EXPECT_ and execution goes on after a failure.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // ftruncate only sets the length. The added range reads as zeros without being written, which
  // keeps gigabyte files quick to make.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

TEST_F(SpeechProcess, AudioFilesAreCheckedFirstAndReadInPieces) {
  json script = speechtest::installedScript();
  // The result is due after 2000 s of audio. The WAV file lasts 67108864 / 32000 = 2097 s, so
  // "late" shows that nearly all of it was fed.
  script["results"] = {{{"text", "late"}, {"final", true}, {"at", 2000.0}}};
  qvtest::Process speech(QV_SPEECH_TEST_DOUBLE_BIN, scripted(script));
  ASSERT_TRUE(speech.read_line());
  // Taken after the ready line, so that start-up memory is not counted. The later VmHWM is the
  // peak, which catches even a short-lived buffer; the permitted growth of 32 MiB is half of the
  // samples.
  const long startKb = statusKb(speech.pid(), "VmRSS");
  ASSERT_GT(startKb, 0);
  // Two gigabytes that are not audio, and a WAV file with 64 MiB of samples (2097 s).
  const std::string notAudio = sparseFile(dir_.file("big.bin"), "not audio", off_t{2} << 30);
  const off_t dataBytes = off_t{64} << 20;
  // The header is made without samples but announces dataBytes of them. It is 44 bytes long, and
  // the hole behind it then supplies the announced amount as silence.
  const std::string header = speechtest::wavFile(1, 1, 16000, 16, "", 0, dataBytes);
  const std::string wav = sparseFile(dir_.file("long.wav"), header, static_cast<off_t>(header.size()) + dataBytes);
  speech.write_json({{"id", 1}, {"audioPath", notAudio}});
  speech.write_json({{"id", 2}, {"audioPath", wav}, {"stream", false}});
  EXPECT_EQ(speech.read_json(), (json{{"id", 1}, {"error", "transcription-failed"},
                                      {"detail", "The file \"" + notAudio + "\" couldn't be opened because it isn't in a supported audio format (WAV)."}}));
  const auto reply = speech.read_json();
  ASSERT_TRUE(reply) << speech.stderr_text();
  EXPECT_EQ((*reply)["text"], "late");
  // Neither file was ever held whole.
  EXPECT_LT(statusKb(speech.pid(), "VmHWM") - startKb, 32 * 1024);
  EXPECT_EQ(speech.finish(), 0);
}

TEST_F(SpeechProcess, AnUnreadableScriptStopsTheHelper) {
  const auto run = qvtest::run_process(QV_SPEECH_TEST_DOUBLE_BIN, {dir_.file("none.json")}, "");
  EXPECT_EQ(run.status, 1);
  // Not even the ready line is written, so a host cannot take the helper for a running one.
  EXPECT_TRUE(run.lines.empty());
}

TEST_F(SpeechProcess, TheShippedHelperTakesNoScript) {
  // A speech script named in the environment changes nothing: German stays unsupported,
  // and a script that cannot be read does not stop the helper.
  const json script = {{"assets", {{"de_DE", {{"dictation", "installed"}, {"transcriber", "installed"}}}}}};
  for (const std::string& path : {dir_.write("german.json", script.dump()), dir_.file("none.json")}) {
    const auto run = qvtest::run_process(QV_SPEECH_BIN, {}, R"({"id":1,"op":"status","locale":"de_DE"})",
                                         {{"QV_SPEECH_SCRIPT", path}});
    // The test double exits with 1 when given an unreadable script, so status 0 for none.json
    // shows that the variable was not followed.
    ASSERT_EQ(run.status, 0) << path;
    ASSERT_EQ(run.lines.size(), 2u) << path;
    const json status = json::parse(run.lines[1]);
    EXPECT_EQ(status["dictation"], "unsupported") << path;
    EXPECT_EQ(status["transcriber"], "unsupported") << path;
  }
}

TEST_F(SpeechProcess, EndOfInputEndsWithSessionsStillOpen) {
  const std::string input = std::string(R"({"id":1,"op":"stream"})") + "\n" +
                            R"({"op":"chunk","stream":1,"pcm16":"AAAA"})" + "\n";
  const auto run = qvtest::run_process(QV_SPEECH_TEST_DOUBLE_BIN, scripted(speechtest::installedScript()), input);
  ASSERT_EQ(run.status, 0);
  // Only the ready line and the opening: the script has no results, so the chunk draws no partial,
  // and end of input does not count as an "end" request.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(json::parse(run.lines[1])["stream"], "open");
}

TEST_F(SpeechProcess, InstallWritesProgressUntilItsLastLine) {
  const json script = {{"assets", {{"en_US", {{"transcriber", "supported"}, {"dictation", "supported"}}}}},
                       {"install", {{"progress", {0.5, 1.0}}, {"stepMs", 400}}}};
  const auto run = qvtest::run_process(QV_SPEECH_TEST_DOUBLE_BIN, scripted(script),
                                       R"({"id":"i","op":"install","locale":"en-US"})");
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(run.lines.size(), 3u);
  // Skips the ready line at the front and the closing line at the back. Writing i + 1 < size
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < run.lines.size(); ++i) {
    const json line = json::parse(run.lines[i]);
    EXPECT_EQ(line["state"], "downloading");
    EXPECT_EQ(line["event"], "asset");
    // The locale comes back as the request spelled it, although the script lists it as en_US.
    EXPECT_EQ(line["locale"], "en-US");
  }
  const json last = json::parse(run.lines.back());
  EXPECT_EQ(last["state"], "installed");
  // Two progress steps of 400 ms each make 800 ms the least possible duration.
  EXPECT_GE(last["ms"].get<int>(), 800);
  EXPECT_FALSE(last.contains("cached"));
}

TEST_F(SpeechProcess, AHostThatStopsReadingDoesNotEndTheHelperBeforeItsTime) {
  const std::string script = dir_.write("script.json", speechtest::installedScript().dump());
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // An ignored SIGPIPE would survive exec and hide a helper that dies of it, so the child restores
  // the default first. If exec fails, _exit leaves without running the exit handlers copied from
  // the test program.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(QV_SPEECH_TEST_DOUBLE_BIN, QV_SPEECH_TEST_DOUBLE_BIN, script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char ready[512];
  // Blocks until the helper has written something, so the pipe is closed on a running helper and
  // not during its start.
  ASSERT_GT(::read(out[0], ready, sizeof ready), 0);
  ::close(out[0]);  // the host stops reading
  // Two pings, so that the helper has to get past one failed write and still serve the next
  // request. Closing the input afterwards is what lets it finish.
  const std::string requests = R"({"id":1,"op":"ping"})" "\n" R"({"id":2,"op":"ping"})" "\n";
  ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGPIPE would show here as a signal and not as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
