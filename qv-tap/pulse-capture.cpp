// The capture layer on PulseAudio (or any server that speaks its protocol): a stream
// records the monitor source of an output, that is what the machine plays through it.
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-tap/capture.h"

namespace qv_tap {

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;

constexpr pa_usec_t kFragmentUsec = 20000;  // one buffer every 20 ms
// Presentation times that stray less than this from the running sample count are taken
// from the sample count, so timestamps stay smooth and never step back.
constexpr double kResyncSeconds = 0.02;
// The stream's latency is read once every this many fragments (every 5 s), from timing
// information asked of the server half-way between two readings. (Asking for it without
// end, as libpulse's automatic timing updates do, would add a timer and a wake-up or two
// a second.)
constexpr std::uint32_t kTimedFragments = 250;
// The first reading comes this many fragments after the first fragment (or a hole), from
// timing information asked of the server at that fragment: timing taken before the data
// flows can be seconds off (the latency of an idle output).
constexpr std::uint32_t kFirstReadingFragments = 10;

class Connection;

// Holds the loop's lock from a thread other than the loop's own; callbacks run on the
// loop's thread with the lock held already.
class LoopLock {
 public:
  explicit LoopLock(Connection& connection);

  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A main loop on a thread of its own and one context connected to the server.
//
// The loop runs under one mutex, which it releases only while it waits for events, like
// libpulse's threaded main loop; other threads take it (LoopLock) to use the context or
// its streams and wait on `changed` for results. Record streams ask the server for one
// fragment of data at a time (see PulseStream), so the loop wakes about once per
// fragment, and everything a fragment needs happens on this thread in that wake-up.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (thread_.joinable()) {
      {
        LoopLock lock(*this);
        pa_mainloop_quit(loop_, 0);
      }
      thread_.join();
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connect(std::string& error) {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) {
      error = "cannot create the sound server's main loop";
      return false;
    }
    pa_mainloop_set_poll_func(loop_, &Connection::poll, this);
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "qv-tap");
    if (context_ == nullptr) {
      error = "cannot create a sound server context";
      return false;
    }
    pa_context_set_state_callback(context_, &Connection::signal, this);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      error = "cannot start the sound server's main loop";
      return false;
    }
    LoopLock lock(*this);
    // Never start a server of our own: capture what the running one plays.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = lastError();
      return false;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = lastError();
        return false;
      }
      wait(lock);
    }
  }

  // Callers hold the loop lock.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits for a signal from the loop (the loop lock held, through `lock`).
  void wait(LoopLock& lock) { changed_.wait(lock.lock()); }

  // Waits for `op` to finish (the loop lock held) and releases it; false when it did not
  // complete.
  bool wait(LoopLock& lock, pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait(lock);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Wakes the threads waiting in wait(); called on the loop's thread.
  void signalAll() { changed_.notify_all(); }

  static void signal(pa_context*, void* self) { static_cast<Connection*>(self)->signalAll(); }

  pa_context* context() const { return context_; }

 private:
  friend class LoopLock;

  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    held_ = &hold;
    int result = 0;
    pa_mainloop_run(loop_, &result);
    held_ = nullptr;
  }

  // The loop's wait for events, entered and left with the lock held.
  static int poll(struct pollfd* fds, unsigned long count, int timeout, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->held_->unlock();
    const int result = ::poll(fds, count, timeout);
    const int saved = errno;
    c->held_->lock();
    errno = saved;
    return result;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_lock<std::mutex>* held_ = nullptr;  // the loop thread's hold of mutex_
};

// The loop releases the lock while it waits; what the holder then asks of the context
// wakes the loop itself (libpulse's main loop wakes up when its events change).
LoopLock::LoopLock(Connection& connection) : lock_(connection.mutex_) {}

