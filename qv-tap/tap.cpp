#include "qv-tap/tap.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "helper-io/lines.h"
#include "helper-io/pcm-chunker.h"
#include "protocol/base64.h"

namespace qv_tap {

using helper_io::AudioBuffer;
using helper_io::json;

std::string tapErrorDescription(int code, const std::string& text) {
  return "Error Domain=qv-tap Code=" + std::to_string(code) + " \"" + text + "\" UserInfo={NSLocalizedDescription=" +
         text + "}";
}

namespace {

// Largest magnitude of the float samples of `buffer`; 0 without float data. NaN samples
// do not count.
float floatMax(const AudioBuffer& buffer) {
  float best = 0.0f;
  const std::uint32_t areas = buffer.bufferCount();
  const std::size_t count = std::size_t{buffer.frameLength()} * (buffer.format().interleaved ? buffer.format().channels : 1);
  for (std::uint32_t a = 0; a < areas; ++a) {
    const float* data = buffer.floatData(a);
    if (data == nullptr) return 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
      const float v = std::fabs(data[i]);
      if (v > best) best = v;
    }
  }
  return best;
}

}  // namespace

Tap::Tap(CaptureBackend& backend, std::function<double()> wallMs, double maxBacklogSeconds)
    : backend_(backend),
      wallMs_(wallMs ? std::move(wallMs) : std::function<double()>(helper_io::nowMs)),
      debug_(helper_io::debugEnabled()),
      writer_(static_cast<std::int64_t>(maxBacklogSeconds * kOutputRate)) {}

Tap::~Tap() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = false;
    accepting_ = false;
    current_ = nullptr;
  }
  if (stream_) {
    std::string error;
    stream_->stopCapture(error);
    stream_.reset();
  }
}

double Tap::startStream() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_) throw CaptureError(tapErrorDescription(1, "already running"));
  }
  // Buffers a failed capture left queued go before anything of the new one.
  queue_.sync([] {});

  ShareableContent content;
  std::string error;
  if (!backend_.shareableContent(content, error)) throw CaptureError(error);
  if (content.displays.empty()) throw CaptureError(tapErrorDescription(2, "no display"));

  StreamConfiguration config;
  config.capturesAudio = true;
  config.excludesCurrentProcessAudio = true;
  config.sampleRate = 48000;
  config.channelCount = 2;
  config.width = 2;
  config.height = 2;
  config.minimumFrameIntervalSeconds = 1.0;
  config.showsCursor = false;
  std::unique_ptr<CaptureStream> stream = backend_.makeStream(ContentFilter{content.displays.front()}, config, *this);
  if (!stream) throw CaptureError("the capture stream could not be created");
  if (!stream->addStreamOutput(*this, StreamOutputType::kAudio, queue_, error)) throw CaptureError(error);

  const double startedAt = wallMs_();
  const double hostToWallMs = startedAt - backend_.hostTimeSeconds() * 1000.0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    tally_ = helper_io::ChunkTally{};
    startedAt_ = startedAt;
    hostToWallMs_ = hostToWallMs;
    starting_ = stream.get();
    startFailure_.clear();
  }

  const bool started = stream->startCapture(error);
  if (started) {
    stream_.reset();  // a stream that failed earlier
    stream_ = std::move(stream);
  }
  bool running = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    starting_ = nullptr;
    running = started && startFailure_.empty();
    if (running) {
      current_ = stream_.get();
      running_ = true;
      accepting_ = true;
      // Sent under the lock, so no chunk of this capture can come before it.
      sendLocked({{"event", "audio-start"},
                  {"source", "system"},
                  {"startedAt", helper_io::wholeMs(startedAt)},
                  {"sampleRate", kOutputRate}});
    } else if (started) {
      error = startFailure_;
    }
  }
  if (running) {
    writer_.drain();  // the reply to "start" comes after its "audio-start"
    return startedAt;
  }
  if (started) {
    // The capture failed while it started: it is not left running.
    std::string ignored;
    stream_->stopCapture(ignored);
    stream_.reset();
  }
  throw CaptureError(error);
}

