/*
 * Records the microphone as 16 kHz, 16-bit samples and reports it as JSON events. The main thread
 * starts and ends recordings, while onTapBuffer() runs on the engine's audio thread: it converts
 * each buffer, tallies it under lock_ and queues its lines on chunkQueue_, so writing to the host
 * does not hold up capture. A streaming recording sends its audio as chunks and closes with
 * "audio-end"; any other collects it in memory and sends it whole from finishCapture(). The engine
 * is only paused between recordings and is kept for the next one.
 */
#include "qv-hotkey/recorder.h"

#include <chrono>
#include <optional>

#include "helper-io/lines.h"
#include "helper-io/pcm-chunker.h"
#include "protocol/base64.h"

namespace qv_hotkey {

using helper_io::json;

struct Recording {
  // Guarded by the recorder's lock.
  std::vector<std::uint8_t> out;  // the audio of a recording that does not stream
  // Chosen at the start and kept to the end: it decides whether samples go out as chunks or
  // collect in out.
  bool streaming = false;
  // "chunk" events sent, 16 kHz frames captured, largest absolute sample, and what the
  // queue's bound left out.
  helper_io::ChunkTally tally;
  // Main thread only: finished or discarded.
  bool ended = false;
};

namespace {

void sendError(const std::string& code, const std::string* detail) {
  json event = {{"event", "error"}, {"error", code}};
  if (detail) event["detail"] = *detail;
  helper_io::emitLine(event);
}

}  // namespace

std::shared_ptr<Recorder> Recorder::make(Permissions& permissions, AudioSystem& audio) {
  // The recorder must be owned by a shared_ptr, because prepareEngine() takes a weak reference to
  // it for the tap.
  return std::shared_ptr<Recorder>(new Recorder(permissions, audio));
}

Recorder::Recorder(Permissions& permissions, AudioSystem& audio) : permissions_(permissions), audio_(audio) {}

Recorder::~Recorder() {
  // The engine stops first so that no tap call can queue more lines; flush() then waits for those
  // queued, whose blocks use this object.
  shutDownEngine();
  flush();
}

void Recorder::flush() {
  chunkQueue_.sync([] {});
}

void Recorder::prepareEngine() {
  if (engine_) return;
  // Only a denial stops here; with an undetermined status the input is still opened.
  if (permissions_.micStatus() == kMicDenied) return;
  std::unique_ptr<AudioInput> engine = audio_.makeInput();
  if (!engine) return;
  const helper_io::AudioFormat format = engine->inputFormat();
  if (!(format.sampleRate > 0)) return;
  std::unique_ptr<helper_io::PcmChunker> chunker = helper_io::PcmChunker::make(format);
  if (!chunker) return;
  // In place before the engine can run, because onTapBuffer() reads it without the lock.
  chunker_ = std::move(chunker);
  helper_io::debugLog("input format " + format.description());
  // The recorder owns the engine and the engine owns the tap, so a strong reference here would be
  // a cycle that keeps them all alive.
  std::weak_ptr<Recorder> weak = weak_from_this();
  engine->installTap(kTapFrames, [weak](const helper_io::AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->onTapBuffer(buffer);
  });
  if (!engine->prepare()) {
    engine.reset();
    chunker_.reset();
    return;
  }
  engine_ = std::move(engine);
  helper_io::debugLog("engine prepared");
}

Recorder::StartResult Recorder::startCapture(bool stream) {
  // A second start joins the running recording and ignores its own stream argument, so the mode
  // stays as first chosen.
  if (capturing()) return {true, "", "", current_};
  auto fail = [](const char* code, const std::string& detail, bool withDetail) {
    sendError(code, withDetail ? &detail : nullptr);
    return StartResult{false, code, detail, nullptr};
  };
  if (permissions_.micStatus() == kMicDenied) return fail("mic-denied", "", false);
  prepareEngine();
  if (!engine_) return fail("capture-failed", "no input", true);
  auto recording = std::make_shared<Recording>();
  recording->streaming = stream;
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  if (!engine_->start(error)) return fail("capture-failed", error, true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    current_ = recording;
  }
  // Set after current_, so a tap that sees the flag finds a recording. Buffers that arrive between
  // the engine's start and this line are discarded.
  capturing_.store(true, std::memory_order_release);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  helper_io::debugLog("engine started in " + std::to_string(took.count()) + " ms");
  return {true, "", "", std::move(recording)};
}

void Recorder::onTapBuffer(const helper_io::AudioBuffer& buffer) {
  // A cheap test before the conversion, which runs outside the lock; the flag is tested again once
  // the lock is held.
  if (!capturing() || !chunker_) return;
  helper_io::debugLog("tap " + std::to_string(buffer.frameLength()) + " frames");
  const std::optional<std::uint32_t> converted = chunker_->convert(buffer);
  if (!converted) return;
  const std::uint32_t n = *converted;
  if (n == 0) {
    helper_io::debugLog("convert gave 0 frames");
    return;
  }
  const std::int16_t* samples = chunker_->samples();
  const std::int16_t bufferPeak = helper_io::pcmPeak(samples, n);
  // Both figures are fractions of full scale: a peak sample of 16384 gives 16384 / 32767, which
  // rounds to 0.5.
  const double rms = helper_io::round3(helper_io::pcmRootMeanSquare(samples, n) / 32767.0);
  const double peak = helper_io::round3(bufferPeak / 32767.0);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples);
  const std::size_t byteCount = std::size_t{n} * 2;

