/*
 * Plays prepared audio buffers as if a screen-capture service delivered them, with faults that can
 * be switched on for each step. FakeCapture holds the buffers, the settings and the host clock,
 * and hands out a FakeStream, which needs its output and queue before it is started. Buffers go to
 * the output through that serial queue, either from a task that keeps real-time pace or, in manual
 * mode, when deliver() asks for them. The backend remembers the capturing stream under its mutex,
 * so deliver() and fail() can reach it until the stream halts.
 */
#include "tests/qv-tap/doubles/fake-capture.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "helper-io/lines.h"
#include "protocol/wav-reader.h"

namespace qv_tap {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
using helper_io::SampleType;

namespace {

// Accepts digits only, so signs and blanks are refused. At most nine digits keep the result within
// a 32-bit long. On failure value may hold a partial number, as 12 for "12x".
bool parseCount(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Sample `i` of channel `c` of `buffer` as a float in [-1, 1].
float sampleAt(const AudioBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  // Interleaved audio has one area with the channels side by side: frame 3 of channel 1 in stereo
  // is index 7. Otherwise each channel has its own area, indexed by frame.
  const AudioFormat& f = buffer.format();
  const std::uint32_t area = f.interleaved ? 0 : channel;
  const std::size_t index = f.interleaved ? std::size_t{frame} * f.channels + channel : frame;
  // Dividing by 32768 maps -32768 to exactly -1, and 32767 to just under 1.
  if (f.type == SampleType::kInt16) return buffer.int16Data(area)[index] / 32768.0f;
  return buffer.floatData(area)[index];
}

// The same sound as 32-bit float, not interleaved, at least two channels (a single
// channel is doubled).
AudioBuffer asFloatPlanar(const AudioBuffer& buffer) {
  const AudioFormat& from = buffer.format();
  const std::uint32_t channels = from.channels < 2 ? 2 : from.channels;
  AudioBuffer out = *AudioBuffer::make(AudioFormat::float32(from.sampleRate, channels, false), buffer.frameLength());
  out.setFrameLength(buffer.frameLength());
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* dst = out.floatData(c);
    // Both output channels of a mono source read its channel 0.
    const std::uint32_t source = from.channels == 1 ? 0 : c;
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) dst[i] = sampleAt(buffer, i, source);
  }
  return out;
}

// `audio` (interleaved) cut into buffers of `frames` frames, the last one shorter.
std::vector<AudioBuffer> slice(const AudioBuffer& audio, std::uint32_t frames) {
  // 4000 frames cut by 1600 give 1600, 1600 and 800. The frame count must not be zero, or the loop
  // would not advance. A piece is copied as one run of bytes, which holds only for interleaved
  // audio.
  std::vector<AudioBuffer> buffers;
  const std::uint32_t bytesPerFrame = audio.format().bytesPerFrame();
  for (std::uint32_t at = 0; at < audio.frameLength(); at += frames) {
    const std::uint32_t n = std::min(frames, audio.frameLength() - at);
    AudioBuffer piece = *AudioBuffer::make(audio.format(), n);
    piece.setFrameLength(n);
    std::memcpy(piece.data(0), audio.data(0) + std::size_t{at} * bytesPerFrame, std::size_t{n} * bytesPerFrame);
    buffers.push_back(std::move(piece));
  }
  return buffers;
}

}  // namespace

