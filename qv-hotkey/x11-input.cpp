/*
 * Turns key codes and modifier bits into X key grabs, reports presses and releases of the grabbed
 * keys, watches raw keyboard and button input, and injects Ctrl+V. The hot keys and the monitor
 * each add a handler to the shared display and take different events: KeyPress and KeyRelease for
 * the first, XInput2 generic events for the second. X11HotKeys remembers which grabbed keys are
 * down and X11Monitor which modifiers are; these maps filter out repeats, match a release to its
 * press and supply the flags sent with monitor events.
 */
#include "qv-hotkey/x11-input.h"

#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "helper-io/lines.h"
#include "qv-hotkey/hot-key-text.h"

namespace qv_hotkey {

// Gives 0 for a code outside the table, which registerKey reports as BadValue; 49, for instance,
// gives XK_space.
unsigned long keysymForCode(std::uint32_t code) {
  static const std::map<std::uint32_t, unsigned long> table = {
      {0, XK_a},          {11, XK_b},           {8, XK_c},          {2, XK_d},          {14, XK_e},
      {3, XK_f},          {5, XK_g},            {4, XK_h},          {34, XK_i},         {38, XK_j},
      {40, XK_k},         {37, XK_l},           {46, XK_m},         {45, XK_n},         {31, XK_o},
      {35, XK_p},         {12, XK_q},           {15, XK_r},         {1, XK_s},          {17, XK_t},
      {32, XK_u},         {9, XK_v},            {13, XK_w},         {7, XK_x},          {16, XK_y},
      {6, XK_z},          {29, XK_0},           {18, XK_1},         {19, XK_2},         {20, XK_3},
      {21, XK_4},         {23, XK_5},           {22, XK_6},         {26, XK_7},         {28, XK_8},
      {25, XK_9},         {24, XK_equal},       {27, XK_minus},     {30, XK_bracketright}, {33, XK_bracketleft},
      {39, XK_apostrophe}, {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},     {44, XK_slash},
      {47, XK_period},    {50, XK_grave},       {36, XK_Return},    {48, XK_Tab},       {49, XK_space},
      {51, XK_BackSpace}, {117, XK_Delete},     {53, XK_Escape},    {115, XK_Home},     {119, XK_End},
      {116, XK_Prior},    {121, XK_Next},       {123, XK_Left},     {124, XK_Right},    {125, XK_Down},
      {126, XK_Up},       {122, XK_F1},         {120, XK_F2},       {99, XK_F3},        {118, XK_F4},
      {96, XK_F5},        {97, XK_F6},          {98, XK_F7},        {100, XK_F8},       {101, XK_F9},
      {109, XK_F10},      {103, XK_F11},        {111, XK_F12},      {105, XK_F13},      {107, XK_F14},
      {113, XK_F15},      {106, XK_F16},        {64, XK_F17},       {79, XK_F18},       {80, XK_F19},
      {90, XK_F20},
  };
  const auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

// Command becomes Mod4 and Option Mod1, by convention the Super and Alt modifiers; other bits are
// ignored. kCmdKey with kShiftKey gives 64 | 1 = 65.
unsigned int xModifiersFor(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kCmdKey) mask |= Mod4Mask;
  if (modifiers & kOptionKey) mask |= Mod1Mask;
  if (modifiers & kControlKey) mask |= ControlMask;
  if (modifiers & kShiftKey) mask |= ShiftMask;
  return mask;
}

// ---- Hot keys ----

X11HotKeys::X11HotKeys(X11Display& x) : x_(x) {
  if (!x_.open()) return;
  Display* d = x_.display();
  // The modifier that NumLock sets, from the modifier map.
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    const KeyCode numLock = XKeysymToKeycode(d, XK_Num_Lock);
    // The map has eight rows of max_keypermod keycodes, and a match in row 4 gives 1 << 4,
    // Mod2Mask. Unused places hold 0, so a keyboard without NumLock must skip the search.
    for (int mod = 0; mod < 8 && numLock; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == numLock) numLockMask_ = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }
  // A held key repeats presses only, without releases in between.
  XkbSetDetectableAutoRepeat(d, True, nullptr);
  x_.addHandler([this](XEvent& event) { return onEvent(event); });
}

X11HotKeys::~X11HotKeys() {
  if (!x_.open()) return;
  // Copied first because unregisterKey erases from grabs_.
  std::vector<int> ids;
  for (const auto& [id, grab] : grabs_) ids.push_back(id);
  for (int id : ids) unregisterKey(id);
}

bool X11HotKeys::installHandler(Handler handler) {
  if (!x_.open()) return false;
  handler_ = std::move(handler);
  return true;
}