  std::lock_guard<std::mutex> hold(lock_);
  // Stopping clears the flag before it takes the lock: a buffer that finds it cleared
  // here, or no recording, belongs to no recording.
  Recording* recording = current_.get();
  if (!capturing() || !recording) return;
  // Without room, a streaming recording loses the whole buffer, while any other keeps its audio
  // and goes without the level line.
  const bool room = backlog_.hasRoom(n);
  if (room) {
    endDropLocked(*recording);
  } else {
    dropLocked(*recording, n);
    // Returns before the buffer is counted, so the totals in "audio-end" cover only audio that was
    // queued for sending.
    if (recording->streaming) return;
  }
  recording->tally.count(n, bufferPeak);
  if (!recording->streaming) recording->out.insert(recording->out.end(), bytes, bytes + byteCount);
  if (!room) return;
  // The lines of one buffer go in one block: its "level", then its "chunk".
  backlog_.add(n);
  if (!recording->streaming) {
    chunkQueue_.async([this, rms, peak, n] {
      helper_io::emitLine({{"event", "level"}, {"rms", rms}, {"peak", peak}});
      backlog_.remove(n);
    });
    return;
  }
  // Numbered and queued under the same lock, so the order of numbers is the order of sending. A
  // dropped buffer takes no number and leaves no gap.
  const std::int64_t seq = recording->tally.nextSeq();
  // The bytes are copied because the block runs later, when chunker_ may have moved on to another
  // buffer.
  chunkQueue_.async([this, rms, peak, n, chunk = std::vector<std::uint8_t>(bytes, bytes + byteCount), seq] {
    helper_io::emitLine({{"event", "level"}, {"rms", rms}, {"peak", peak}});
    helper_io::emitLine(
        {{"event", "chunk"}, {"pcm16", protocol::base64_encode(chunk)}, {"sampleRate", 16000}, {"seq", seq}});
    backlog_.remove(n);
  });
}

void Recorder::dropLocked(Recording& recording, std::int64_t frames) {
  if (recording.tally.leaveOut(frames, recording.streaming)) {
    helper_io::debugLog(recording.streaming
                            ? "the host is not reading: the audio waiting for it has reached its bound; "
                              "dropping captured audio until it reads"
                            : "the host is not reading: the audio waiting for it has reached its bound; "
                              "leaving out level lines until it reads (the recording keeps its audio)");
  }
}

// Called when room returns and again when the recording finishes, so a stretch still open at the
// end is logged too.
void Recorder::endDropLocked(Recording& recording) {
  helper_io::ChunkTally::Stretch stretch;
  if (!recording.tally.endStretch(stretch)) return;
  if (recording.streaming) {
    helper_io::debugLog("dropped " + helper_io::chunkSecondsText(stretch.frames) + " s of audio (" +
                        std::to_string(stretch.buffers) + " chunks) while the host did not read");
  } else {
    helper_io::debugLog("left out " + std::to_string(stretch.buffers) + " level lines while the host did not read");
  }
}

void Recorder::stopCurrent() {
  capturing_.store(false, std::memory_order_release);
  // Paused before lock_ is taken. The tap can hold the audio loop's lock while it waits for lock_,
  // and pause() may need that loop's lock, so the opposite order could deadlock.
  if (engine_) engine_->pause();
  std::lock_guard<std::mutex> hold(lock_);
  current_.reset();
}

void Recorder::finishCapture(const std::shared_ptr<Recording>& recording) {
  if (!recording || recording->ended) return;
  // Shared with discardCapture(): whichever comes first settles the recording, and later calls do
  // nothing.
  recording->ended = true;
  if (recording == current_) stopCurrent();
  std::vector<std::uint8_t> out;
  bool streaming;
  helper_io::ChunkTally tally;
  {
    std::lock_guard<std::mutex> hold(lock_);
    endDropLocked(*recording);
    if (recording->tally.droppedTotal() > 0) {
      helper_io::debugLog("the recording dropped " + helper_io::chunkSecondsText(recording->tally.droppedTotal()) +
                          " s of audio in all; \"audio-end\" counts the " +
                          helper_io::chunkSecondsText(recording->tally.frames()) + " s sent");
    }
    // Moves the audio out under the lock, so the slow encoding can run without it.
    out.swap(recording->out);
    streaming = recording->streaming;
    tally = recording->tally;
  }
  if (streaming) {
    const double seconds = tally.seconds();
    const double peak = tally.peakRatio();
    const std::int64_t seq = tally.seq();
    // Goes through the queue so that it follows the last chunk.
    chunkQueue_.async([seconds, peak, seq] {
      helper_io::emitLine({{"event", "audio-end"}, {"seconds", seconds}, {"peak", peak}, {"chunks", seq}});
    });
    return;
  }
  // Two bytes a sample: 32000 bytes are 16000 samples, or 1 second. An empty recording still sends
  // its event, with 0 seconds.
  const std::size_t samples = out.size() / 2;
  helper_io::emitLine({{"event", "audio"},
                       {"pcm16", protocol::base64_encode(out)},
                       {"sampleRate", 16000},
                       {"seconds", helper_io::round3(static_cast<double>(samples) / 16000.0)},
                       {"peak", tally.peakRatio()}});
}

void Recorder::discardCapture(const std::shared_ptr<Recording>& recording) {
  if (!recording || recording->ended) return;
  recording->ended = true;
  if (recording == current_) stopCurrent();
  std::lock_guard<std::mutex> hold(lock_);
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<std::uint8_t>().swap(recording->out);
}

void Recorder::shutDownEngine() {
  capturing_.store(false, std::memory_order_release);
  if (engine_) {
    engine_->stop();
    engine_.reset();
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Drops only the recorder's own reference and sends no closing event; a caller that holds the
    // recording can still finish it.
    current_.reset();
  }
  // Comes after the engine has stopped, because a running tap would still be using the chunker.
  chunker_.reset();
}

}  // namespace qv_hotkey
