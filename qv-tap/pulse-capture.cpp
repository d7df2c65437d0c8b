// The capture layer on PulseAudio (or any server that speaks its protocol): a stream
// records the monitor source of an output, that is what the machine plays through it.
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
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

#include "qv-tap/capture.h"

namespace qvtap {

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;

constexpr pa_usec_t kFragmentUsec = 20000;  // one buffer every 20 ms
// Presentation times that stray less than this from the running sample count are taken
// from the sample count, so timestamps stay smooth and never step back.
constexpr double kResyncSeconds = 0.02;
// Holding back arriving data (see PulseStream::read): a hold ends this long after the
// moment the data that fills the next fragment is expected...
constexpr double kHoldSlackSeconds = 0.001;
// ...or, when that moment is not known, this long before the fragment's end at the
// earliest, so that the data filling it is seen as it arrives.
constexpr double kHoldMarginSeconds = 0.005;
// The moment of arrival is measured over the first kMeasureFragments fragments of every
// kReanchorFragments.
constexpr std::uint64_t kMeasureFragments = 3;
constexpr std::uint64_t kReanchorFragments = 50;

class Connection;

// Holds the loop's lock from a thread other than the loop's own; callbacks run on the
// loop's thread with the lock held already. While one is held, the loop does not hold
// back (see Connection::holdDataUntil).
class LoopLock {
 public:
  explicit LoopLock(Connection& connection);
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  Connection& connection_;
  std::unique_lock<std::mutex> lock_;
};

// A main loop on a thread of its own and one context connected to the server.
//
// The loop runs under one mutex, which it releases only while it waits for events, like
// libpulse's threaded main loop; other threads take it (LoopLock) to use the context or
// its streams and wait on `changed` for results. Unlike that loop, this one can hold
// back: a record stream that knows its next buffer is not due for a while says so
// (holdDataUntil), and the loop's next wait does not end for arriving data before
// then, so the pieces the server sends every few milliseconds are read together instead
// of one wake-up each. A thread that takes the lock ends the hold at once.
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
    if (urgentFd_ >= 0) ::close(urgentFd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connect(std::string& error) {
    urgentFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (urgentFd_ < 0) {
      error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
      return false;
    }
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

  // On the loop's thread (or with the loop lock): the loop's next wait for events lets
  // arriving data wait until the monotonic time `until` (seconds); 0 cancels. One wait
  // only: the waits after it end as soon as data arrives. The loop's own timers and every
  // LoopLock still end it.
  void holdDataUntil(double until) { holdUntil_ = until; }
  // Whether a hold is set and has not begun yet.
  bool holdPending() const { return holdUntil_ > 0.0; }
  // Whether the loop's last wait that could block was a hold, so that what it reads now
  // may have arrived a while ago; false when that wait ended for the data itself.
  bool lastWaitHeld() const { return lastWaitHeld_; }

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
    int holdMs = 0;
    if (c->holdUntil_ > 0.0 && c->callers_ == 0) {
      holdMs = static_cast<int>(std::ceil((c->holdUntil_ - monotonicSeconds()) * 1000.0));
      if (timeout >= 0 && holdMs > timeout) holdMs = timeout;
    }
    c->holding_ = holdMs > 0;
    if (holdMs > 0) {
      c->lastWaitHeld_ = true;
    } else if (timeout != 0) {
      c->lastWaitHeld_ = false;
    }
    const double holdUntil = c->holdUntil_;
    if (holdMs > 0) c->holdUntil_ = 0.0;  // this wait holds; the next ones do not
    c->held_->unlock();
    if (holdMs > 0) {
      const double start = monotonicSeconds();
      double rest = holdUntil - start;
      if (timeout >= 0 && rest > timeout / 1000.0) rest = timeout / 1000.0;
      if (rest < 0.0) rest = 0.0;
      struct timespec span;
      span.tv_sec = static_cast<time_t>(rest);
      span.tv_nsec = static_cast<long>((rest - static_cast<double>(span.tv_sec)) * 1e9);
      struct pollfd urgent = {c->urgentFd_, POLLIN, 0};
      if (::ppoll(&urgent, 1, &span, nullptr) > 0) {
        std::uint64_t ignored = 0;
        while (::read(c->urgentFd_, &ignored, sizeof ignored) < 0 && errno == EINTR) {
        }
      }
      if (timeout >= 0) {
        timeout -= static_cast<int>((monotonicSeconds() - start) * 1000.0);
        if (timeout < 0) timeout = 0;
      }
    }
    const int result = ::poll(fds, count, timeout);
    const int saved = errno;
    c->held_->lock();
    c->holding_ = false;
    errno = saved;
    return result;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int urgentFd_ = -1;  // written by a LoopLock to end a hold
  // Guarded by mutex_.
  std::unique_lock<std::mutex>* held_ = nullptr;  // the loop thread's hold of mutex_
  int callers_ = 0;                               // LoopLocks held or waiting
  bool holding_ = false;                          // the loop is in a hold
  bool lastWaitHeld_ = false;                     // see lastWaitHeld()
  double holdUntil_ = 0.0;
};

LoopLock::LoopLock(Connection& connection) : connection_(connection), lock_(connection.mutex_) {
  ++connection_.callers_;
  if (connection_.holding_) {
    connection_.holding_ = false;
    const std::uint64_t one = 1;
    while (::write(connection_.urgentFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

LoopLock::~LoopLock() { --connection_.callers_; }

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
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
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
    // Timing is known before the first buffer is timed.
    connection.wait(lock, pa_stream_update_timing_info(stream_, &PulseStream::onSuccess, &connection));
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
    connection_->holdDataUntil(0.0);
    reportFailures_ = false;
    pending_.reset();
    next_.reset();
    originSeconds_.reset();
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void onSuccess(pa_stream*, int, void* connection) { static_cast<Connection*>(connection)->signalAll(); }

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

  // Host-clock time of the frame `offset` frames into the data about to be read, from the
  // stream's latency (the age of the first of them); none while the stream has no
  // timing. Times that agree with the previous buffer's end within kResyncSeconds
  // continue from it.
  std::optional<double> presentation(pa_stream* s, std::uint32_t offset) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) != 0) {
      next_.reset();
      return std::nullopt;
    }
    const double age = (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
    double pts = monotonicSeconds() - age + offset / static_cast<double>(spec_.rate);
    if (next_ && std::fabs(pts - *next_) < kResyncSeconds) pts = *next_;
    next_ = pts + pa_usec_to_bytes(kFragmentUsec, &spec_) / pa_frame_size(&spec_) / static_cast<double>(spec_.rate);
    return pts;
  }

  // Gathers what the server delivers into buffers of one fragment each (it hands data
  // over in pieces of any size) and queues every full one. Called on the loop's thread.
  void read(pa_stream* s) {
    const std::size_t frameBytes = pa_frame_size(&spec_);
    const std::uint64_t flushedBefore = flushed_;
    const auto fragmentFrames = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_) / frameBytes);
    for (;;) {
      // Nothing left to read gives no data and no size.
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      if (data == nullptr) {
        // A hole: what was gathered goes out, and the next fragment is timed afresh.
        flush();
        next_.reset();
        originSeconds_.reset();
      } else {
        framesRead_ += nbytes / frameBytes;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        auto frames = static_cast<std::uint32_t>(nbytes / frameBytes);
        std::uint32_t offset = 0;
        while (frames > 0) {
          if (!pending_) {
            pending_ = std::make_shared<SampleBuffer>();
            pending_->presentationSeconds = presentation(s, offset);
            pending_->audio = AudioBuffer::make(format_, fragmentFrames);
            if (!pending_->audio) {
              pending_.reset();
              break;
            }
          }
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
    // Once a buffer has gone out, the next one is not full before the rest of it has
    // been played: the pieces arriving until then are read in one go.
    //
    // When the data that fills a buffer is read as it arrives (not after a hold), the
    // time and the count of frames read tell when the stream's frame 0 would have
    // arrived (its origin). The earliest origin seen over the first kMeasureFragments
    // buffers of every kReanchorFragments is taken, which leaves out wake-ups the
    // scheduler delayed; while it is measured, and when there is none, a hold ends
    // kHoldMarginSeconds before the rest of the buffer can have been played, so that the
    // data filling it is read as it arrives. Afterwards a hold ends just after the data
    // filling the next buffer is expected. Data later than that is read as it arrives and
    // moves the origin on, so the holds never fall behind the stream.
    const double now = monotonicSeconds();
    const double rate = static_cast<double>(spec_.rate);
    const std::uint64_t flushedNow = flushed_ - flushedBefore;
    if (flushedNow > 0 && !connection_->lastWaitHeld()) {
      const double origin = now - static_cast<double>(framesRead_) / rate;
      if (!originSeconds_ || sinceOrigin_ >= kReanchorFragments) {
        originSeconds_ = origin;
        sinceOrigin_ = 0;
      } else if (sinceOrigin_ < kMeasureFragments ? origin < *originSeconds_ : origin > *originSeconds_) {
        originSeconds_ = origin;
      }
    }
    sinceOrigin_ += flushedNow;
    if (flushedNow > 0 || connection_->holdPending()) {
      const std::uint32_t rest = fragmentFrames - (pending_ ? pending_->audio->frameLength() : 0);
      double until = 0.0;
      if (originSeconds_ && sinceOrigin_ >= kMeasureFragments && sinceOrigin_ < kReanchorFragments) {
        until = *originSeconds_ + static_cast<double>(framesRead_ + rest) / rate + kHoldSlackSeconds;
      } else {
        until = now + rest / rate - kHoldMarginSeconds;
      }
      connection_->holdDataUntil(until > now ? until : 0.0);
    }
  }

  // Queues the gathered buffer, if any.
  void flush() {
    if (!pending_) return;
    std::shared_ptr<SampleBuffer> buffer = std::move(pending_);
    pending_.reset();
    if (buffer->audio->frameLength() == 0) return;
    ++flushed_;
    StreamOutput* output = output_;
    queue_->async([output, buffer] { output->onSampleBuffer(*buffer, StreamOutputType::kAudio); });
  }

  std::shared_ptr<Connection> connection_;
  std::string source_;
  StreamConfiguration config_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  helper_io::SerialQueue* queue_ = nullptr;
  pa_sample_spec spec_{};
  AudioFormat format_;
  // Used with the loop lock held (or on the loop's thread).
  pa_stream* stream_ = nullptr;
  bool reportFailures_ = false;
  std::optional<double> next_;  // expected presentation time of the next fragment
  std::shared_ptr<SampleBuffer> pending_;  // the fragment being gathered
  std::uint64_t flushed_ = 0;              // fragments queued
  std::uint64_t framesRead_ = 0;           // frames read from the stream
  // Monotonic time at which the stream's frame 0 would have arrived, measured when a
  // fragment was filled by data read as it arrived (see read()).
  std::optional<double> originSeconds_;
  std::uint64_t sinceOrigin_ = 0;  // fragments queued since it was first measured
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

}  // namespace qvtap