// A grab matches the exact modifier state, so CapsLock or NumLock being on would otherwise hide
// the key. For ControlMask (4) with NumLock on Mod2Mask (16) the grabs are 4, 6, 20 and 22.
std::vector<unsigned int> X11HotKeys::variants(unsigned int modifiers) const {
  return {modifiers, modifiers | LockMask, modifiers | numLockMask_, modifiers | LockMask | numLockMask_};
}

// Replaces any grab held under `id`, dropping it first, so a failed grab leaves the id
// unregistered. Returns 0 on success, -1 without a display, BadValue when no key matches, or the X
// error, such as BadAccess when another client holds the combination.
std::int32_t X11HotKeys::registerKey(int id, std::uint32_t code, std::uint32_t modifiers) {
  if (!x_.open()) return -1;
  unregisterKey(id);
  Display* d = x_.display();
  const unsigned long keysym = keysymForCode(code);
  const KeyCode keycode = keysym ? XKeysymToKeycode(d, keysym) : 0;
  if (keycode == 0) return BadValue;
  const unsigned int mask = xModifiersFor(modifiers);
  x_.beginTrap();
  for (unsigned int variant : variants(mask)) {
    XGrabKey(d, keycode, variant, x_.root(), False, GrabModeAsync, GrabModeAsync);
  }
  const int error = x_.endTrap();
  if (error != 0) {
    // Some variants may have been grabbed before one failed; none may stay behind.
    x_.beginTrap();
    for (unsigned int variant : variants(mask)) XUngrabKey(d, keycode, variant, x_.root());
    x_.endTrap();
    return error;
  }
  grabs_[id] = {keycode, mask};
  return 0;
}

void X11HotKeys::unregisterKey(int id) {
  const auto it = grabs_.find(id);
  if (it == grabs_.end()) return;
  Display* d = x_.display();
  x_.beginTrap();
  for (unsigned int variant : variants(it->second.modifiers)) {
    XUngrabKey(d, it->second.keycode, variant, x_.root());
  }
  x_.endTrap();
  // Forgets a press still held, so its release is not reported for an id that is gone.
  for (auto down = downKeycodeToId_.begin(); down != downKeycodeToId_.end();) {
    down = down->second == id ? downKeycodeToId_.erase(down) : std::next(down);
  }
  grabs_.erase(it);
}

bool X11HotKeys::onEvent(XEvent& event) {
  if (event.type != KeyPress && event.type != KeyRelease) return false;
  const int keycode = static_cast<int>(event.xkey.keycode);
  if (event.type == KeyPress) {
    // A key held down repeats its press: the hot key was pressed once.
    if (downKeycodeToId_.count(keycode)) return true;
    // Lock and button bits are dropped to compare with the grabbed mask: Control with NumLock on
    // Mod2 arrives as 20 and becomes 4.
    const unsigned int state = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (const auto& [id, grab] : grabs_) {
      if (grab.keycode == keycode && grab.modifiers == state) {
        downKeycodeToId_[keycode] = id;
        if (handler_) handler_(id, true);
        return true;
      }
    }
    return false;
  }
  // A release belongs to the hot key whose press it ends, whatever the modifiers are now.
  const auto down = downKeycodeToId_.find(keycode);
  if (down == downKeycodeToId_.end()) return false;
  const int id = down->second;
  downKeycodeToId_.erase(down);
  if (handler_) handler_(id, false);
  return true;
}

// ---- Monitor ----

X11Monitor::X11Monitor(X11Display& x) : x_(x) {
  if (!x_.open()) return;
  int event, error;
  if (!XQueryExtension(x_.display(), "XInputExtension", &opcode_, &event, &error)) {
    // -1 marks the monitor as unusable, and add then returns no token.
    opcode_ = -1;
    return;
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(x_.display(), &major, &minor) != Success) {
    opcode_ = -1;
    return;
  }
  x_.addHandler([this](XEvent& e) { return onEvent(e); });
}

X11Monitor::~X11Monitor() {
  if (handler_) select(false);
}

void X11Monitor::select(bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(x_.display(), x_.root(), &mask, 1);
  XFlush(x_.display());
}

// Holds one handler at a time: a second add replaces the first, and the raised token makes remove
// ignore the earlier one.
std::optional<int> X11Monitor::add(std::uint64_t mask, Handler handler) {
  if (opcode_ < 0) return std::nullopt;
  handler_ = std::move(handler);
  mask_ = mask;
  select(true);
  // Modifiers already held count from the start: a Shift held before the monitor
  // started spoils an Alt hold as one pressed later does. The keymap is read after the
  // selection, so a change in between also comes as a raw event.
  downModifiers_.clear();
  char keymap[32] = {0};
  XQueryKeymap(x_.display(), keymap);
  for (int keycode = 8; keycode < 256; ++keycode) {
    // XQueryKeymap gives one bit per keycode: keycode 50 is bit 2 of byte 6. Keycodes start at 8.
    if (!(keymap[keycode / 8] & (1 << (keycode % 8)))) continue;
    if (const std::uint64_t flag = flagOfKeycode(keycode)) downModifiers_[keycode] = flag;
  }
  return ++token_;
}