void Tap::stopStream() {
  bool running = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running = running_ && stream_;
    if (running) {
      running_ = false;
      current_ = nullptr;  // a failure from here on is dropped
    }
  }
  if (running) {
    // The buffers delivered so far become chunks; those that arrive while the capture
    // stops are dropped.
    queue_.sync([this] {
      std::lock_guard<std::mutex> hold(mutex_);
      accepting_ = false;
    });
    std::string error;
    if (!stream_->stopCapture(error)) helper_io::debugLog("stop error " + error);
    stream_.reset();
    // No block of the capture runs after this.
    queue_.sync([] {});
    std::lock_guard<std::mutex> hold(mutex_);
    endDropLocked();
    if (tally_.droppedTotal() > 0) {
      helper_io::debugLog("the capture dropped " + helper_io::chunkSecondsText(tally_.droppedTotal()) +
                          " s of audio in all; \"audio-end\" counts the " + helper_io::chunkSecondsText(tally_.frames()) +
                          " s sent");
    }
    sendLocked({{"event", "audio-end"},
                {"source", "system"},
                {"seconds", tally_.seconds()},
                {"peak", tally_.peakRatio()},
                {"chunks", tally_.seq()}});
  }
  // Every line of the capture (its chunks, its end or its failure) is written before
  // the reply to "stop".
  writer_.drain();
}

void Tap::didStopWithError(CaptureStream& stream, const std::string& description) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (&stream == starting_) {
    if (startFailure_.empty()) startFailure_ = description.empty() ? "the capture stopped" : description;
    return;
  }
  // A failure of a capture that is stopping, or has ended, is dropped.
  if (!running_ || &stream != current_) return;
  running_ = false;
  accepting_ = false;
  current_ = nullptr;
  endDropLocked();
  // Under the lock: no chunk of this capture can follow it.
  sendLocked({{"event", "error"}, {"source", "system"}, {"error", "capture-failed"}, {"detail", description}});
}

void Tap::sendLocked(const json& event) {
  std::string line;
  if (helper_io::lineText(event, line)) writer_.send(line);
}

void Tap::dropLocked(std::int64_t frames) {
  if (tally_.leaveOut(frames, true)) {
    helper_io::debugLog("the host is not reading: the audio waiting for it has reached its bound; "
                        "dropping captured audio until it reads");
  }
}

void Tap::endDropLocked() {
  helper_io::ChunkTally::Stretch stretch;
  if (!tally_.endStretch(stretch)) return;
  helper_io::debugLog("dropped " + helper_io::chunkSecondsText(stretch.frames) + " s of audio (" +
                      std::to_string(stretch.buffers) + " buffers) while the host did not read");
}

void Tap::onSampleBuffer(SampleBuffer& buffer, StreamOutputType type) {
  if (type != StreamOutputType::kAudio) return;
  std::int64_t seqNow = 0;
  double hostToWallMs = 0.0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!accepting_) return;
    seqNow = tally_.seq();
    hostToWallMs = hostToWallMs_;
  }
  if (!buffer.audio || buffer.audio->frameLength() == 0) return;
  const AudioBuffer& input = *buffer.audio;

  if (!inFormat_ || *inFormat_ != input.format()) {
    inFormat_ = input.format();
    chunker_ = helper_io::PcmChunker::make(*inFormat_);
    helper_io::debugLog("input format " + inFormat_->description());
  }
  if (!chunker_) return;

  if (debug_ && seqNow % 50 == 0) {
    std::ostringstream text;
    text << "in frames " << input.frameLength() << " ch " << input.format().channels << " interleaved "
         << (input.format().interleaved ? "true" : "false") << " max " << floatMax(input) << " abl buffers "
         << input.bufferCount() << " bytes " << input.byteSize();
    helper_io::debugLog(text.str());
  }

  const std::optional<std::uint32_t> converted = chunker_->convert(input);
  if (!converted || *converted == 0) return;
  const std::uint32_t m = *converted;
  const std::int16_t* samples = chunker_->samples();

  const std::int16_t peak = helper_io::pcmPeak(samples, m);

  const double ts = buffer.presentationSeconds && std::isfinite(*buffer.presentationSeconds)
                        ? *buffer.presentationSeconds * 1000.0 + hostToWallMs
                        : wallMs_() - m / 16.0;
  // The line is built here rather than through a JSON object: it is written 50 times a
  // second and is mostly base64. Its keys are in byte order, as every line record's.
  std::string& line = line_;
  line.assign("{\"event\":\"chunk\",\"pcm16\":\"");
  protocol::base64_append(reinterpret_cast<const std::uint8_t*>(samples), std::size_t{m} * 2, line);
  line.append("\",\"sampleRate\":").append(std::to_string(kOutputRate)).append(",\"seq\":");
  const std::size_t seqAt = line.size();
  line.append(",\"source\":\"system\",\"ts\":").append(std::to_string(helper_io::wholeMs(ts))).append("}\n");

  std::lock_guard<std::mutex> hold(mutex_);
  if (!accepting_) return;  // the capture stopped meanwhile
  if (!writer_.hasRoom(m)) {
    dropLocked(m);
    return;
  }
  endDropLocked();
  tally_.count(m, peak);
  line.insert(seqAt, std::to_string(tally_.nextSeq()));
  writer_.send(line, m);
}

}  // namespace qv_tap
