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
#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr std::uint32_t kTapFrames = 2048;

  // Main-thread services: the permission store and the audio system.
  static std::shared_ptr<Recorder> make(Permissions& permissions, AudioSystem& audio);
  ~Recorder();

  // All of these run on the main thread.
  void prepareEngine();
  // Begins a recording. When it cannot start, sends the "error" event and returns the
  // event's code and detail. A start while a recording runs leaves that one alone.
  struct StartResult {
    bool ok = true;
    std::string error;
    std::string detail;
  };
  StartResult startCapture(bool stream);
  void finishCapture();
  void discardCapture();
  void shutDownEngine();

  bool capturing() const { return capturing_.load(std::memory_order_acquire); }
  bool hasEngine() const { return engine_ != nullptr; }
  // Waits until every line queued on the chunk queue so far is written (tests, exit).
  void flush();

 private:
  Recorder(Permissions& permissions, AudioSystem& audio);
  void onTapBuffer(const helper_io::AudioBuffer& buffer);

  Permissions& permissions_;
  AudioSystem& audio_;
  std::unique_ptr<AudioInput> engine_;
  // Set before the tap can run and dropped only after the engine has stopped.
  std::unique_ptr<helper_io::AudioConverter> converter_;
  std::atomic<bool> capturing_{false};
  // A recording was started and has not been finished or discarded (main thread).
  bool open_ = false;

  std::mutex lock_;
  std::vector<std::uint8_t> out_;
  bool streaming_ = false;
  std::int64_t seq_ = 0;
  std::int64_t frames_ = 0;
  std::int32_t peak_ = 0;

  helper_io::SerialQueue chunkQueue_{"qv-hotkey.chunks"};
};

}  // namespace qv_hotkey