class PulseStream : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, std::string source, const StreamConfiguration& config,
              StreamDelegate& delegate)
      : connection_(std::move(connection)), source_(std::move(source)), config_(config), delegate_(delegate) {}

  ~PulseStream() override {
    std::string ignored;
    stopCapture(ignored);
  }

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, helper_io::SerialQueue& queue,
                       std::string& error) override {
    if (type != StreamOutputType::kAudio) {
      error = "only audio is captured here";
      return false;
    }
    output_ = &output;
    queue_ = &queue;
    return true;
  }

  bool startCapture(std::string& error) override {
    if (output_ == nullptr) {
      error = "the stream has no audio output";
      return false;
    }
    if (!connection_) {
      error = "not connected to the sound server";
      return false;
    }
    spec_.format = PA_SAMPLE_FLOAT32LE;
    spec_.rate = static_cast<std::uint32_t>(config_.sampleRate);
    spec_.channels = static_cast<std::uint8_t>(config_.channelCount);
    if (config_.sampleRate <= 0 || config_.channelCount <= 0 || config_.channelCount > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&spec_)) {
      error = "the sound server cannot record " + std::to_string(config_.channelCount) + " channels at " +
              std::to_string(config_.sampleRate) + " Hz";
      return false;
    }
    format_ = AudioFormat::float32(spec_.rate, spec_.channels, true);
    frameBytes_ = pa_frame_size(&spec_);
    fragmentFrames_ = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_) / frameBytes_);

    Connection& connection = *connection_;
    LoopLock lock(connection);
    if (!connection_->ready()) {
      error = connection_->lastError();
      return false;
    }
    stream_ = pa_stream_new(connection_->context(), "system audio", &spec_, nullptr);
    if (stream_ == nullptr) {
      error = connection_->lastError();
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseStream::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragmentFrames_ * frameBytes_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      error = connection_->lastError();
      release();
      return false;
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        error = connection_->lastError();
        release();
        return false;
      }
      connection.wait(lock);
    }
    reportFailures_ = true;
    return true;
  }

  bool stopCapture(std::string& error) override {
    if (!connection_) return true;
    LoopLock lock(*connection_);
    if (stream_ == nullptr) return true;
    const bool failed = pa_stream_get_state(stream_) != PA_STREAM_READY;
    const int result = failed ? 0 : pa_stream_disconnect(stream_);
    if (result < 0) error = connection_->lastError();
    release();
    return result >= 0;
  }

 private:
  // Drops the stream (loop lock held): no callback of it runs afterwards.
  void release() {
    reportFailures_ = false;
    pending_.reset();
    gathering_ = false;
    next_.reset();
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void onState(pa_stream* s, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    stream->connection_->signalAll();
    const pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && stream->reportFailures_) {
      stream->reportFailures_ = false;
      stream->delegate_.didStopWithError(*stream, stream->connection_->lastError());
    }
  }

  static void onRead(pa_stream* s, std::size_t, void* self) { static_cast<PulseStream*>(self)->read(s); }

  // Host-clock time of the frame `offset` frames into the data about to be read. Fragments
  // follow one another without gaps, so each one's time is the previous one's end. When
  // there is no previous one (the first fragment, or after a hole), the data that waits
  // to be read tells: its last frame arrived just now. Once every kTimedFragments
  // fragments, and kFirstReadingFragments after that first one, the time is read from the
  // stream's latency (the age of the data, interpolated from the server's last timing
  // information), and a time that agrees with the running one within kResyncSeconds
  // keeps the running one. None when the data that waits cannot be told.
  std::optional<double> presentation(pa_stream* s, std::uint32_t offset) {
    const double fragmentSeconds = fragmentFrames_ / static_cast<double>(spec_.rate);
    if (!next_) {
      const std::size_t waiting = pa_stream_readable_size(s);
      if (waiting == static_cast<std::size_t>(-1)) return std::nullopt;
      const double pts =
          monotonicSeconds() - (static_cast<double>(waiting / frameBytes_) - offset) / static_cast<double>(spec_.rate);
      next_ = pts + fragmentSeconds;
      untimed_ = kTimedFragments - kFirstReadingFragments;
      if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
      return pts;
    }
    if (++untimed_ < kTimedFragments) {
      if (untimed_ == kTimedFragments / 2) {
        if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
      }
      const double pts = *next_;
      next_ = pts + fragmentSeconds;
      return pts;
    }
    untimed_ = 0;
    pa_usec_t latency = 0;
    int negative = 0;
    double pts = *next_;  // kept without timing, until the next reading
    if (pa_stream_get_latency(s, &latency, &negative) != 0) {
      next_ = pts + fragmentSeconds;
      return pts;
    }
    const double age = (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
    const double read = monotonicSeconds() - age + offset / static_cast<double>(spec_.rate);
    if (std::fabs(read - pts) >= kResyncSeconds) pts = read;
    next_ = pts + fragmentSeconds;
    return pts;
  }

  // Gathers what the server delivers into buffers of one fragment each (it hands data
  // over in pieces of about a fragment, of any size) and hands on every full one. Called
  // on the loop's thread.
  void read(pa_stream* s) {
    const std::size_t frameBytes = frameBytes_;
    const std::uint32_t fragmentFrames = fragmentFrames_;
    for (;;) {
      // Nothing left to read gives no data and no size.
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      if (data == nullptr) {
        // A hole: what was gathered goes out, and the next fragment is timed afresh.
        flush();
        next_.reset();
      } else {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        auto frames = static_cast<std::uint32_t>(nbytes / frameBytes);
        std::uint32_t offset = 0;
        while (frames > 0) {
          if (!gathering_ && !startFragment(s, offset, fragmentFrames)) break;
          AudioBuffer& audio = *pending_->audio;
          const std::uint32_t take = std::min(frames, audio.frameCapacity() - audio.frameLength());
          std::memcpy(audio.data(0) + std::size_t{audio.frameLength()} * frameBytes,
                      bytes + std::size_t{offset} * frameBytes, std::size_t{take} * frameBytes);
          audio.setFrameLength(audio.frameLength() + take);
          offset += take;
          frames -= take;
          if (audio.frameLength() == audio.frameCapacity()) flush();
        }
      }
      pa_stream_drop(s);
    }
  }

  // Begins gathering a fragment whose first frame is `offset` frames into the data about
  // to be read; false when no buffer can be had.
  bool startFragment(pa_stream* s, std::uint32_t offset, std::uint32_t fragmentFrames) {
    if (!pending_ || pending_->audio->frameCapacity() != fragmentFrames) {
      pending_ = std::make_shared<SampleBuffer>();
      pending_->audio = AudioBuffer::make(format_, fragmentFrames);
      if (!pending_->audio) {
        pending_.reset();
        return false;
      }
    }
    pending_->audio->setFrameLength(0);
    pending_->presentationSeconds = presentation(s, offset);
    gathering_ = true;
    return true;
  }

  // Hands the gathered fragment, if any, to the output: on this thread when its queue is
  // idle (no other thread needs waking), else queued. A fragment handled here leaves its
  // buffer to the next one, so the memory a capture touches stays the same few kilobytes.
  void flush() {
    if (!gathering_) return;
    gathering_ = false;
    if (pending_->audio->frameLength() == 0) return;
    StreamOutput* output = output_;
    const bool handled = queue_->runOrAsync(
        [output, buffer = pending_] { output->onSampleBuffer(*buffer, StreamOutputType::kAudio); });
    if (!handled) pending_.reset();  // the queued block holds it
  }

  std::shared_ptr<Connection> connection_;
  std::string source_;
  StreamConfiguration config_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  helper_io::SerialQueue* queue_ = nullptr;
  pa_sample_spec spec_{};
  AudioFormat format_;
  std::size_t frameBytes_ = 0;         // bytes of one frame
  std::uint32_t fragmentFrames_ = 0;   // frames of one fragment
  // Used with the loop lock held (or on the loop's thread).
  pa_stream* stream_ = nullptr;
  bool reportFailures_ = false;
  std::optional<double> next_;  // expected presentation time of the next fragment
  std::uint32_t untimed_ = 0;   // fragments timed from next_ since the last latency reading
  std::shared_ptr<SampleBuffer> pending_;  // the fragment being gathered, or the last one
  bool gathering_ = false;                 // pending_ is being gathered
};

