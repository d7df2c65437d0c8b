#include "qv-hotkey/recorder.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "helper-io/base64.h"
#include "helper-io/lines.h"

namespace qv_hotkey {

using helper_io::json;

namespace {

const helper_io::AudioFormat& targetFormat() {
  static const helper_io::AudioFormat format = helper_io::AudioFormat::int16(16000, 1, true);
  return format;
}

void sendError(const std::string& code, const std::string* detail) {
  json event = {{"event", "error"}, {"error", code}};
  if (detail) event["detail"] = *detail;
  helper_io::emitLine(event);
}

}  // namespace

std::shared_ptr<Recorder> Recorder::make(Permissions& permissions, AudioSystem& audio) {
  return std::shared_ptr<Recorder>(new Recorder(permissions, audio));
}

Recorder::Recorder(Permissions& permissions, AudioSystem& audio) : permissions_(permissions), audio_(audio) {}

Recorder::~Recorder() {
  shutDownEngine();
  flush();
}

void Recorder::flush() {
  chunkQueue_.sync([] {});
}

void Recorder::prepareEngine() {
  if (engine_) return;
  if (permissions_.micStatus() == kMicDenied) return;
  std::unique_ptr<AudioInput> engine = audio_.makeInput();
  if (!engine) return;
  const helper_io::AudioFormat format = engine->inputFormat();
  if (!(format.sampleRate > 0)) return;
  std::unique_ptr<helper_io::AudioConverter> converter = helper_io::AudioConverter::make(format, targetFormat());
  if (!converter) return;
  converter_ = std::move(converter);
  helper_io::debugLog("input format " + format.description());
  std::weak_ptr<Recorder> weak = weak_from_this();
  engine->installTap(kTapFrames, [weak](const helper_io::AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->onTapBuffer(buffer);
  });
  if (!engine->prepare()) {
    engine.reset();
    converter_.reset();
    return;
  }
  engine_ = std::move(engine);
  helper_io::debugLog("engine prepared");
}

Recorder::StartResult Recorder::startCapture(bool stream) {
  // A recording that runs, or that was stopped by a teardown and still waits for its
  // end, is never reset: a second start joins it.
  if (capturing()) return {};
  const bool join = open_;
  auto fail = [&](const char* code, const std::string& detail, bool withDetail) {
    if (!join) open_ = false;
    sendError(code, withDetail ? &detail : nullptr);
    return StartResult{false, code, detail};
  };
  if (permissions_.micStatus() == kMicDenied) return fail("mic-denied", "", false);
  prepareEngine();
  if (!engine_) return fail("capture-failed", "no input", true);
  if (!join) {
    std::lock_guard<std::mutex> hold(lock_);
    out_.clear();
    streaming_ = stream;
    seq_ = 0;
    frames_ = 0;
    peak_ = 0;
  }
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  if (!engine_->start(error)) return fail("capture-failed", error, true);
  open_ = true;
  capturing_.store(true, std::memory_order_release);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  helper_io::debugLog("engine started in " + std::to_string(took.count()) + " ms");
  return {};
}

void Recorder::onTapBuffer(const helper_io::AudioBuffer& buffer) {
  if (!capturing() || !converter_) return;
  helper_io::debugLog("tap " + std::to_string(buffer.frameLength()) + " frames");
  const auto capacity =
      helper_io::convertedCapacity(buffer.frameLength(), buffer.format().sampleRate, targetFormat().sampleRate);
  if (!capacity) return;
  auto output = helper_io::AudioBuffer::make(targetFormat(), *capacity);
  if (!output) return;
  std::string error;
  if (!converter_->convert(buffer, *output, helper_io::AudioConverter::InputEnd::kNoDataNow, error)) {
    helper_io::debugLog("convert error " + error);
    return;
  }
  const std::uint32_t n = output->frameLength();
  if (n == 0) {
    helper_io::debugLog("convert gave 0 frames");
    return;
  }
  const std::int16_t* samples = output->int16Data(0);
  if (!samples) return;
  std::vector<std::uint8_t> bytes(std::size_t{n} * 2);
  std::memcpy(bytes.data(), samples, bytes.size());

  std::lock_guard<std::mutex> hold(lock_);
  // finishCapture clears the flag before it takes the lock: a buffer that finds it
  // cleared here belongs to no recording.
  if (!capturing()) return;
  frames_ += n;
  std::int32_t bufferPeak = 0;
  double sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int32_t x = samples[i];
    const std::int32_t a = x == -32768 ? 32767 : (x < 0 ? -x : x);
    if (a > peak_) peak_ = a;
    if (a > bufferPeak) bufferPeak = a;
    sum += static_cast<double>(x) * x;
  }
  const double rms = helper_io::round3(std::sqrt(sum / n) / 32767.0);
  const double peak = helper_io::round3(bufferPeak / 32767.0);
  chunkQueue_.async([rms, peak] { helper_io::emitLine({{"event", "level"}, {"rms", rms}, {"peak", peak}}); });
  if (!streaming_) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return;
  }
  const std::int64_t seq = ++seq_;
  chunkQueue_.async([bytes = std::move(bytes), seq] {
    helper_io::emitLine(
        {{"event", "chunk"}, {"pcm16", helper_io::base64Encode(bytes)}, {"sampleRate", 16000}, {"seq", seq}});
  });
}

void Recorder::finishCapture() {
  capturing_.store(false, std::memory_order_release);
  if (engine_) engine_->pause();
  std::vector<std::uint8_t> out;
  bool streaming;
  std::int64_t seq, frames;
  std::int32_t peak;
  {
    std::lock_guard<std::mutex> hold(lock_);
    out.swap(out_);
    streaming = streaming_;
    streaming_ = false;
    seq = seq_;
    frames = frames_;
    peak = peak_;
  }
  // A recording that never started has nothing of its own to send.
  if (!open_) return;
  open_ = false;
  if (streaming) {
    const double seconds = helper_io::round3(frames / 16000.0);
    chunkQueue_.async([seconds, peak, seq] {
      helper_io::emitLine(
          {{"event", "audio-end"}, {"seconds", seconds}, {"peak", peak / 32767.0}, {"chunks", seq}});
    });
    return;
  }
  const std::size_t samples = out.size() / 2;
  helper_io::emitLine({{"event", "audio"},
                       {"pcm16", helper_io::base64Encode(out)},
                       {"sampleRate", 16000},
                       {"seconds", helper_io::round3(static_cast<double>(samples) / 16000.0)},
                       {"peak", peak / 32767.0}});
}

void Recorder::discardCapture() {
  capturing_.store(false, std::memory_order_release);
  if (engine_) engine_->pause();
  open_ = false;
  std::lock_guard<std::mutex> hold(lock_);
  out_.clear();
}

void Recorder::shutDownEngine() {
  capturing_.store(false, std::memory_order_release);
  if (engine_) {
    engine_->stop();
    engine_.reset();
  }
  converter_.reset();
}

}  // namespace qv_hotkey
