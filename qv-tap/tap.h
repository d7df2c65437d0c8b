// The capture object of qv-tap: starts and stops one capture stream at a time, turns
// every audio buffer it delivers into 16 kHz mono 16-bit samples and writes them as
// "chunk" events between an "audio-start" and an "audio-end" event.
//
// Threads: startStream and stopStream run on the request task, one at a time; buffers
// arrive on the "qv-tap.audio" serial queue; a stream failure arrives on a thread of the
// backend's choosing. `running`, `stream` and the counters are guarded by one mutex,
// which is also held while an event of the capture is written, so that:
//   - "audio-start" is the first line of a capture and "audio-end" (or the failure's
//     "error" event) its last: a buffer or failure that arrives once the capture is
//     stopping is dropped;
//   - a failure during start fails the start instead of leaving a dead capture running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "helper-io/audio.h"
#include "helper-io/concurrency.h"
#include "qv-tap/capture.h"

namespace qvtap {

constexpr int kOutputRate = 16000;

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
  // 1970); tests give their own.
  explicit Tap(CaptureBackend& backend, std::function<double()> wallMs = {});
  ~Tap() override;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Starts a capture, writes "audio-start" and returns its start time (wall-clock
  // milliseconds). Throws CaptureError.
  double startStream();
  // Ends the running capture, if any, with its "audio-end" event. Never throws.
  void stopStream();

  // The queue that buffers are delivered on.
  helper_io::SerialQueue& queue() { return queue_; }

 private:
  void onSampleBuffer(SampleBuffer& buffer, StreamOutputType type) override;
  void didStopWithError(CaptureStream& stream, const std::string& description) override;

  // Converts one buffer; false when it gives no frames.
  bool convert(const helper_io::AudioBuffer& input, std::optional<helper_io::AudioBuffer>& output);

  CaptureBackend& backend_;
  std::function<double()> wallMs_;
  const helper_io::AudioFormat outFormat_ = helper_io::AudioFormat::int16(kOutputRate, 1, true);

  // Used only on the audio queue.
  std::unique_ptr<helper_io::AudioConverter> converter_;
  std::optional<helper_io::AudioFormat> inFormat_;
  std::uint64_t handled_ = 0;  // buffers converted, for the periodic debug line
  std::optional<helper_io::AudioBuffer> output_;  // the last converted buffer
  std::string line_;                              // the last chunk line

  std::mutex mutex_;  // guards what follows
  bool running_ = false;
  CaptureStream* current_ = nullptr;   // the stream of the running capture
  CaptureStream* starting_ = nullptr;  // the stream being started
  std::string startFailure_;           // its failure while starting
  std::int64_t seq_ = 0;
  std::int64_t frames_ = 0;
  std::int16_t peak_ = 0;
  double startedAt_ = 0.0;
  double hostToWallMs_ = 0.0;

  // Declared last: the stream is destroyed before the queue it delivers on.
  helper_io::SerialQueue queue_{"qv-tap.audio"};
  std::unique_ptr<CaptureStream> stream_;  // request task only
};

}  // namespace qvtap
