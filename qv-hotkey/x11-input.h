// Hot keys, the modifier monitor and the paste keystroke on X11.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "qv-hotkey/platform.h"
#include "qv-hotkey/x11-display.h"

namespace qv_hotkey {

// The keysym of one of our key codes; 0 when there is none.
unsigned long keysymForCode(std::uint32_t code);
// The X modifier mask of our modifier mask: command to Super (Mod4), option to Alt
// (Mod1), control and shift to themselves.
unsigned int xModifiersFor(std::uint32_t modifiers);

// Hot keys as passive key grabs on the root window, each also grabbed with the NumLock
// and CapsLock variants. A key that another client has grabbed gives the X error code
// (BadAccess, 10); a key this keyboard cannot type gives BadValue (2).
class X11HotKeys : public HotKeys {
 public:
  explicit X11HotKeys(X11Display& x);
  ~X11HotKeys() override;
  bool installHandler(Handler handler) override;
  std::int32_t registerKey(int id, std::uint32_t code, std::uint32_t modifiers) override;
  void unregisterKey(int id) override;

 private:
  struct Grab {
    int keycode;
    unsigned int modifiers;
  };
  bool onEvent(XEvent& event);
  std::vector<unsigned int> variants(unsigned int modifiers) const;

  X11Display& x_;
  Handler handler_;
  unsigned int numLockMask_ = Mod2Mask;
  std::map<int, Grab> grabs_;
  std::map<int, int> downKeycodeToId_;
};

// The global monitor from XInput2 raw events: key presses, modifier changes and button
// presses, reading only event types and modifier state. The state of the modifiers is
// read from the keyboard when the monitor starts and then kept from the raw presses and
// releases of the modifier keys.
class X11Monitor : public EventMonitor {
 public:
  explicit X11Monitor(X11Display& x);
  ~X11Monitor() override;
  std::optional<int> add(std::uint64_t mask, Handler handler) override;
  void remove(int token) override;

 private:
  bool onEvent(XEvent& event);
  std::uint64_t flagOfKeycode(int keycode);
  bool isLockKey(int keycode);
  void select(bool on);

  X11Display& x_;
  int opcode_ = -1;
  Handler handler_;
  std::uint64_t mask_ = 0;
  int token_ = 0;
  std::map<int, std::uint64_t> downModifiers_;  // keycode -> flag
};

// The paste shortcut, Ctrl+V, posted through the XTest extension.
class X11Keystrokes : public Keystrokes {
 public:
  explicit X11Keystrokes(X11Display& x);
  bool postPaste() override;
  bool available() const { return available_; }

 private:
  X11Display& x_;
  bool available_ = false;
};

}  // namespace qv_hotkey
