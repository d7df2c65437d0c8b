/*
 * Captures the default PulseAudio source as 32-bit float samples and hands them to the tap in
 * buffers of a set number of frames. The constructor looks up the source's rate and channels;
 * installTap() has to precede prepare(), which sizes the buffer and the gatherer by the frame
 * count and opens the stream corked. start() and pause() then uncork and cork that stream. Audio
 * travels from onRead() through the gatherer to finishBuffer() and the tap, on the connection's
 * own thread with its loop locked, so calls from the main thread take the same lock before they
 * touch the stream.
 */
#include "qv-hotkey/pulse-input.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <optional>

#include "helper-io/pcm-gatherer.h"
#include "helper-io/pulse-connection.h"

namespace qv_hotkey {

namespace {

constexpr auto kWait = std::chrono::seconds(3);

// A connection whose every wait is bounded.
class PulseConnection : public helper_io::PulseConnection {
 public:
  PulseConnection() : helper_io::PulseConnection(kWait) {
    std::string ignored;
    connected_ = connect("qv-hotkey", ignored);
  }

  bool connected() const { return connected_; }

  // The default source's sample format; false when there is none. A query the server
  // does not answer within the bound is cancelled.
  bool defaultSource(pa_sample_spec& spec) {
    // Lives on this stack frame while callbacks on the loop's thread write to it, so no operation
    // may stay active after the return.
    struct Query {
      PulseConnection* connection;
      std::string name;
      bool found = false;
      pa_sample_spec spec{};
    } query{this, {}, false, {}};
    Lock lock(*this);
    pa_operation* op = pa_context_get_server_info(
        context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && info->default_source_name) q->name = info->default_source_name;
          q->connection->signalAll();
        },
        &query);
    // Two steps: the server names its default source, then that name is looked up for its format.
    // No name means no default source.
    if (!wait(lock, op) || query.name.empty()) return false;
    op = pa_context_get_source_info_by_name(
        context(), query.name.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* data) {
          auto* q = static_cast<Query*>(data);
          // The list of sources ends with a call whose info is null, so null is skipped and the
          // first entry stands.
          if (info && !q->found) {
            q->found = true;
            q->spec = info->sample_spec;
          }
          q->connection->signalAll();
        },
        &query);
    wait(lock, op);
    if (!query.found) return false;
    spec = query.spec;
    return true;
  }

 private:
  bool connected_ = false;
};

class PulseInput : public AudioInput, private helper_io::PcmGatherer::Target {
 public:
  PulseInput() {
    // Each early return leaves format_ at a sample rate of 0, which tells the caller that there is
    // no usable input.
    if (!pulse_.connected()) return;
    pa_sample_spec source{};
    if (!pulse_.defaultSource(source)) return;
    // Rate and channels follow the source but the sample type does not: the server converts
    // whatever the source delivers to float.
    spec_.format = PA_SAMPLE_FLOAT32LE;
    spec_.rate = source.rate;
    spec_.channels = source.channels;
    if (!pa_sample_spec_valid(&spec_)) return;
    format_ = helper_io::AudioFormat::float32(spec_.rate, spec_.channels, true);
  }
  // Closes the stream in the destructor's body, while the connection, buffer and gatherer that
  // onRead() needs still exist.
  ~PulseInput() override { stop(); }

  helper_io::AudioFormat inputFormat() override { return format_; }

  void installTap(std::uint32_t frames, TapBlock block) override {
    frames_ = frames;
    tap_ = std::move(block);
  }

