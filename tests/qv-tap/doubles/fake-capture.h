// The capture layer's test double: a backend whose one display "plays" a fixed list of
// audio buffers, read from a WAV file (16-bit integer or 32-bit float samples, any rate
// and channel count) or given by a test.
//
// qv-tap-test-double (main.cpp) runs qv-tap on it in place of PulseAudio, fed with the WAV
// file of its first argument. Each started stream then delivers the whole file at once,
// in buffers of `frames` frames with presentation times that follow the samples: one
// buffer each time its duration has passed, as a real capture would, and then no more
// until it is stopped. Its second argument adds settings and faults, a comma-separated
// list (parseFakeFaults):
//
//   permission-denied       screen-recording permission is not granted, nor a request
//   request-refused         the permission request returns false (permission stays granted)
//   no-display              the shareable content lists no display
//   content-error           the shareable content cannot be had
//   start-error             starting the capture fails
//   stop-error              stopping the capture reports an error
//   fail-after=N            the stream fails after delivering N buffers
//   fail-during-start       the stream fails while it is starting
//   no-pts                  buffers carry no presentation time
//   invalid-pts             buffers carry an invalid (NaN) presentation time
//   format-change=N         from buffer N on, the audio comes as 32-bit float, two
//                           channels, not interleaved (the same sound)
//   deliver-during-start=N  N buffers arrive while the start still waits
//   deliver-on-stop         one buffer arrives while the capture stops
//   fail-on-stop            a failure arrives while the capture stops
//   frames=N                frames per buffer (default 1024)
//   speed=N                 buffers come N times faster than real time (default 1)
//   repeat=N                the recording plays N times over (default 1)
//
// Once a stream has delivered the whole recording, it writes the debug line
// "test double: the recording has been played".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qv-tap/capture.h"

namespace qv_tap {

struct FakeSettings {
  bool permissionDenied = false;
  bool requestRefused = false;
  bool noDisplay = false;
  bool contentError = false;
  bool startError = false;
  bool stopError = false;
  long failAfter = -1;
  bool failDuringStart = false;
  bool noPts = false;
  bool invalidPts = false;
  long formatChangeAt = -1;
  long deliverDuringStart = 0;
  bool deliverOnStop = false;
  bool failOnStop = false;
  std::uint32_t framesPerBuffer = 1024;
  long speed = 1;
  long repeat = 1;
  // Buffers flow only when the test calls FakeCapture::deliver (no delivery thread).
  bool manual = false;
};

// Reads the fault list into `settings`; false with `error` set for an unknown entry.
bool parseFakeFaults(const std::string& text, FakeSettings& settings, std::string& error);

// Reads a WAV file as one interleaved buffer; false with `error` set when it cannot.
bool readWav(const std::string& path, std::optional<helper_io::AudioBuffer>& audio, std::string& error);

class FakeStream;

class FakeCapture : public CaptureBackend {
 public:
  // `audio` is cut into buffers of settings.framesPerBuffer frames. `hostClock` is the
  // host clock (seconds); the monotonic clock by default.
  FakeCapture(FakeSettings settings, const helper_io::AudioBuffer& audio, std::function<double()> hostClock = {});
  // Each buffer as given (formats may differ); settings.framesPerBuffer is not used.
  FakeCapture(FakeSettings settings, std::vector<helper_io::AudioBuffer> buffers,
              std::function<double()> hostClock = {});
  ~FakeCapture() override;

  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  bool openScreenRecordingSettings() override;
  bool shareableContent(ShareableContent& content, std::string& error) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                            StreamDelegate& delegate) override;
  double hostTimeSeconds() override;

  // Manual mode: queues the next `count` buffers of the capturing stream and waits until
  // its queue has handled them. Returns how many were queued.
  std::size_t deliver(std::size_t count);
  // Makes the capturing stream fail with `description` (from the calling thread).
  void fail(const std::string& description);

  const FakeSettings& settings() const { return settings_; }
  const std::vector<helper_io::AudioBuffer>& buffers() const { return buffers_; }
  // The configuration of the last stream made.
  StreamConfiguration lastConfiguration() const;
  int streamsStarted() const { return started_.load(); }

 private:
  friend class FakeStream;

  FakeSettings settings_;
  std::vector<helper_io::AudioBuffer> buffers_;
  std::function<double()> hostClock_;
  std::atomic<int> started_{0};

  mutable std::mutex mutex_;  // guards what follows
  FakeStream* capturing_ = nullptr;
  StreamConfiguration lastConfig_;
};

}  // namespace qv_tap
