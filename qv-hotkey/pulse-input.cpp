#include "qv-hotkey/pulse-input.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "helper-io/lines.h"

namespace qv_hotkey {

namespace {

constexpr auto kWait = std::chrono::seconds(3);

// A threaded main loop with a connected context; every wait is bounded.
class PulseConnection {
 public:
  PulseConnection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "qv-hotkey");
    if (!context_) return;
    pa_context_set_state_callback(context_, &PulseConnection::signal, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    started_ = true;
    Lock lock(loop_);
    ready_ = waitUntil([this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  ~PulseConnection() {
    if (started_) {
      {
        Lock lock(loop_);
        if (context_) pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  bool ready() const { return ready_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  static void signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  // With the loop locked: waits until `done`, woken by the callbacks' signals; false
  // when the bound passes first.
  template <typename F>
  bool waitUntil(F done) {
    if (done()) return true;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const pa_usec_t bound = std::chrono::duration_cast<std::chrono::microseconds>(kWait).count();
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + bound,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    bool ok = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return ok;
  }

  // The default source's sample spec; false when there is none.
  bool defaultSource(pa_sample_spec& spec) {
    struct Query {
      pa_threaded_mainloop* loop;
      std::string name;
      bool haveName = false;
      bool done = false;
      bool found = false;
      pa_sample_spec spec{};
    } query{loop_, {}, false, false, false, {}};
    Lock lock(loop_);
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && info->default_source_name) q->name = info->default_source_name;
          q->haveName = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!op) return false;
    const bool named = waitUntil([&] { return query.haveName; });
    pa_operation_unref(op);
    if (!named || query.name.empty()) return false;
    op = pa_context_get_source_info_by_name(
        context_, query.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && !q->found) {
            q->found = true;
            q->spec = info->sample_spec;
          }
          if (eol != 0) q->done = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!op) return false;
    waitUntil([&] { return query.done; });
    pa_operation_unref(op);
    if (!query.found) return false;
    spec = query.spec;
    return true;
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
};

class PulseInput : public AudioInput {
 public:
  PulseInput() {
    if (!pulse_.ready()) return;
    pa_sample_spec source{};
    if (!pulse_.defaultSource(source)) return;
    spec_.format = PA_SAMPLE_FLOAT32LE;
    spec_.rate = source.rate;
    spec_.channels = source.channels;
    if (!pa_sample_spec_valid(&spec_)) return;
    format_ = helper_io::AudioFormat::float32(spec_.rate, spec_.channels, true);
  }
  ~PulseInput() override { stop(); }

  helper_io::AudioFormat inputFormat() override { return format_; }

  void installTap(std::uint32_t frames, TapBlock block) override {
    frames_ = frames;
    tap_ = std::move(block);
  }

  bool prepare() override {
    if (!format_.valid()) return false;
    PulseConnection::Lock lock(pulse_.loop());
    stream_ = pa_stream_new(pulse_.context(), "qv-hotkey microphone", &spec_, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        pulse_.loop());
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* self) { static_cast<PulseInput*>(self)->onRead(); }, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(frames_ * pa_frame_size(&spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, nullptr, &attr, flags) < 0) return false;
    const bool ready = pulse_.waitUntil([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    return ready && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  bool start(std::string& error) override {
    if (!stream_) {
      error = "no input";
      return false;
    }
    PulseConnection::Lock lock(pulse_.loop());
    pending_.clear();
    if (!cork(false)) {
      error = pa_strerror(pa_context_errno(pulse_.context()));
      return false;
    }
    return true;
  }

  void pause() override {
    if (!stream_) return;
    PulseConnection::Lock lock(pulse_.loop());
    cork(true);
  }

  void stop() override {
    if (!stream_) return;
    {
      PulseConnection::Lock lock(pulse_.loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

 private:
  // With the loop locked.
  bool cork(bool on) {
    struct Result {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool ok = false;
    } result{pulse_.loop()};
    pa_operation* op = pa_stream_cork(
        stream_, on ? 1 : 0,
        [](pa_stream*, int success, void* data) {
          auto* r = static_cast<Result*>(data);
          r->ok = success != 0;
          r->done = true;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    if (!op) return false;
    const bool finished = pulse_.waitUntil([&] { return result.done; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished && result.ok;
  }

  // On the audio thread, with the loop locked.
  void onRead() {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      if (data) {
        const auto* samples = static_cast<const float*>(data);
        pending_.insert(pending_.end(), samples, samples + bytes / sizeof(float));
      }
      pa_stream_drop(stream_);
      const std::size_t perBuffer = std::size_t{frames_} * spec_.channels;
      std::size_t used = 0;
      while (pending_.size() - used >= perBuffer) {
        auto buffer = helper_io::AudioBuffer::make(format_, frames_);
        if (!buffer) break;
        std::memcpy(buffer->floatData(0), pending_.data() + used, perBuffer * sizeof(float));
        buffer->setFrameLength(frames_);
        used += perBuffer;
        if (tap_) tap_(*buffer);
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  PulseConnection pulse_;
  pa_sample_spec spec_{};
  helper_io::AudioFormat format_ = helper_io::AudioFormat::float32(0, 1, true);
  std::uint32_t frames_ = 2048;
  TapBlock tap_;
  pa_stream* stream_ = nullptr;
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioInput> PulseAudioSystem::makeInput() { return std::make_unique<PulseInput>(); }

bool pulseHasCaptureSource() {
  PulseConnection pulse;
  pa_sample_spec spec{};
  return pulse.ready() && pulse.defaultSource(spec);
}

}  // namespace qv_hotkey
