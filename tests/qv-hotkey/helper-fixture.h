// A qv-hotkey helper on the test platform and the test clock, with its output lines
// collected in memory: the test thread plays the main thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helper-io/lines.h"
#include "qv-hotkey/dispatcher.h"
#include "tests/qv-hotkey/doubles/test-loop.h"
#include "tests/qv-hotkey/doubles/test-platform.h"
#include "tests/support/temp-dir.h"

namespace qv_hotkey {

using nlohmann::json;

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outFd_ = ::memfd_create("qv-hotkey-out", MFD_CLOEXEC);
    errFd_ = ::memfd_create("qv-hotkey-err", MFD_CLOEXEC);
    ASSERT_GE(outFd_, 0);
    helper_io::configure({"qv-hotkey", "QV_HOTKEY_TEST_DEBUG_UNSET", outFd_, errFd_});
  }
  void TearDown() override {
    helper_.reset();
    test_.reset();
    loop_.reset();
    helper_io::configure({"qv-test", "", 1, 2});
    ::close(outFd_);
    ::close(errFd_);
  }

  // Starts the helper with the microphone `mic` (a WAV path, "none" or "error:<text>").
  void start(const std::string& mic = "none") {
    loop_ = std::make_unique<TestLoop>();
    test_ = std::make_unique<TestPlatform>(*loop_, mic);
    helper_ = std::make_unique<Dispatcher>(test_->platform);
  }

  // The lines written since the last call.
  std::vector<json> lines() {
    helper_->flush();
    std::vector<json> out;
    char buf[65536];
    std::string text;
    for (;;) {
      const ssize_t n = ::pread(outFd_, buf, sizeof buf, static_cast<off_t>(offset_ + text.size()));
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    offset_ += text.size();
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "a line without its newline";
    return out;
  }

  // Serves one request and returns the lines written by then.
  std::vector<json> send(const json& request) {
    helper_->dispatchRequest(request);
    loop_->runPending();
    return lines();
  }
  // The single line a request writes at once.
  json reply(const json& request) {
    const auto out = send(request);
    EXPECT_EQ(out.size(), 1u) << json(out).dump();
    return out.empty() ? json() : out[0];
  }

  std::vector<json> advance(double ms) {
    loop_->advance(ms);
    return lines();
  }

  static std::vector<json> events(const std::vector<json>& lines, const std::string& name) {
    std::vector<json> out;
    for (const auto& line : lines) {
      if (line.value("event", "") == name) out.push_back(line);
    }
    return out;
  }

  // Writes a 16-bit mono WAV of `samples` at `rate`.
  std::string writeWav(const std::vector<std::int16_t>& samples, int rate, int channels = 1) {
    std::string bytes = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i)); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) bytes += static_cast<char>(v >> (8 * i)); };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    u32(36 + data);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    bytes += "data";
    u32(data);
    for (std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
    return dir_.write("mic.wav", bytes);
  }

  qvtest::TempDir dir_;
  std::unique_ptr<TestLoop> loop_;
  std::unique_ptr<TestPlatform> test_;
  std::unique_ptr<Dispatcher> helper_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::size_t offset_ = 0;
};

}  // namespace qv_hotkey