void X11Monitor::remove(int token) {
  if (token != token_ || !handler_) return;
  handler_ = nullptr;
  select(false);
}

std::uint64_t X11Monitor::flagOfKeycode(int keycode) {
  // The first level of the first group is read, so the answer does not depend on the modifiers
  // held now.
  switch (XkbKeycodeToKeysym(x_.display(), static_cast<KeyCode>(keycode), 0, 0)) {
    case XK_Shift_L:
    case XK_Shift_R:
      return kShiftFlag;
    case XK_Control_L:
    case XK_Control_R:
      return kControlFlag;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return kOptionFlag;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
      return kCommandFlag;
    default:
      return 0;
  }
}

bool X11Monitor::isLockKey(int keycode) {
  const KeySym sym = XkbKeycodeToKeysym(x_.display(), static_cast<KeyCode>(keycode), 0, 0);
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock;
}

bool X11Monitor::onEvent(XEvent& event) {
  if (event.type != GenericEvent || event.xcookie.extension != opcode_) return false;
  if (!XGetEventData(x_.display(), &event.xcookie)) return true;
  const int type = event.xcookie.evtype;
  const int detail = static_cast<const XIRawEvent*>(event.xcookie.data)->detail;
  // Frees what the cookie's data points to, which is why detail was copied out before.
  XFreeEventData(x_.display(), &event.xcookie);
  if (!handler_) return true;
  auto flags = [this] {
    std::uint64_t f = 0;
    for (const auto& [keycode, flag] : downModifiers_) f |= flag;
    return f;
  };
  MonitorEvent out;
  if ((type == XI_RawKeyPress || type == XI_RawKeyRelease) && isLockKey(detail)) {
    // The lock keys change the modifier state, not the keys typed: a flags change
    // that carries none of the hold's flags of its own.
    if (type == XI_RawKeyRelease) return true;
    out.type = kFlagsChanged;
  } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
    const std::uint64_t flag = flagOfKeycode(detail);
    // An ordinary key counts on its press only; its release is not reported.
    if (flag == 0) {
      if (type == XI_RawKeyRelease) return true;
      out.type = kKeyDown;
    } else {
      if (type == XI_RawKeyPress) {
        if (downModifiers_.count(detail)) return true;  // a repeat
        downModifiers_[detail] = flag;
      } else {
        downModifiers_.erase(detail);
      }
      out.type = kFlagsChanged;
    }
  } else if (type == XI_RawButtonPress) {
    if (detail >= 4 && detail <= 7) return true;  // wheel steps are not clicks
    // Button 1 is left and 3 is right; 2 and those from 8 up count as other.
    out.type = detail == 1 ? kLeftMouseDown : detail == 3 ? kRightMouseDown : kOtherMouseDown;
  } else {
    return true;
  }
  // Computed after the map was updated, so releasing Alt while Shift is held reports kShiftFlag
  // alone; with both Shift keys down, releasing one keeps the flag.
  out.flags = flags();
  // Tested only after downModifiers_ is up to date, so kinds that the mask leaves out still keep
  // the flags right. Type 12 needs bit 12, which is 4096.
  if (!(mask_ & (std::uint64_t{1} << out.type))) return true;
  // The handler may call remove, which clears handler_, while it is running.
  Handler handler = handler_;
  handler(out);
  return true;
}

// ---- Keystrokes ----

X11Keystrokes::X11Keystrokes(X11Display& x) : x_(x) {
  if (!x_.open()) return;
  int event, error, major, minor;
  available_ = XTestQueryExtension(x_.display(), &event, &error, &major, &minor);
}

// Presses Control, then V, and releases them in reverse. True means that Xlib accepted the
// requests, not that a window has pasted.
bool X11Keystrokes::postPaste() {
  if (!available_) return false;
  Display* d = x_.display();
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  if (control == 0 || v == 0) return false;
  const bool ok = XTestFakeKeyEvent(d, control, True, CurrentTime) && XTestFakeKeyEvent(d, v, True, CurrentTime) &&
                  XTestFakeKeyEvent(d, v, False, CurrentTime) && XTestFakeKeyEvent(d, control, False, CurrentTime);
  XFlush(d);
  return ok;
}

}  // namespace qv_hotkey
