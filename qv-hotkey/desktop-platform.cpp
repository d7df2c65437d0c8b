#include "qv-hotkey/desktop-platform.h"

#include "qv-hotkey/pulse-input.h"
#include "qv-hotkey/x11-clipboard.h"
#include "qv-hotkey/x11-display.h"
#include "qv-hotkey/x11-input.h"

namespace qv_hotkey {

namespace {

// Permissions on this desktop: the microphone counts as authorised when PulseAudio has
// a source to capture from; accessibility and posting events need only the X display
// (and XTest); there are no settings panes to open.
class DesktopPermissions : public Permissions {
 public:
  DesktopPermissions(X11Display& x, X11Keystrokes& keys) : x_(x), keys_(keys) {}
  int micStatus() override { return pulseHasCaptureSource() ? kMicAuthorized : kMicNotDetermined; }
  void requestMic(std::function<void(bool granted)> done) override { done(micStatus() == kMicAuthorized); }
  bool accessibilityTrusted(bool) override { return x_.open(); }
  bool preflightPostEvent() override { return x_.open() && keys_.available(); }
  bool requestPostEvent() override { return preflightPostEvent(); }
  bool openUrl(const std::string&) override { return false; }

 private:
  X11Display& x_;
  X11Keystrokes& keys_;
};

class Desktop : public DesktopPlatform {
 public:
  explicit Desktop(PollLoop& loop) : x_(loop) {
    platform_.loop = &loop;
    auto keys = std::make_unique<X11Keystrokes>(x_);
    platform_.permissions = std::make_unique<DesktopPermissions>(x_, *keys);
    platform_.keystrokes = std::move(keys);
    platform_.hotKeys = std::make_unique<X11HotKeys>(x_);
    platform_.monitor = std::make_unique<X11Monitor>(x_);
    platform_.pasteboard = std::make_unique<X11Clipboard>(x_);
    platform_.audio = std::make_unique<PulseAudioSystem>();
  }
  ~Desktop() override {
    // The services go before the display they use.
    platform_.hotKeys.reset();
    platform_.monitor.reset();
    platform_.pasteboard.reset();
    platform_.permissions.reset();
    platform_.keystrokes.reset();
    platform_.audio.reset();
  }
  Platform& platform() override { return platform_; }
  void beforeExit() override {
    if (x_.open()) XSync(x_.display(), False);
  }

 private:
  X11Display x_;
  Platform platform_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> openDesktopPlatform(PollLoop& loop) { return std::make_unique<Desktop>(loop); }

}  // namespace qv_hotkey
