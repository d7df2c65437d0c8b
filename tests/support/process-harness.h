// Runs a helper program as a child process and talks to it through its pipes.
//
// All pipe traffic goes through one poll loop that reads standard output and standard
// error while it writes standard input, so neither side can block the other however
// much the child writes. Every wait has a deadline; a child still running when the
// Process is destroyed is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

using Millis = std::chrono::milliseconds;

// Generous deadline for one exchange: a safety net against hangs, not a timing check.
constexpr Millis kDefaultTimeout{60000};

class Process {
 public:
  // Starts `program` with `args` (argv[0] is the program path). The child gets this
  // process's environment with `env` added on top (an entry replaces a variable of the
  // same name). Throws std::runtime_error when the program cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes raw bytes to the child's standard input, reading its output meanwhile.
  // False when the child's input is closed (by us or by the child) or the deadline
  // passes before everything was written.
  bool write(const std::string& bytes, Millis timeout = kDefaultTimeout);
  // Writes `line` followed by "\n".
  bool write_line(const std::string& line, Millis timeout = kDefaultTimeout);
  // Serialises `value` compactly and writes it as one line.
  bool write_json(const nlohmann::json& value, Millis timeout = kDefaultTimeout);
  // Closes the child's standard input (end of input for the child).
  void close_stdin();
  // Closes our end of the child's standard output: a host that stops reading.
  void close_stdout();

  // The next complete standard-output line, without its "\n". nullopt at end of output
  // (a final unterminated piece stays in unread_stdout()) or when the deadline passes.
  std::optional<std::string> read_line(Millis timeout = kDefaultTimeout);
  // The next line parsed as JSON; nullopt when there is no line or it does not parse.
  std::optional<nlohmann::json> read_json(Millis timeout = kDefaultTimeout);

  // Waits until the child has exited, collecting all of its output. Returns the exit
  // status, 128 + signal number when a signal ended it, or nullopt when the deadline
  // passed (the child is then killed and reaped).
  std::optional<int> wait(Millis timeout = kDefaultTimeout);
  // Closes standard input, then waits.
  std::optional<int> finish(Millis timeout = kDefaultTimeout);

  // A host that stops reading: while paused, standard output is not read, so the
  // child's writes fill the pipe and then wait. Reading it again (read_line and the
  // like) resumes it.
  void pause_stdout() { stdout_paused_ = true; }
  // Waits (reading standard error, writing pending input) until standard error holds
  // `text`; false when it does not by the deadline or the child closed it.
  bool wait_for_stderr(const std::string& text, Millis timeout = kDefaultTimeout);

  // Standard-output bytes received but not yet returned by read_line.
  const std::string& unread_stdout() const { return out_buf_; }
  // Complete lines not yet returned by read_line (removes them).
  std::vector<std::string> take_lines();
  // Everything the child wrote to standard error so far.
  const std::string& stderr_text() const { return err_buf_; }

 private:
  // One round of poll: writes pending input, reads available output. Returns false
  // when the deadline passed without anything to do.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool reap(bool block);
  void kill_and_reap();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_in_;
  std::size_t pending_pos_ = 0;
  std::string out_buf_;
  std::string err_buf_;
  bool exited_ = false;
  int status_ = 0;
  bool stdout_paused_ = false;
};

// Result of a whole run: standard input given at once, then closed.
struct RunResult {
  std::optional<int> status;       // as Process::wait
  std::vector<std::string> lines;  // complete standard-output lines
  std::string trailing;            // standard output after the last "\n"
  std::string stderr_text;
};

// Starts `program`, writes `input`, closes standard input and waits for the end.
RunResult run_process(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = {}, const std::map<std::string, std::string>& env = {},
                      Millis timeout = kDefaultTimeout);

}  // namespace qvtest
