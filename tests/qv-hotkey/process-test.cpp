// The qv-hotkey program through its pipes: qv-hotkey-test-double on the doubles and the
// test clock, and the shipped program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/qv-hotkey/control-socket.h"
#include "tests/support/process-harness.h"
#include "tests/support/temp-dir.h"

namespace {

using nlohmann::json;

class HotkeyProcess : public ::testing::Test {
 protected:
  void launch(std::vector<std::string> args = {}, const std::map<std::string, std::string>& env = {}) {
    control_ = std::make_unique<qvtest::ControlSocket>(dir_.file("control"));
    args.insert(args.begin(), {"--control", dir_.file("control")});
    process_ = std::make_unique<qvtest::Process>(QV_HOTKEY_TEST_DOUBLE_BIN, args, env);
    ASSERT_TRUE(control_->accept());
    ASSERT_EQ(process_->read_line(), R"({"helper":"qv-hotkey","ready":true,"version":"0.4.0"})");
  }
  json ask(const json& request) {
    process_->write_json(request);
    const auto line = process_->read_json();
    return line ? *line : json();
  }

  qvtest::TempDir dir_;
  std::unique_ptr<qvtest::ControlSocket> control_;
  std::unique_ptr<qvtest::Process> process_;
};

TEST_F(HotkeyProcess, LinesIdsAndBadInput) {
  launch();
  process_->write("\n  \t \n[1,2]\n42\n{\"op\":\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(process_->read_line(), R"({"error":"bad-json"})");
  EXPECT_EQ(ask({{"op", "ping"}, {"id", "a/b"}}).value("id", ""), "a/b");
  process_->write_line(R"({"op":"ping"})");
  EXPECT_EQ(process_->read_line(),
            R"({"helper":"qv-hotkey","hold":true,"id":null,"level":true,"ok":true,"stream":true,"tap":true,"version":"0.4.0"})");
  EXPECT_EQ(ask({{"id", 2}, {"op", "disarm"}}), json({{"id", 2}, {"ok", true}}));
  EXPECT_EQ(ask({{"id", 3}, {"op", "shutdown"}}), json({{"id", 3}, {"ok", true}}));
  EXPECT_EQ(process_->wait(), 0);
  EXPECT_TRUE(process_->take_lines().empty());
}

TEST_F(HotkeyProcess, KeysRecordingAndPasteThroughTheControlStream) {
  const std::string wav = QV_SAMPLE_JFK;
  launch({"--mic", wav, "--permissions", "mic=3,accessibility=1,postEvent=1"}, {{"QV_HOTKEY_DEBUG", ""}});
  EXPECT_EQ(ask({{"id", 1}, {"op", "arm"}, {"key", "cmd+shift+space"}})["ok"], true);
  EXPECT_EQ((*control_)({{"cmd", "press"}, {"code", 49}, {"modifiers", 768}})["delivered"], true);
  EXPECT_EQ(process_->read_json(), json({{"event", "keydown"}}));
  (*control_)({{"cmd", "advance"}, {"ms", 500}});
  (*control_)({{"cmd", "release"}, {"code", 49}, {"modifiers", 768}});
  (*control_)({{"cmd", "advance"}, {"ms", 60}});
  int levels = 0;
  json keyup, audio;
  // Level lines come from their own queue: the audio line may pass the last of them.
  while (audio.is_null() || levels < 4) {
    const auto line = process_->read_json();
    ASSERT_TRUE(line);
    const std::string event = line->value("event", "");
    if (event == "level") ++levels;
    if (event == "keyup") keyup = *line;
    if (event == "audio") audio = *line;
  }
  EXPECT_EQ(keyup, json({{"event", "keyup"}, {"heldMs", 560}}));
  EXPECT_EQ(levels, 4);  // 560 ms of 128 ms buffers
  EXPECT_DOUBLE_EQ(audio["seconds"].get<double>(), 0.512);

  const json before = json::parse(R"([[["public.utf8-plain-text","before"]]])");
  (*control_)({{"cmd", "seed"}, {"items", before}});
  process_->write_json({{"id", 2}, {"op", "inject"}, {"text", "héllo"}, {"restoreMs", 50}});
  EXPECT_EQ(ask({{"id", "sync"}, {"op", "ping"}})["id"], "sync");  // the inject has been served
  EXPECT_EQ((*control_)({{"cmd", "keystrokes"}})["log"], json({"cmd+v"}));
  EXPECT_EQ((*control_)({{"cmd", "pasteboard"}})["items"], json::parse(R"([[["public.utf8-plain-text","héllo"]]])"));
  (*control_)({{"cmd", "advance"}, {"ms", 50}});
  EXPECT_EQ(process_->read_json(), json({{"id", 2}, {"ok", true}, {"posted", true}, {"restored", true}, {"dryRun", false}}));
  EXPECT_EQ((*control_)({{"cmd", "pasteboard"}})["items"], before);

  // requestMic with a system that answers later, on its own thread.
  (*control_)({{"cmd", "permissions"}, {"micAnswer", nullptr}});
  process_->write_json({{"id", 3}, {"op", "requestMic"}});
  EXPECT_EQ(ask({{"id", "sync"}, {"op", "ping"}})["id"], "sync");
  (*control_)({{"cmd", "permissions"}, {"micAnswer", 2}});
  EXPECT_EQ((*control_)({{"cmd", "answerMic"}})["answered"], 1);
  EXPECT_EQ(process_->read_json(), json({{"id", 3}, {"mic", "denied"}}));

  // End of input with a key armed: no line, status 0.
  process_->close_stdin();
  EXPECT_EQ(process_->wait(), 0);
  EXPECT_TRUE(process_->take_lines().empty());
  // The debug lines were on, and neither keys nor pasted text reached them.
  const std::string log = process_->stderr_text();
  EXPECT_NE(log.find("qv-hotkey: engine prepared"), std::string::npos);
  for (const char* secret : {"héllo", "space", "shift", "cmd", "before"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// The shipped program carries no doubles: the variables that a test build might use to
// select them change nothing, and no control socket is ever reached.
TEST(HotkeyShipped, ReadsNoTestVariables) {
  qvtest::TempDir dir;
  qvtest::ControlSocket control(dir.file("control"));
  qvtest::Process helper(QV_HOTKEY_BIN, {},
                         {{"QV_HOTKEY_TEST_CONTROL", dir.file("control")},
                          {"QV_HOTKEY_TEST_MIC", "error:faked"},
                          {"QV_HOTKEY_TEST_PERMISSIONS", "mic=1"},
                          {"PULSE_SERVER", dir.file("no-server")}});
  ASSERT_EQ(helper.read_line(), R"({"helper":"qv-hotkey","ready":true,"version":"0.4.0"})");
  helper.write_json({{"id", 1}, {"op", "permissions"}});
  const auto reply = helper.read_json();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->value("mic", ""), "restricted");  // the desktop never reports it
  EXPECT_FALSE(control.accept(0));
  helper.write_json({{"id", 2}, {"op", "shutdown"}});
  EXPECT_EQ(helper.read_json(), json({{"id", 2}, {"ok", true}}));
  EXPECT_EQ(helper.wait(), 0);
}

// A host that stops reading the output: the replies that can no longer be written are
// lost, and the helper still ends by the end of its input, with status 0.
TEST(HotkeyHostGone, OutputClosedByTheHost) {
  ::signal(SIGPIPE, SIG_IGN);  // for this test's own writes
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("PULSE_SERVER=", 0) == 0 ||
        entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("QV_HOTKEY_", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=/nonexistent");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = QV_HOTKEY_BIN;
  char* argv[] = {program, nullptr};

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::signal(SIGPIPE, SIG_DFL);  // as a host starts it; an ignored signal would be inherited
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string ready;
  char c;
  while (ready.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) ready += c;
  EXPECT_EQ(ready, "{\"helper\":\"qv-hotkey\",\"ready\":true,\"version\":\"0.4.0\"}\n");
  ::close(out[0]);
  const std::string requests = "{\"op\":\"ping\"}\n{\"op\":\"disarm\"}\n[1]\n{\"op\":\"ping\"}\n";
  EXPECT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
