// Deterministic stand-ins for qv-hotkey's system services, for the tests in process and
// for qv-hotkey-test-double (main.cpp): scripted hot-key and monitor events, a
// pasteboard tests seed and read, a keystroke log, a permission store and a microphone
// fed from a WAV file in step with the main loop's (test) clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper-io/concurrency.h"
#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class FakeHotKeys : public HotKeys {
 public:
  bool installHandler(Handler handler) override;
  std::int32_t registerKey(int id, std::uint32_t code, std::uint32_t modifiers) override;
  void unregisterKey(int id) override;

  // Delivers a press or release of the key with this code and mask; false when no hot
  // key is registered for it.
  bool send(std::uint32_t code, std::uint32_t modifiers, bool pressed);
  // The next registration fails with `status` (once).
  void failNextRegistration(std::int32_t status) { failStatus_ = status; }
  void failHandler(bool fail) { failHandler_ = fail; }
  // id -> {code, modifiers}
  const std::map<int, std::pair<std::uint32_t, std::uint32_t>>& registered() const { return keys_; }

 private:
  Handler handler_;
  std::map<int, std::pair<std::uint32_t, std::uint32_t>> keys_;
  std::int32_t failStatus_ = 0;
  bool failHandler_ = false;
};

class FakeMonitor : public EventMonitor {
 public:
  std::optional<int> add(std::uint64_t mask, Handler handler) override;
  void remove(int token) override;
  // Delivers an event when a monitor is installed whose mask holds its type.
  bool send(const MonitorEvent& event);
  void failAdd(bool fail) { failAdd_ = fail; }
  bool active() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
  std::uint64_t mask_ = 0;
  int token_ = 0;
  bool failAdd_ = false;
};

class FakePasteboard : public Pasteboard {
 public:
  std::vector<PasteboardItem> items() override { return items_; }
  void clear() override { items_.clear(); }
  void setString(const std::string& text) override;
  bool write(const std::vector<PasteboardItem>& items) override;
  void setFetchHandler(Block handler) override { fetchHandler_ = std::move(handler); }

  // What another program reading the pasteboard sees; reading counts as fetching the
  // text that setString placed.
  std::vector<PasteboardItem> read();
  // Seeds the pasteboard.
  void seed(std::vector<PasteboardItem> items) { items_ = std::move(items); }
  void failWrites(bool fail) { failWrites_ = fail; }

 private:
  std::vector<PasteboardItem> items_;
  Block fetchHandler_;
  bool ownText_ = false;
  bool failWrites_ = false;
};

class FakeKeystrokes : public Keystrokes {
 public:
  bool postPaste() override;
  const std::vector<std::string>& log() const { return log_; }
  void fail(bool fail) { fail_ = fail; }

 private:
  std::vector<std::string> log_;
  bool fail_ = false;
};

class FakePermissions : public Permissions {
 public:
  int micStatus() override { return mic_; }
  void requestMic(std::function<void(bool granted)> done) override;
  bool accessibilityTrusted(bool prompt) override;
  bool preflightPostEvent() override { return postEvent_; }
  bool requestPostEvent() override;
  bool openUrl(const std::string& url) override;

  int mic_ = kMicNotDetermined;
  bool accessibility_ = false;
  bool postEvent_ = false;
  // What a microphone request answers: a status to store, or none (never answers).
  std::optional<int> micAnswer_ = kMicAuthorized;
  bool postEventAnswer_ = false;
  bool openResult_ = false;
  std::vector<std::string> opened_;
  std::vector<bool> prompts_;  // the prompt flag of every accessibility query
  // Microphone requests that never got an answer.
  std::vector<std::function<void(bool)>> unanswered_;
};

// 16-bit or 32-bit float PCM WAV contents, deinterleaved.
struct WavData {
  double sampleRate = 0;
  std::vector<std::vector<float>> channels;
};
// Reads a WAV file; nullopt when it is not one of the PCM forms above.
std::optional<WavData> readWav(const std::string& path);

// The microphone. Modes: a WAV file, played once from the start of every engine;
// "none" (no input: sample rate 0); "error:<text>" (starting fails with <text>).
class FakeAudio : public AudioSystem {
 public:
  FakeAudio(MainLoop& loop, std::string spec);
  std::unique_ptr<AudioInput> makeInput() override;

 private:
  MainLoop& loop_;
  std::string spec_;
  std::shared_ptr<const WavData> wav_;
};

// A platform of doubles, with typed access to each.
struct TestPlatform {
  explicit TestPlatform(MainLoop& loop, const std::string& micSpec = "none");
  Platform platform;
  FakeHotKeys* hotKeys;
  FakeMonitor* monitor;
  FakePasteboard* pasteboard;
  FakeKeystrokes* keystrokes;
  FakePermissions* permissions;
  FakeAudio* audio;
};

}  // namespace qv_hotkey