// Reads a comma-separated list such as "no-pts,fail-after=3". Settings change as entries are read,
// so those before an unknown entry stay set when this returns false.
bool parseFakeFaults(const std::string& text, FakeSettings& settings, std::string& error) {
  std::stringstream list(text);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    long value = 0;
    const bool hasValue = eq != std::string::npos && parseCount(entry.substr(eq + 1), value);
    bool known = true;
    if (eq == std::string::npos) {
      if (name == "permission-denied") settings.permissionDenied = true;
      else if (name == "request-refused") settings.requestRefused = true;
      else if (name == "no-display") settings.noDisplay = true;
      else if (name == "content-error") settings.contentError = true;
      else if (name == "start-error") settings.startError = true;
      else if (name == "stop-error") settings.stopError = true;
      else if (name == "fail-during-start") settings.failDuringStart = true;
      else if (name == "no-pts") settings.noPts = true;
      else if (name == "invalid-pts") settings.invalidPts = true;
      else if (name == "deliver-on-stop") settings.deliverOnStop = true;
      else if (name == "fail-on-stop") settings.failOnStop = true;
      else known = false;
    } else if (hasValue) {
      // Zero is meaningful for the first three: "fail-after=0" fails before any buffer. It is
      // refused for the others, because zero frames would stall slice(), speed is a divisor, and
      // zero repeats would play nothing.
      if (name == "fail-after") settings.failAfter = value;
      else if (name == "format-change") settings.formatChangeAt = value;
      else if (name == "deliver-during-start") settings.deliverDuringStart = value;
      else if (name == "frames" && value > 0) settings.framesPerBuffer = static_cast<std::uint32_t>(value);
      else if (name == "speed" && value > 0) settings.speed = value;
      else if (name == "repeat" && value > 0) settings.repeat = value;
      else known = false;
    } else {
      // Reached by a value that is not a count, such as "frames=" or "speed=-1".
      known = false;
    }
    if (!known) {
      error = "unknown fault \"" + entry + "\"";
      return false;
    }
  }
  return true;
}

