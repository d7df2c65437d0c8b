// The capture layer on PulseAudio (or any server that speaks its protocol): a stream
// records the monitor source of an output, that is what the machine plays through it.
#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper-io/pcm-gatherer.h"
#include "helper-io/pulse-connection.h"
#include "qv-tap/capture.h"
#include "qv-tap/fragment-clock.h"

namespace qv_tap {

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
// The connection's loop thread reads the stream. Record streams ask the server for one
// fragment of data at a time (see PulseStream), so the loop wakes about once per
// fragment, and everything a fragment needs happens on that thread in that wake-up.
using Connection = helper_io::PulseConnection;
using LoopLock = helper_io::PulseConnection::Lock;

constexpr pa_usec_t kFragmentUsec = 20000;  // one buffer every 20 ms
// The stream's latency is read once every this many fragments (every 5 s), from timing
// information asked of the server half-way between two readings. (Asking for it without
// end, as libpulse's automatic timing updates do, would add a timer and a wake-up or two
// a second.)
constexpr std::uint32_t kTimedFragments = 250;
// The first reading comes this many fragments after the first fragment (or a hole), from
// timing information asked of the server at that fragment: timing taken before the data
// flows can be seconds off (the latency of an idle output).
constexpr std::uint32_t kFirstReadingFragments = 10;

class PulseStream : public CaptureStream, private helper_io::PcmGatherer::Target {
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
    clock_ = FragmentClock(fragmentFrames_ / static_cast<double>(spec_.rate));
    helper_io::PcmGatherer::Target& target = *this;
    gatherer_ = std::make_unique<helper_io::PcmGatherer>(frameBytes_, fragmentFrames_, target);

    Connection& connection = *connection_;
    LoopLock lock(connection);
    if (!connection_->ready()) {
      error = connection_->lastError();
      return false;
    }
    helper_io::PulseRecordSettings settings;
    settings.name = "system audio";
    settings.spec = spec_;
    settings.source = source_.c_str();
    settings.fragmentBytes = static_cast<std::uint32_t>(fragmentFrames_ * frameBytes_);
    settings.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
    settings.onRead = &PulseStream::onRead;
    settings.onState = &PulseStream::onState;
    settings.data = this;
    stream_ = helper_io::openRecordStream(connection, lock, settings, error);
    if (stream_ == nullptr) {
      release();
      return false;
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
    if (gatherer_) gatherer_->reset();
    pending_.reset();
    helper_io::closeRecordStream(stream_);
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

  static void onRead(pa_stream* s, std::size_t readable, void* self) {
    static_cast<PulseStream*>(self)->read(s, readable);
  }

  // Host-clock time of the frame `offset` frames into the data about to be read, from the
  // fragment clock. When it is not running (the first fragment, or after a hole), the
  // data that waits to be read tells: its last frame arrived just now. Once every
  // kTimedFragments fragments, and kFirstReadingFragments after that first one, the clock
  // is given a reading of the stream's latency (the age of the data, interpolated from
  // the server's last timing information). None when the data that waits cannot be told.
  std::optional<double> presentation(pa_stream* s, std::uint32_t offset) {
    if (!clock_.running()) {
      const std::size_t waiting = pa_stream_readable_size(s);
      if (waiting == static_cast<std::size_t>(-1)) return std::nullopt;
      untimed_ = kTimedFragments - kFirstReadingFragments;
      if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
      return clock_.start(monotonicSeconds() -
                          (static_cast<double>(waiting / frameBytes_) - offset) / static_cast<double>(spec_.rate));
    }
    if (++untimed_ < kTimedFragments) {
      if (untimed_ == kTimedFragments / 2) {
        if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
      }
      return clock_.next();
    }
    untimed_ = 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) != 0) return clock_.next();  // until the next reading
    const double age = (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
    return clock_.next(monotonicSeconds() - age + offset / static_cast<double>(spec_.rate));
  }

  // Gathers what the server delivers into buffers of one fragment each (it hands data
  // over in pieces of about a fragment, of any size) and hands on every full one. Called
  // on the loop's thread.
  void read(pa_stream* s, std::size_t readable) {
    helper_io::readRecordStream(s, readable, [this](const void* data, std::size_t bytes) {
      if (data == nullptr) {
        // A hole: what was gathered goes out, and the next fragment is timed afresh.
        gatherer_->flush();
        clock_.restart();
      } else {
        gatherer_->add(data, bytes);
      }
    });
  }

  // Begins gathering a fragment whose first frame is `offset` frames into the data about
  // to be read; null when no buffer can be had.
  AudioBuffer* startBuffer(std::uint32_t offset) override {
    if (!pending_ || pending_->audio->frameCapacity() != fragmentFrames_) {
      pending_ = std::make_shared<SampleBuffer>();
      pending_->audio = AudioBuffer::make(format_, fragmentFrames_);
      if (!pending_->audio) {
        pending_.reset();
        return nullptr;
      }
    }
    pending_->audio->setFrameLength(0);
    pending_->presentationSeconds = presentation(stream_, offset);
    return &*pending_->audio;
  }

  // Hands the gathered fragment to the output: on this thread when its queue is idle (no
  // other thread needs waking), else queued. A fragment handled here leaves its buffer
  // to the next one, so the memory a capture touches stays the same few kilobytes.
  void finishBuffer(AudioBuffer&) override {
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
  FragmentClock clock_{0.0};    // the fragments' presentation times
  std::uint32_t untimed_ = 0;   // fragments timed by the running clock since the last reading
  std::unique_ptr<helper_io::PcmGatherer> gatherer_;  // into fragments of fragmentFrames_
  std::shared_ptr<SampleBuffer> pending_;  // the fragment being gathered, or the last one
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
      // Never start a server of our own: capture what the running one plays.
      if (!connection_->connect("qv-tap", error)) {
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
