#include "protocol/standard-output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace protocol {

namespace {

int g_line_fd = STDOUT_FILENO;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

void claim_standard_output() {
  ::signal(SIGPIPE, SIG_IGN);
  // Above the three standard descriptors, so that nothing closing or replacing those
  // touches it, and closed on exec, so that no child process inherits the channel.
  g_line_fd = is_open(STDOUT_FILENO) ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (is_open(STDERR_FILENO)) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  } else {
    // Descriptor 1 must stay taken: a file opened later would otherwise get it and
    // receive whatever a library prints.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd == STDOUT_FILENO) {
      ::fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
}

int line_output_fd() { return g_line_fd; }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace protocol