// Loads a whole WAV file into one interleaved buffer, the sample order that WAV data already has.
// On failure it returns false with the reason in error.
bool readWav(const std::string& path, std::optional<AudioBuffer>& audio, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const protocol::WavLayout wav =
      protocol::walk_wav(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (wav.status == protocol::WavStatus::kNotWav) {
    error = "not a WAV file: " + path;
    return false;
  }
  if (wav.status != protocol::WavStatus::kOk || !wav.has_format) {
    error = "no audio in " + path;
    return false;
  }
  AudioFormat format;
  if (wav.format_tag == protocol::kWavPcm && wav.bits == 16) {
    format = AudioFormat::int16(wav.sample_rate, wav.channels, true);
  } else if (wav.format_tag == protocol::kWavFloat && wav.bits == 32) {
    format = AudioFormat::float32(wav.sample_rate, wav.channels, true);
  } else {
    error = "only 16-bit integer and 32-bit float WAV files are read: " + path;
    return false;
  }
  const auto available = static_cast<std::size_t>(wav.data_size);
  // Validity is tested before the division, since a frame of zero bytes cannot divide. An
  // incomplete last frame is dropped: 10 bytes of 16-bit stereo give 2 frames.
  const std::size_t frames = format.valid() ? available / format.bytesPerFrame() : 0;
  // Buffer lengths are 32-bit, so a larger count is refused before the cast would cut it.
  if (frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()) {
    error = "no audio in " + path;
    return false;
  }
  audio = AudioBuffer::make(format, static_cast<std::uint32_t>(frames));
  if (!audio) {
    error = "no audio in " + path;
    return false;
  }
  audio->setFrameLength(static_cast<std::uint32_t>(frames));
  std::memcpy(audio->data(0), bytes.data() + wav.data_offset, frames * format.bytesPerFrame());
  return true;
}

// One playback of the backend's buffers. It keeps references to the backend and the delegate, so
// both must outlive it. The play position changes on the delivery task while that runs, and
// otherwise on the thread that calls in.
class FakeStream : public CaptureStream {
 public:
  FakeStream(FakeCapture& backend, StreamDelegate& delegate) : backend_(backend), delegate_(delegate) {}
  // Joins the delivery task before the members it uses are destroyed.
  ~FakeStream() override { halt(); }

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, helper_io::SerialQueue& queue,
                       std::string&) override {
    output_ = &output;
    type_ = type;
    queue_ = &queue;
    return true;
  }

  // A refused start returns before the started count rises.
  bool startCapture(std::string& error) override {
    const FakeSettings& s = backend_.settings_;
    if (queue_ == nullptr) {
      error = "the stream has no output";
      return false;
    }
    if (s.startError) {
      error = "the test double refused to start the capture";
      return false;
    }
    hostStart_ = backend_.hostClock_();
    backend_.started_.fetch_add(1);
    if (s.deliverDuringStart > 0) {
      // Queued directly, so fail-after and the repeat limit do not apply to these buffers, though
      // they do count towards both. The empty sync() makes the output handle them before the start
      // returns.
      for (long i = 0; i < s.deliverDuringStart; ++i) queueNext();
      queue_->sync([] {});
    }
    // The delegate hears of the failure while startCapture() is still running, and the start goes
    // on to report success.
    if (s.failDuringStart) delegate_.didStopWithError(*this, "the test double's stream failed while starting");
    {
      std::lock_guard<std::mutex> hold(backend_.mutex_);
      backend_.capturing_ = this;
    }
    if (!s.manual) {
      // Cleared before the task exists, because a task that saw it set would return at once.
      halted_ = false;
      task_ = std::make_unique<helper_io::Task>([this](const helper_io::StopFlag&) { paceDelivery(); });
    }
    return true;
  }

  // Halting comes first, so the delivery task is joined before queueNext() moves the position from
  // this thread. With stop-error the result is false, although delivery has already ended.
  bool stopCapture(std::string& error) override {
    halt();
    const FakeSettings& s = backend_.settings_;
    if (s.deliverOnStop && queue_ != nullptr) queueNext();
    if (s.failOnStop) delegate_.didStopWithError(*this, "the test double's stream failed while stopping");
    if (s.stopError) {
      error = "the test double could not stop the capture";
      return false;
    }
    return true;
  }

  // Queues the next buffer, or fails the stream once fail-after is reached; false when
  // nothing more will come.
  bool deliverOne() {
    const FakeSettings& s = backend_.settings_;
    if (failed_) return false;
    // With fail-after=3 three buffers go out and the fourth call fails. This is tested before the
    // end of the recording, so a value equal to the total still ends in a failure.
    if (s.failAfter >= 0 && delivered_ >= s.failAfter) {
      failed_ = true;
      queue_->sync([] {});  // the buffers before the failure are handled first
      delegate_.didStopWithError(*this, "the test double's stream failed after " + std::to_string(delivered_) +
                                            " buffers");
      return false;
    }
    // The position runs on through the repeats: 4 buffers with repeat 2 allow 8 deliveries.
    if (next_ >= backend_.buffers_.size() * static_cast<std::size_t>(s.repeat)) return false;
    queueNext();
    return true;
  }

  void fail(const std::string& description) {
    // Makes later deliverOne() calls return false without telling the delegate again.
    failed_ = true;
    delegate_.didStopWithError(*this, description);
  }

  helper_io::SerialQueue* queue() const { return queue_; }

 private:
  void queueNext() {
    const FakeSettings& s = backend_.settings_;
    if (backend_.buffers_.empty()) return;
    const std::size_t index = next_ % backend_.buffers_.size();
    const AudioBuffer& source = backend_.buffers_[index];
    auto buffer = std::make_shared<SampleBuffer>();
    // The change counts played buffers, not source buffers: with 4 buffers and format-change=5, it
    // starts at the second buffer of the second pass.
    buffer->audio = (s.formatChangeAt >= 0 && next_ >= static_cast<std::size_t>(s.formatChangeAt))
                        ? asFloatPlanar(source)
                        : source;
    // When both are set, invalid-pts wins over no-pts, which leaves the field as constructed.
    if (s.invalidPts) {
      buffer->presentationSeconds = std::numeric_limits<double>::quiet_NaN();
    } else if (!s.noPts) {
      // The stamp is the start of the buffer: with 1600 frames at 16 kHz, the third gets
      // hostStart_ + 0.2. Its own duration is added only afterwards.
      buffer->presentationSeconds = hostStart_ + seconds_;
    }
    seconds_ += source.frameLength() / source.format().sampleRate;
    ++next_;
    ++delivered_;
    // The queued call copies what it needs and shares the buffer, so it does not touch the stream,
    // which may be gone when it runs.
    StreamOutput* output = output_;
    const StreamOutputType type = type_;
    queue_->async([output, type, buffer] { output->onSampleBuffer(*buffer, type); });
  }

  // Delivers each buffer once its duration (divided by the speed) has passed.
  void paceDelivery() {
    const auto& buffers = backend_.buffers_;
    // Due times add up from one starting point, so slow handling does not accumulate as drift.
    // 1600 frames at 16 kHz and speed 2 are due after 50 ms.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      if (!buffers.empty()) {
        const helper_io::AudioBuffer& next = buffers[next_ % buffers.size()];
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            next.frameLength() / next.format().sampleRate / static_cast<double>(backend_.settings_.speed)));
      }
      {
        std::unique_lock<std::mutex> hold(haltMutex_);
        // The wait ends early when halt() sets the flag. The lock is released before deliverOne(),
        // so halt() can set it even while a delivery waits for the queue.
        if (haltWake_.wait_until(hold, due, [this] { return halted_; })) return;
      }
      if (!deliverOne()) {
        if (!failed_) helper_io::debugLog("test double: the recording has been played");
        return;
      }
    }
  }

  // Ends delivery: joins the delivery task and leaves the backend's capturing slot.
  void halt() {
    {
      // Changing the flag under the mutex keeps the wake-up from falling between the task's check
      // and its wait.
      std::lock_guard<std::mutex> hold(haltMutex_);
      halted_ = true;
      haltWake_.notify_all();
    }
    // Joined outside the lock, because the task needs haltMutex_ to see the flag.
    task_.reset();
    std::lock_guard<std::mutex> hold(backend_.mutex_);
    // Clears the slot only if it is this stream's own, so a stream that started later keeps it. A
    // second halt(), as from the destructor after a stop, finds nothing left to do.
    if (backend_.capturing_ == this) backend_.capturing_ = nullptr;
  }

  FakeCapture& backend_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  StreamOutputType type_ = StreamOutputType::kAudio;
  helper_io::SerialQueue* queue_ = nullptr;
  double hostStart_ = 0.0;
  double seconds_ = 0.0;
  std::size_t next_ = 0;
  long delivered_ = 0;
  bool failed_ = false;
  std::mutex haltMutex_;
  std::condition_variable haltWake_;
  bool halted_ = false;
  std::unique_ptr<helper_io::Task> task_;
};

