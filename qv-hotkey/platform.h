// The system services qv-hotkey stands on, as small interfaces: the program runs on
// the real desktop's (X11 and PulseAudio, desktop-platform.h), the tests on
// deterministic doubles (tests/qv-hotkey/doubles).
//
// Everything but AudioInput's tap block and MainLoop::post runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper-io/audio.h"

namespace qv_hotkey {

using Block = std::function<void()>;
using TimerId = std::uint64_t;

// The main thread's loop: posted blocks, cancellable timers and the clock that both the
// timers and the events' times read.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `block` on the main thread after the blocks posted before it. Any thread.
  virtual void post(Block block) = 0;
  // Runs `block` on the main thread `delayMs` milliseconds from now. Main thread.
  virtual TimerId schedule(double delayMs, Block block) = 0;
  // A cancelled timer never runs; an unknown or finished id is ignored. Main thread.
  virtual void cancel(TimerId id) = 0;
  // Wall-clock milliseconds since 1970, fraction kept (the loop's clock).
  virtual double nowMs() = 0;
  // Ends run() with `status` once the current block returns.
  virtual void quit(int status) = 0;
};

// System-wide hot keys. Codes and modifiers are the helper's own key codes and modifier
// mask (hot-key-text.h); the backend translates them.
class HotKeys {
 public:
  using Handler = std::function<void(int id, bool pressed)>;
  virtual ~HotKeys() = default;
  // Installs the handler of every hot-key event; false when it cannot be installed.
  virtual bool installHandler(Handler handler) = 0;
  // Registers hot key `id`; 0 on success, else a non-zero status (the key is taken).
  virtual std::int32_t registerKey(int id, std::uint32_t code, std::uint32_t modifiers) = 0;
  virtual void unregisterKey(int id) = 0;
};

// Event types and modifier flags of the global monitor.
enum MonitorEventType : int {
  kLeftMouseDown = 1,
  kRightMouseDown = 3,
  kKeyDown = 10,
  kFlagsChanged = 12,
  kOtherMouseDown = 25,
};
constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kControlFlag = 0x40000;
constexpr std::uint64_t kOptionFlag = 0x80000;
constexpr std::uint64_t kCommandFlag = 0x100000;
constexpr std::uint64_t kFunctionFlag = 0x800000;

struct MonitorEvent {
  int type = 0;
  std::uint64_t flags = 0;  // modifier flags, for every type
};

class EventMonitor {
 public:
  using Handler = std::function<void(const MonitorEvent&)>;
  virtual ~EventMonitor() = default;
  // Starts a global monitor of the event types in `mask` (bit n for type n); a token, or
  // nullopt when no monitor can be added.
  virtual std::optional<int> add(std::uint64_t mask, Handler handler) = 0;
  virtual void remove(int token) = 0;
};

// One pasteboard item: its types in order, each with its data.
struct PasteboardItem {
  std::vector<std::pair<std::string, std::string>> types;
  bool operator==(const PasteboardItem& other) const { return types == other.types; }
};

// The type of plain text.
inline constexpr const char* kStringType = "public.utf8-plain-text";

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The items with every type that gives data (an item without any stays, empty).
  virtual std::vector<PasteboardItem> items() = 0;
  virtual void clear() = 0;
  // Clears, then puts `text` on the pasteboard as its string type.
  virtual void setString(const std::string& text) = 0;
  // Writes `items` (after a clear); false when the pasteboard refused them.
  virtual bool write(const std::vector<PasteboardItem>& items) = 0;
  // Called on the main thread whenever another program has read the text that
  // setString placed (nullptr: no callback).
  virtual void setFetchHandler(Block handler) = 0;
};

class Keystrokes {
 public:
  virtual ~Keystrokes() = default;
  // Posts the paste shortcut (key down, key up); false when the events could not be made.
  virtual bool postPaste() = 0;
};

// Microphone authorisation statuses.
enum MicStatus : int { kMicNotDetermined = 0, kMicRestricted = 1, kMicDenied = 2, kMicAuthorized = 3 };

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual int micStatus() = 0;
  // Asks for microphone access; `done` may be called later, on any thread, or never.
  virtual void requestMic(std::function<void(bool granted)> done) = 0;
  virtual bool accessibilityTrusted(bool prompt) = 0;
  virtual bool preflightPostEvent() = 0;
  virtual bool requestPostEvent() = 0;
  // Opens a settings link; false when nothing was opened.
  virtual bool openUrl(const std::string& url) = 0;
};

// One capture engine on the default input. The tap block runs on the engine's own audio
// thread; once stop() (or the destructor) has returned it is never called again.
class AudioInput {
 public:
  using TapBlock = std::function<void(const helper_io::AudioBuffer& buffer)>;
  virtual ~AudioInput() = default;
  // The input's format; a sample rate of 0 when there is no usable input.
  virtual helper_io::AudioFormat inputFormat() = 0;
  // Installs the tap: buffers of `frames` frames in the input format.
  virtual void installTap(std::uint32_t frames, TapBlock block) = 0;
  virtual bool prepare() = 0;
  // Starts (or resumes) capture; false with `error` set when it cannot.
  virtual bool start(std::string& error) = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual std::unique_ptr<AudioInput> makeInput() = 0;
};

// Everything the helper uses, owned together.
struct Platform {
  MainLoop* loop = nullptr;
  std::unique_ptr<HotKeys> hotKeys;
  std::unique_ptr<EventMonitor> monitor;
  std::unique_ptr<Pasteboard> pasteboard;
  std::unique_ptr<Keystrokes> keystrokes;
  std::unique_ptr<Permissions> permissions;
  std::unique_ptr<AudioSystem> audio;
};

}  // namespace qv_hotkey