class PulseBackend : public CaptureBackend {
 public:
  ~PulseBackend() override = default;

  // Screen recording means nothing to a sound server: always granted.
  bool preflightScreenCaptureAccess() override { return true; }
  bool requestScreenCaptureAccess() override { return true; }
  // There is no settings page to open.
  bool openScreenRecordingSettings() override { return false; }

  bool shareableContent(ShareableContent& content, std::string& error) override {
    if (!connected()) {
      connection_ = std::make_shared<Connection>();
      if (!connection_->connect(error)) {
        connection_.reset();
        return false;
      }
    }
    struct Query {
      Connection* connection;
      std::string defaultSink;
      std::vector<Display> displays;
    } query{connection_.get(), {}, {}};
    LoopLock lock(*connection_);
    pa_context* context = connection_->context();
    auto onServer = [](pa_context*, const pa_server_info* info, void* data) {
      auto* q = static_cast<Query*>(data);
      if (info != nullptr && info->default_sink_name != nullptr) q->defaultSink = info->default_sink_name;
      q->connection->signalAll();
    };
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* q = static_cast<Query*>(data);
      if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        Display display{info->index, info->name != nullptr ? info->name : "", info->monitor_source_name};
        if (display.name == q->defaultSink) {
          q->displays.insert(q->displays.begin(), std::move(display));
        } else {
          q->displays.push_back(std::move(display));
        }
      }
      q->connection->signalAll();
    };
    if (!connection_->wait(lock, pa_context_get_server_info(context, onServer, &query)) ||
        !connection_->wait(lock, pa_context_get_sink_info_list(context, onSink, &query))) {
      error = connection_->lastError();
      return false;
    }
    content.displays = std::move(query.displays);
    return true;
  }

  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                            StreamDelegate& delegate) override {
    return std::make_unique<PulseStream>(connection_, filter.display.source, config, delegate);
  }

  double hostTimeSeconds() override { return monotonicSeconds(); }

 private:
  bool connected() {
    if (!connection_) return false;
    LoopLock lock(*connection_);
    return connection_->ready();
  }

  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<CaptureBackend> makePulseBackend() { return std::make_unique<PulseBackend>(); }

}  // namespace qv_tap
