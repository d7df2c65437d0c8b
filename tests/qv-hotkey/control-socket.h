// The test end of qv-hotkey's control stream: a listening Unix socket that the helper
// connects to at start, and one command / one answer line at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qvtest {

class ControlSocket {
 public:
  explicit ControlSocket(const std::string& path) : path_(path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listen_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 1) != 0) {
      throw std::runtime_error("control socket bind");
    }
  }
  ~ControlSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
    ::unlink(path_.c_str());
  }

  // Waits for the helper to connect; false after `timeoutMs`.
  bool accept(int timeoutMs = 30000) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // Sends one command and returns its answer (null when the helper went away).
  nlohmann::json operator()(const nlohmann::json& command, int timeoutMs = 30000) {
    const std::string line = command.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    std::size_t nl;
    while ((nl = buffer_.find('\n')) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string answer = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return nlohmann::json::parse(answer);
  }

 private:
  std::string path_;
  int listen_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace qvtest
