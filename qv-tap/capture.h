// The capture layer under qv-tap: screen-recording permission, the shareable displays,
// a capture stream that delivers audio sample buffers (samples with their format and a
// presentation time on the host clock) on a serial queue, start and stop, and the host
// clock itself.
//
// qv-tap runs on PulseAudio: the "displays" are the sound server's outputs (sinks), the
// default output first; a stream records the chosen output's monitor source, so it
// captures what the machine plays. Presentation times come from the stream's own timing
// (its latency), on the monotonic clock. The tests run it on a WAV-fed double of their own
// (tests/qv-tap/doubles).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper-io/audio.h"
#include "helper-io/concurrency.h"

namespace qv_tap {

// What a stream output receives.
enum class StreamOutputType { kScreen, kAudio };

// One capturable display. With PulseAudio: an output of the sound server.
struct Display {
  std::uint32_t displayId = 0;
  std::string name;    // the output's name
  std::string source;  // where its audio is recorded from (the output's monitor)
};

struct ShareableContent {
  std::vector<Display> displays;
};

struct ContentFilter {
  Display display;
};

struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  int width = 0;
  int height = 0;
  double minimumFrameIntervalSeconds = 0.0;
  bool showsCursor = true;
};

// One delivered sample buffer.
struct SampleBuffer {
  // The samples in their own format; none when the buffer carries no format.
  std::optional<helper_io::AudioBuffer> audio;
  // Host-clock seconds of the first frame; none, or a value that is not finite, when the
  // stream could not time the buffer.
  std::optional<double> presentationSeconds;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void onSampleBuffer(SampleBuffer& buffer, StreamOutputType type) = 0;
};

class CaptureStream;

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped on its own because of an error; called on a thread of the
  // backend's choosing. The delegate must not destroy or stop the stream from inside.
  virtual void didStopWithError(CaptureStream& stream, const std::string& description) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Delivers the buffers of `type` to `output`, each as one block on `queue`. Both must
  // outlive the stream. False with `error` set when the output cannot be added.
  virtual bool addStreamOutput(StreamOutput& output, StreamOutputType type, helper_io::SerialQueue& queue,
                               std::string& error) = 0;
  // Starts capturing and waits until the capture runs (true) or has failed (false, with
  // `error` set).
  virtual bool startCapture(std::string& error) = 0;
  // Stops capturing and waits for it; afterwards no further buffer is queued and the
  // delegate is not called any more. False with `error` set when stopping reported an
  // error (the capture has stopped all the same).
  virtual bool stopCapture(std::string& error) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Screen-recording permission: whether it is granted, and a request for it.
  virtual bool preflightScreenCaptureAccess() = 0;
  virtual bool requestScreenCaptureAccess() = 0;
  // Opens the system's screen-recording settings; true when they were opened.
  virtual bool openScreenRecordingSettings() = 0;
  // The displays that can be captured; false with `error` set when they cannot be had.
  virtual bool shareableContent(ShareableContent& content, std::string& error) = 0;
  // A new, not yet started stream.
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                                    StreamDelegate& delegate) = 0;
  // Current host-clock time in seconds (the clock of the presentation times).
  virtual double hostTimeSeconds() = 0;
};

// Host clock of the real backend: the monotonic clock, in seconds.
double monotonicSeconds();

// The PulseAudio backend.
std::unique_ptr<CaptureBackend> makePulseBackend();

}  // namespace qv_tap
