// The microphone recorder: an input tap on the default microphone, converted to 16 kHz
// mono 16-bit samples, with a "level" event per buffer and either numbered "chunk"
// events and an "audio-end" event (streaming) or one "audio" event at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper-io/audio.h"
#include "helper-io/concurrency.h"
#include "helper-io/pcm-chunker.h"
#include "qv-hotkey/platform.h"

namespace qv_hotkey {

// One recording: what it captured and its counters. It belongs to whoever started it
// (the key or the "record" operation), who ends it with finishCapture or
// discardCapture, or drops it. A recording stopped by shutDownEngine keeps what it had
// and takes nothing more; nothing of a later recording ever goes into it.
struct Recording;

// Lines wait on the chunk queue while the host does not read. They are bounded: a
// buffer whose lines would take the audio waiting past kMaxQueuedSeconds is not queued.
// A streaming recording drops it (chunk and level: it gets no "seq" and does not count
// in "audio-end", and a debug line reports each stretch of dropped audio); a recording
// that keeps its audio keeps it and leaves out only its "level" line.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr std::uint32_t kTapFrames = 2048;
  // Seconds of audio whose lines may wait for a host that does not read.
  static constexpr double kMaxQueuedSeconds = helper_io::kMaxWaitingSeconds;

  // Main-thread services: the permission store and the audio system.
  static std::shared_ptr<Recorder> make(Permissions& permissions, AudioSystem& audio);
  ~Recorder();

  // All of these run on the main thread.
  void prepareEngine();
  // Begins a recording. When it cannot start, sends the "error" event and returns the
  // event's code and detail, and no recording. A start while a recording runs joins
  // that one: both starters hold it, and the first to end it ends it for both.
  struct StartResult {
    bool ok = true;
    std::string error;
    std::string detail;
    std::shared_ptr<Recording> recording;
  };
  StartResult startCapture(bool stream);
  // Ends `recording` and sends its "audio" or "audio-end" event; stops capturing when it
  // is the running one. A recording that has ended already (or none) sends nothing.
  void finishCapture(const std::shared_ptr<Recording>& recording);
  // Ends `recording` without an event, dropping its audio.
  void discardCapture(const std::shared_ptr<Recording>& recording);
  // Stops and releases the engine. The running recording stops there; its owner still
  // holds what it captured.
  void shutDownEngine();

  bool capturing() const { return capturing_.load(std::memory_order_acquire); }
  // Waits until every line queued on the chunk queue so far is written (tests, exit).
  void flush();

 private:
  Recorder(Permissions& permissions, AudioSystem& audio);
  void onTapBuffer(const helper_io::AudioBuffer& buffer);
  // Stops capturing into the running recording (main thread).
  void stopCurrent();
  // Counts a buffer of `frames` that the bound left out of `recording`, and ends such a
  // stretch with its debug line (lock_ held).
  void dropLocked(Recording& recording, std::int64_t frames);
  void endDropLocked(Recording& recording);

  Permissions& permissions_;
  AudioSystem& audio_;
  std::unique_ptr<AudioInput> engine_;
  // Set before the tap can run and dropped only after the engine has stopped.
  std::unique_ptr<helper_io::PcmChunker> chunker_;
  std::atomic<bool> capturing_{false};

  // Guards current_ and the fields of every recording. current_ is written only on the
  // main thread.
  std::mutex lock_;
  std::shared_ptr<Recording> current_;
  // 16 kHz frames of the buffers whose lines wait on the chunk queue.
  helper_io::LineBacklog backlog_{static_cast<std::int64_t>(kMaxQueuedSeconds * helper_io::kChunkRate)};

  helper_io::SerialQueue chunkQueue_{"qv-hotkey.chunks"};
};

}  // namespace qv_hotkey
