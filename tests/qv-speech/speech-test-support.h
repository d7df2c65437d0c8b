// Shared pieces of qv-speech's tests: a sink that records lines, a helper over the
// scripted backend with a manual clock, and pcm16 payloads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base64.h"
#include "qv-speech/dispatcher.h"
#include "tests/qv-speech/doubles/manual-clock.h"
#include "tests/qv-speech/doubles/scripted-backend.h"

// A list of expected lines (a macro argument may hold commas this way).
#define LINES(...) (std::vector<json>{__VA_ARGS__})

namespace speechtest {

using qv_speech::json;

class RecordingSink final : public qv_speech::LineSink {
 public:
  void line(const json& object) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (object.contains("partial")) {
      // A host that does not read: the write waits.
      ++blocked_;
      changed_.notify_all();
      changed_.wait(hold, [&] { return gateOpen_; });
      --blocked_;
    }
    lines_.push_back(object);
    changed_.notify_all();
  }
  // While the gate is closed, every partial line waits in line() until it opens, as a
  // write does while the host does not read; other lines pass.
  void closeGate() {
    std::lock_guard<std::mutex> hold(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard<std::mutex> hold(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  // Waits (a safety deadline) until a partial line waits at the closed gate.
  bool waitForBlockedWriter(std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] { return blocked_ > 0; });
  }
  std::vector<json> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Waits (a safety deadline) until a line for which `match` holds is there.
  template <typename Match>
  bool waitUntil(Match match, std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }
  // Waits (a safety deadline, not a timing check) until `count` lines are there.
  bool waitFor(std::size_t count, std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] { return lines_.size() >= count; });
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  bool gateOpen_ = true;
  int blocked_ = 0;
};

// A helper over the scripted backend, a manual clock and a recording sink.
struct ScriptedHelper {
  explicit ScriptedHelper(const json& script, qv_speech::HelperSettings settings = {})
      : backend(qv_speech::makeScriptedBackend(script, clock)),
        helper(backend, clock, sink, [] { return std::string("6.1.0"); }, settings) {}

  std::vector<json> serve(const json& request) {
    const std::size_t before = sink.size();
    helper.dispatch(request);
    std::vector<json> all = sink.lines();
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  // Serves `request` while another thread moves the clock on by `ms` as soon as the
  // helper sleeps until exactly then (a wait that only the passing of time ends).
  std::vector<json> serveAdvancing(const json& request, double ms) {
    const double until = clock.elapsedMs() + ms;
    std::thread mover([&] {
      if (clock.waitForSleepers({until})) clock.advance(ms);
    });
    std::vector<json> lines = serve(request);
    mover.join();
    return lines;
  }

  qv_speech::ManualClock clock;
  RecordingSink sink;
  std::shared_ptr<qv_speech::SpeechBackend> backend;
  qv_speech::SpeechHelper helper;
};

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  return protocol::base64_encode(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2);
}

// `seconds` of silence at `rate` Hz, `channels` channels, as a pcm16 payload.
inline std::string silence(double seconds, double rate = 16000, int channels = 1) {
  return pcm16(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * rate) * channels, 0));
}

// Little-endian bytes of `value`, `width` of them.
inline std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A WAV file: the "fmt " chunk (with the extensible part and `subFormat` when
// `formatTag` is 0xFFFE), then `samples` in a "data" chunk whose size field says
// `dataSize` (default: the bytes given).
inline std::string wavFile(unsigned formatTag, unsigned channels, unsigned rate, unsigned bits, const std::string& samples,
                           unsigned subFormat = 0, std::int64_t dataSize = -1) {
  const bool extensible = formatTag == 0xFFFE;
  std::string fmt = le(formatTag, 2) + le(channels, 2) + le(rate, 4) + le(std::uint64_t{rate} * channels * bits / 8, 4) +
                    le(channels * bits / 8, 2) + le(bits, 2);
  if (extensible) fmt += le(22, 2) + le(bits, 2) + le(0, 4) + le(subFormat, 2) + std::string(14, '\x11');
  const std::string body = "WAVEfmt " + le(fmt.size(), 4) + fmt + "data" +
                           le(dataSize < 0 ? samples.size() : static_cast<std::uint64_t>(dataSize), 4) + samples;
  return "RIFF" + le(body.size(), 4) + body;
}

// `before`, a NUL character, then `after`.
inline std::string withNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

// The reply to a request with `id` whose "audioPath" `path` names no file.
inline json cannotOpen(const json& id, const std::string& path) {
  return {{"id", id}, {"error", "transcription-failed"},
          {"detail", "The file \"" + path + "\" couldn't be opened: No such file or directory"}};
}

// Every module of en_US installed.
inline json installedScript() {
  return {{"assets", {{"en_US", {{"dictation", "installed"}, {"transcriber", "installed"}}}}}};
}

}  // namespace speechtest