FakeCapture::FakeCapture(FakeSettings settings, const AudioBuffer& audio, std::function<double()> hostClock)
    : FakeCapture(settings, slice(audio, settings.framesPerBuffer), std::move(hostClock)) {}

// An empty hostClock is replaced by monotonicSeconds, so the clock can be called without a check.
FakeCapture::FakeCapture(FakeSettings settings, std::vector<AudioBuffer> buffers, std::function<double()> hostClock)
    : settings_(settings),
      buffers_(std::move(buffers)),
      hostClock_(hostClock ? std::move(hostClock) : std::function<double()>(monotonicSeconds)) {}

FakeCapture::~FakeCapture() = default;

bool FakeCapture::preflightScreenCaptureAccess() { return !settings_.permissionDenied; }

// request-refused affects only this call; permission-denied makes the preflight fail too.
bool FakeCapture::requestScreenCaptureAccess() { return !settings_.permissionDenied && !settings_.requestRefused; }

bool FakeCapture::openScreenRecordingSettings() { return false; }

bool FakeCapture::shareableContent(ShareableContent& content, std::string& error) {
  if (settings_.contentError) {
    error = "the test double has no shareable content";
    return false;
  }
  content.displays.clear();
  // With no-display the call succeeds with an empty list, unlike content-error, which fails it.
  if (!settings_.noDisplay) content.displays.push_back({1, "test-display", "test-display.monitor"});
  return true;
}

// The configuration is kept for lastConfiguration(), under the mutex because another thread may
// read it. The filter has no effect on what is played.
std::unique_ptr<CaptureStream> FakeCapture::makeStream(const ContentFilter&, const StreamConfiguration& config,
                                                       StreamDelegate& delegate) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    lastConfig_ = config;
  }
  return std::make_unique<FakeStream>(*this, delegate);
}

double FakeCapture::hostTimeSeconds() { return hostClock_(); }

StreamConfiguration FakeCapture::lastConfiguration() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lastConfig_;
}

// Meant for manual mode, since a running delivery task moves the same position. The result is
// below count when the recording ends or the stream fails, and 0 when no stream is capturing.
std::size_t FakeCapture::deliver(std::size_t count) {
  FakeStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the pointer is read under the lock. deliverOne() can call the delegate, and a stop from
    // there would take the same mutex in halt().
    stream = capturing_;
  }
  if (stream == nullptr || buffers_.empty()) return 0;
  std::size_t queued = 0;
  while (queued < count && stream->deliverOne()) ++queued;
  // On return the output has handled every buffer queued here.
  stream->queue()->sync([] {});
  return queued;
}

// Does nothing when no stream is capturing, as after a stop.
void FakeCapture::fail(const std::string& description) {
  FakeStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stream = capturing_;
  }
  if (stream != nullptr) stream->fail(description);
}

}  // namespace qv_tap
