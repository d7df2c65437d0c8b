// The capture object of qv-tap: starts and stops one capture stream at a time, turns
// every audio buffer it delivers into 16 kHz mono 16-bit samples and writes them as
// "chunk" events between an "audio-start" and an "audio-end" event.
//
// Threads: startStream and stopStream run on the request task, one at a time; buffers
// arrive on the "qv-tap.audio" serial queue (whose blocks may run on the stream's own
// thread, see SerialQueue::runOrAsync); a stream failure arrives on a thread of the
// backend's choosing. `running`, `stream` and the counters are guarded by one mutex.
//
// Every line of a capture goes through one EventWriter, in order, so that:
//   - "audio-start" is the first line of a capture and "audio-end" (or the failure's
//     "error" event) its last: a buffer or failure that arrives once the capture is
//     stopping is dropped;
//   - a failure during start fails the start instead of leaving a dead capture running;
//   - the capture never waits for the host: while the host does not read, chunks wait
//     in memory up to the writer's bound (kMaxBacklogSeconds of audio). Audio captured
//     beyond it is dropped: it gets no "seq", it does not count in "audio-end", and a
//     debug line reports each stretch of dropped audio. Everything the capture delivered
//     before a stop is written before its "audio-end", which "stop" waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "helper-io/audio.h"
#include "helper-io/concurrency.h"
#include "helper-io/lines.h"
#include "helper-io/pcm-chunker.h"
#include "qv-tap/capture.h"
#include "qv-tap/event-writer.h"

namespace qv_tap {

constexpr int kOutputRate = helper_io::kChunkRate;

// A failure of startStream; what() is the error's description.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Description of one of the tap's own errors (domain "qv-tap"), e.g. code 1 and
// "already running".
std::string tapErrorDescription(int code, const std::string& text);

class Tap : private StreamOutput, private StreamDelegate {
 public:
  // `backend` must outlive the tap. `wallMs` is the wall clock (milliseconds since
  // 1970); tests give their own, and may bound the audio that waits for the host
  // otherwise.
  explicit Tap(CaptureBackend& backend, std::function<double()> wallMs = {},
               double maxBacklogSeconds = kMaxBacklogSeconds);
  ~Tap() override;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Starts a capture, writes "audio-start" and returns its start time (wall-clock
  // milliseconds) once that line is written. Throws CaptureError.
  double startStream();
  // Ends the running capture, if any, with its "audio-end" event, and returns once
  // every line of the capture has been written. Never throws.
  void stopStream();

  // Waits until every line the tap has sent so far has been written (tests).
  void drainLines() { writer_.drain(); }

  // The queue that buffers are delivered on.
  helper_io::SerialQueue& queue() { return queue_; }

 private:
  void onSampleBuffer(SampleBuffer& buffer, StreamOutputType type) override;
  void didStopWithError(CaptureStream& stream, const std::string& description) override;

  // Writes `event` through the writer (mutex_ held).
  void sendLocked(const helper_io::json& event);
  // Counts a converted buffer of `frames` frames that the bound made the capture drop,
  // and ends such a stretch with its debug line (mutex_ held).
  void dropLocked(std::int64_t frames);
  void endDropLocked();

  CaptureBackend& backend_;
  std::function<double()> wallMs_;
  const bool debug_;  // debug lines are on (fixed at start-up)

  // Used only on the audio queue.
  std::unique_ptr<helper_io::PcmChunker> chunker_;
  std::optional<helper_io::AudioFormat> inFormat_;
  std::string line_;  // the last chunk line

  std::mutex mutex_;  // guards what follows
  bool running_ = false;               // a capture runs (until stop or failure)
  bool accepting_ = false;             // its buffers become chunks (until stop begins)
  CaptureStream* current_ = nullptr;   // the stream of the running capture
  CaptureStream* starting_ = nullptr;  // the stream being started
  std::string startFailure_;           // its failure while starting
  helper_io::ChunkTally tally_;        // chunks, frames, peak and dropped audio of the capture
  double startedAt_ = 0.0;
  double hostToWallMs_ = 0.0;

  // Declared last, in this order: the stream is destroyed before the queue it delivers
  // on, and the queue, whose blocks send lines, before the writer.
  EventWriter writer_;
  helper_io::SerialQueue queue_{"qv-tap.audio"};
  std::unique_ptr<CaptureStream> stream_;  // request task only
};

}  // namespace qv_tap