  bool prepare() override {
    if (!format_.valid()) return false;
    buffer_ = helper_io::AudioBuffer::make(format_, frames_);
    if (!buffer_) return false;
    // Target is a private base, so the conversion has to happen inside the class; std::make_unique
    // could not do it.
    helper_io::PcmGatherer::Target& target = *this;
    gatherer_ = std::make_unique<helper_io::PcmGatherer>(pa_frame_size(&spec_), frames_, target);
    PulseConnection::Lock lock(pulse_);
    helper_io::PulseRecordSettings settings;
    settings.name = "qv-hotkey microphone";
    settings.spec = spec_;
    // One fragment holds one tap buffer: 2048 stereo frames of 8 bytes make 16384 bytes.
    settings.fragmentBytes = static_cast<std::uint32_t>(frames_ * pa_frame_size(&spec_));
    // Corked, so no audio flows until start().
    settings.flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    settings.onRead = [](pa_stream* s, size_t readable, void* self) {
      static_cast<PulseInput*>(self)->onRead(s, readable);
    };
    settings.data = this;
    std::string ignored;
    stream_ = helper_io::openRecordStream(pulse_, lock, settings, ignored);
    return stream_ != nullptr;
  }

  bool start(std::string& error) override {
    if (!stream_) {
      error = "no input";
      return false;
    }
    PulseConnection::Lock lock(pulse_);
    // Reset under the lock and before uncorking, so onRead() cannot add audio in between.
    gatherer_->reset();
    if (!cork(lock, false)) {
      error = pulse_.lastError();
      return false;
    }
    return true;
  }

  void pause() override {
    if (!stream_) return;
    PulseConnection::Lock lock(pulse_);
    cork(lock, true);
  }

  void stop() override {
    if (!stream_) return;
    // onRead() runs with the loop locked, so while this lock is held no tap call is in progress.
    PulseConnection::Lock lock(pulse_);
    helper_io::closeRecordStream(stream_);
  }

 private:
  // With the loop locked.
  bool cork(PulseConnection::Lock& lock, bool on) {
    struct Result {
      PulseConnection* connection;
      // Starts false, so a request that the server refuses or does not confirm in time counts as a
      // failure.
      bool ok = false;
    } result{&pulse_};
    pa_operation* op = pa_stream_cork(
        stream_, on ? 1 : 0,
        [](pa_stream*, int success, void* data) {
          auto* r = static_cast<Result*>(data);
          r->ok = success != 0;
          r->connection->signalAll();
        },
        &result);
    // An operation not done once the bound passes is cancelled.
    return pulse_.wait(lock, op) && result.ok;
  }

  // On the audio thread, with the loop locked: the pieces the server delivers, gathered
  // into buffers of frames_ frames, each handed to the tap once full. A hole (audio the
  // server lost) leaves nothing in the buffers.
  void onRead(pa_stream* stream, std::size_t readable) {
    helper_io::readRecordStream(stream, readable, [this](const void* data, std::size_t bytes) {
      if (data) gatherer_->add(data, bytes);
    });
  }

  helper_io::AudioBuffer* startBuffer(std::uint32_t) override {
    // The same buffer is refilled for the whole capture, so the tap must copy what it wants to
    // keep before it returns.
    buffer_->setFrameLength(0);
    return &*buffer_;
  }

  void finishBuffer(helper_io::AudioBuffer& buffer) override {
    if (tap_) tap_(buffer);
  }

  PulseConnection pulse_;
  pa_sample_spec spec_{};
  helper_io::AudioFormat format_ = helper_io::AudioFormat::float32(0, 1, true);
  std::uint32_t frames_ = 2048;
  TapBlock tap_;
  pa_stream* stream_ = nullptr;
  std::optional<helper_io::AudioBuffer> buffer_;  // the buffer being gathered
  std::unique_ptr<helper_io::PcmGatherer> gatherer_;
};

}  // namespace

// An input comes back even when the connection failed; inputFormat() shows whether it can be used.
std::unique_ptr<AudioInput> PulseAudioSystem::makeInput() { return std::make_unique<PulseInput>(); }

bool pulseHasCaptureSource() {
  PulseConnection pulse;
  pa_sample_spec spec{};
  return pulse.connected() && pulse.defaultSource(spec);
}

}  // namespace qv_hotkey
