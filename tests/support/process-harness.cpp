/*
 * Runs a child process with pipes on its standard streams and drives it from the calling thread.
 * The pipes are read and written in pump(), which does one round of poll; the public calls repeat
 * it until their condition holds or their deadline passes. Whatever arrives collects in out_buf_
 * and err_buf_, so waiting for one stream also empties the other. A descriptor of -1 marks a
 * closed pipe, and exited_ tells whether the child has been reaped.
 */
#include "tests/support/process-harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless and lets "fd >= 0" serve as the test for an open
// pipe.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a child that has closed its input must give EPIPE, not kill the tests.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// poll() waits forever on a negative timeout, so a deadline that has passed gives 0. The upper
// bound of 1000000 ms keeps the value within int; callers check the clock themselves and poll
// again.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(left);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  ignore_sigpipe_once();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the children. A child that held the write end of
  // its own input would never see it end; the copies made by dup2 below do stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The reason is saved first because close() may change errno.
    const std::string reason = std::strerror(errno);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    throw std::runtime_error("pipe: " + reason);
  }

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after the list is complete, as growing the vector would move the
  // strings. envp below is built the same way.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // An inherited variable that env replaces is left out, so the child sees one value for it.
    if (env.count(name) == 0) env_store.push_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. The child gets the default SIGPIPE back, so that
  // it behaves as it would outside the tests.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns the error number itself, which is why rc and not errno is reported below.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The parent must drop its copies of the child's ends: while it held the write ends, reading the
  // output would never reach its end.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(in_fd_);
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
}

Process::~Process() {
  close_fd(in_fd_);
  // A child that is still running is killed, not waited for, and reaped so that no zombie remains.
  if (!exited_ && pid_ > 0) kill_and_reap();
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Returns true if poll reported a pipe, false on a timeout, a poll error or when no pipe is left
// to watch.
bool Process::pump(Clock::time_point deadline) {
  pollfd fds[3];
  int n = 0;
  // Input is polled only while bytes are waiting: an empty pipe is nearly always writable, and
  // poll would return at once each time.
  const bool want_write = in_fd_ >= 0 && pending_pos_ < pending_in_.size();
  if (want_write) fds[n++] = {in_fd_, POLLOUT, 0};
  // While stdout is paused, the child can fill the pipe and block; read_line() and wait() lift the
  // pause.
  if (out_fd_ >= 0 && !stdout_paused_) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;

  int rc;
  do {
    rc = ::poll(fds, static_cast<nfds_t>(n), remaining_ms(deadline));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;

  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    if (fd == in_fd_) {
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        close_fd(in_fd_);
        continue;
      }
      const ssize_t w = ::write(in_fd_, pending_in_.data() + pending_pos_, pending_in_.size() - pending_pos_);
      if (w > 0) {
        // A nonblocking write may take only part of the bytes; the position remembers where to go
        // on.
        pending_pos_ += static_cast<std::size_t>(w);
        if (pending_pos_ == pending_in_.size()) {
          pending_in_.clear();
          pending_pos_ = 0;
        }
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(in_fd_);  // EPIPE: the child closed its input
      }
      continue;
    }
    std::string& sink = fd == out_fd_ ? out_buf_ : err_buf_;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (fd == out_fd_)
        close_fd(out_fd_);
      else
        close_fd(err_fd_);
    }
  }
  return true;
}

// True means that the bytes went into the pipe, not that the child has read them. After a timeout
// the rest stays queued, and any later pump() sends it. Output is drained along the way, so a
// child that answers while it reads cannot deadlock with us.
bool Process::write(const std::string& bytes, Millis timeout) {
  if (in_fd_ < 0) return false;
  pending_in_.append(bytes);
  const auto deadline = Clock::now() + timeout;
  while (in_fd_ >= 0 && pending_pos_ < pending_in_.size()) {
    if (!pump(deadline) && Clock::now() >= deadline) return false;
  }
  return in_fd_ >= 0;
}

bool Process::write_line(const std::string& line, Millis timeout) { return write(line + "\n", timeout); }

bool Process::write_json(const nlohmann::json& value, Millis timeout) {
  return write_line(value.dump(), timeout);
}

void Process::close_stdin() {
  // Bytes not yet sent are discarded, not flushed.
  pending_in_.clear();
  pending_pos_ = 0;
  close_fd(in_fd_);
}

void Process::close_stdout() { close_fd(out_fd_); }

bool Process::wait_for_stderr(const std::string& text, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches everything received so far and removes nothing, so text from before the call matches
  // at once.
  while (err_buf_.find(text) == std::string::npos) {
    if (err_fd_ < 0) return false;
    if (!pump(deadline) && Clock::now() >= deadline) return false;
  }
  return true;
}

std::optional<std::string> Process::read_line(Millis timeout) {
  stdout_paused_ = false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is checked before the pipe, so lines received earlier are still returned after
    // stdout has closed. A last line without a newline stays in the buffer and gives nullopt.
    const auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    if (!pump(deadline) && Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<nlohmann::json> Process::read_json(Millis timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto value = nlohmann::json::parse(*line, nullptr, false);
  // The line is used up even if it is not JSON; the caller sees the same nullopt as on a timeout.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Takes only what is already buffered, without polling: "a\nb\nc" gives a and b and leaves c
// behind.
std::vector<std::string> Process::take_lines() {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = out_buf_.find('\n'); nl != std::string::npos; nl = out_buf_.find('\n', start)) {
    lines.push_back(out_buf_.substr(start, nl - start));
    start = nl + 1;
  }
  out_buf_.erase(0, start);
  return lines;
}

bool Process::reap(bool block) {
  // waitpid reports an exit only once, so the first result is kept.
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    status_ = decode_status(status);
    return true;
  }
  return false;
}

void Process::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::optional<int> Process::wait(Millis timeout) {
  stdout_paused_ = false;
  const auto deadline = Clock::now() + timeout;
  // Drain both output pipes: the child cannot block on a full pipe while we wait.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!pump(deadline) && Clock::now() >= deadline) break;
  }
  // Tried at least once even after the deadline, so a child that has ended still gives its status
  // when some other process holds its pipes open.
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      kill_and_reap();
      return std::nullopt;
    }
    // Output is closed but the process has not ended yet: keep draining anything new.
    std::this_thread::sleep_for(Millis(2));
  }
  return status_;
}

std::optional<int> Process::finish(Millis timeout) {
  close_stdin();
  return wait(timeout);
}

RunResult run_process(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const std::map<std::string, std::string>& env,
                      Millis timeout) {
  Process p(program, args, env);
  // The result is ignored on purpose of the flow: a child may exit without reading its input, and
  // its status and output still count. Writing and finishing each get the full timeout.
  if (!input.empty()) p.write(input, timeout);
  RunResult result;
  result.status = p.finish(timeout);
  // The complete lines have to be taken first, so that only the unterminated rest is left for
  // trailing.
  result.lines = p.take_lines();
  result.trailing = p.unread_stdout();
  result.stderr_text = p.stderr_text();
  return result;
}

}  // namespace qvtest
