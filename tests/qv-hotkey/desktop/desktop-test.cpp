// qv-hotkey on the real X display (the private Xvfb of the test script): key grabs
// pressed with XTest, the Alt hold, the tap key, a paste through the CLIPBOARD into a
// small X client of the test's own, and key recordings from the private PulseAudio
// server.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/qv-hotkey/sink-player.h"
#include "tests/support/process-harness.h"

// Xlib's macros (None, Bool, Status) last: they clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using nlohmann::json;
using qvtest::Millis;

constexpr Millis kWait{10000};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    helper_ = std::make_unique<qvtest::Process>(QV_HOTKEY_BIN, std::vector<std::string>{});
    ASSERT_EQ(helper_->read_line(kWait), R"({"helper":"qv-hotkey","ready":true,"version":"0.4.0"})");
  }
  void TearDown() override {
    if (helper_) {
      helper_->write_json({{"id", "end"}, {"op", "shutdown"}});
      helper_->wait(kWait);
    }
    if (display_) XCloseDisplay(display_);
  }

  json ask(const json& request) {
    helper_->write_json(request);
    const auto line = helper_->read_json(kWait);
    return line ? *line : json();
  }
  json next() {
    const auto line = helper_->read_json(kWait);
    return line ? *line : json();
  }
  void keys(std::initializer_list<KeySym> syms, bool down) {
    for (KeySym sym : syms) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  std::unique_ptr<qvtest::Process> helper_;
};

TEST_F(Desktop, ArmedKeyTapKeyAndAKeyHeldElsewhere) {
  EXPECT_EQ(ask({{"id", 1}, {"op", "arm"}, {"key", "cmd+shift+space"}, {"record", false}})["ok"], true);
  keys({XK_Super_L, XK_Shift_L, XK_space}, true);
  EXPECT_EQ(next(), json({{"event", "keydown"}}));
  keys({XK_space, XK_Shift_L, XK_Super_L}, false);
  const json up = next();
  EXPECT_EQ(up["event"], "keyup");
  EXPECT_GE(up["heldMs"].get<int>(), 60);

  EXPECT_EQ(ask({{"id", 2}, {"op", "tap"}, {"key", "ctrl+t"}})["ok"], true);
  keys({XK_Control_L, XK_t}, true);
  keys({XK_t, XK_Control_L}, false);
  const json tap = next();
  EXPECT_EQ(tap["event"], "tap");
  EXPECT_EQ(tap["key"], "ctrl+t");
  EXPECT_TRUE(tap["at"].is_number());
  // A tap key held down long enough to repeat is still one press.
  unsigned int delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval));
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 10, 10);
  keys({XK_Control_L, XK_t}, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server repeats the key meanwhile
  keys({XK_t, XK_Control_L}, false);
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay, interval);
  XSync(display_, False);
  EXPECT_EQ(next()["event"], "tap");
  EXPECT_EQ(ask({{"id", "sync"}, {"op", "ping"}})["id"], "sync");

  // Another client holds ctrl+y: the grab fails with the server's status.
  XGrabKey(display_, XKeysymToKeycode(display_, XK_y), ControlMask, DefaultRootWindow(display_), False,
           GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
  EXPECT_EQ(ask({{"id", 3}, {"op", "tap"}, {"key", "ctrl+y"}}),
            json({{"id", 3}, {"error", "register-failed"}, {"status", 10}, {"key", "ctrl+y"}}));
  XUngrabKey(display_, XKeysymToKeycode(display_, XK_y), ControlMask, DefaultRootWindow(display_));
  XSync(display_, False);
}

TEST_F(Desktop, AltHoldAndASpoiledHold) {
  EXPECT_EQ(ask({{"id", 1}, {"op", "arm"}, {"key", "alt"}, {"holdMs", 100}, {"record", false}})["trusted"], true);
  keys({XK_Alt_L}, true);
  EXPECT_EQ(next(), json({{"event", "keydown"}}));
  keys({XK_Alt_L}, false);
  const json up = next();
  EXPECT_EQ(up["event"], "keyup");
  EXPECT_GE(up["heldMs"].get<int>(), 0);

  keys({XK_Alt_L}, true);
  EXPECT_EQ(next(), json({{"event", "keydown"}}));
  keys({XK_a}, true);
  const json cancel = next();
  EXPECT_EQ(cancel["event"], "cancel");
  EXPECT_EQ(cancel["why"], "key");
  keys({XK_a, XK_Alt_L}, false);
  EXPECT_EQ(ask({{"id", 2}, {"op", "ping"}})["id"], 2);  // nothing came in between

  // Caps Lock changes the modifier state only: it neither spoils a hold nor ends it.
  keys({XK_Alt_L}, true);
  EXPECT_EQ(next(), json({{"event", "keydown"}}));
  keys({XK_Caps_Lock}, true);
  keys({XK_Caps_Lock}, false);
  keys({XK_Alt_L}, false);
  EXPECT_EQ(next()["event"], "keyup");
  keys({XK_Caps_Lock}, true);  // back off
  keys({XK_Caps_Lock}, false);
  EXPECT_EQ(ask({{"id", 3}, {"op", "ping"}})["id"], 3);
}

// A modifier held before the hold is armed spoils it as one pressed later does.
TEST_F(Desktop, AModifierHeldBeforeArmingSpoilsTheHold) {
  keys({XK_Shift_L}, true);
  EXPECT_EQ(ask({{"id", 1}, {"op", "arm"}, {"key", "alt"}, {"holdMs", 100}, {"record", false}})["ok"], true);
  keys({XK_Alt_L}, true);
  // A reply that the helper's own timer sends 200 ms later: a hold that had started
  // would have written its keydown before it.
  EXPECT_EQ(ask({{"id", 2}, {"op", "inject"}, {"text", ""}, {"dryRun", true}, {"restoreMs", 200}}),
            json({{"id", 2}, {"ok", true}, {"posted", false}, {"restored", true}, {"dryRun", true}}));
  keys({XK_Alt_L, XK_Shift_L}, false);
  // Alt alone holds again.
  keys({XK_Alt_L}, true);
  EXPECT_EQ(next(), json({{"event", "keydown"}}));
  keys({XK_Alt_L}, false);
  EXPECT_EQ(next()["event"], "keyup");
}

// Key recordings of the PulseAudio server's default source, the monitor of the sink
// the test plays into.
class DesktopRecording : public Desktop {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio server";
    Desktop::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    player_ = qvtest::playIntoSink(QV_SAMPLE_JFK);
    ASSERT_TRUE(player_);
  }
  // The lines up to and including the first that `stop` accepts, within kWait.
  template <typename Stop>
  std::vector<json> until(Stop stop) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      const auto line = left.count() > 0 ? helper_->read_json(left) : std::nullopt;
      if (!line) {
        ADD_FAILURE() << "the line waited for did not come; stderr: " << helper_->stderr_text();
        return out;
      }
      out.push_back(*line);
      if (stop(*line)) return out;
    }
  }
  std::vector<json> untilEvent(const std::string& name) {
    return until([&](const json& line) { return line.value("event", "") == name; });
  }
  std::vector<json> untilReply(const json& id) {
    return until([&](const json& line) { return line.contains("id") && line["id"] == id; });
  }
  static std::vector<json> events(const std::vector<json>& lines, const std::string& name) {
    std::vector<json> out;
    for (const auto& line : lines) {
      if (line.value("event", "") == name) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<qvtest::Process> player_;
};

// A recording that "disarm" or a re-arm tears down ends there: the next recording has
// its own kind, numbering and audio.
TEST_F(DesktopRecording, ATornDownRecordingStaysOutOfTheNext) {
  // A streaming key recording, disarmed while the key is held, then a "record".
  helper_->write_json({{"id", 1}, {"op", "arm"}, {"key", "f9"}, {"stream", true}});
  untilReply(1);
  keys({XK_F9}, true);
  untilEvent("chunk");
  helper_->write_json({{"id", 2}, {"op", "disarm"}});
  untilReply(2);
  keys({XK_F9}, false);
  helper_->write_json({{"id", 3}, {"op", "record"}, {"seconds", 0.3}});
  auto out = untilReply(3);
  EXPECT_EQ(out.back(), json({{"id", 3}, {"ok", true}, {"seconds", 0.3}}));
  EXPECT_EQ(events(out, "audio").size(), 1u);
  EXPECT_TRUE(events(out, "audio-end").empty());

  // A key recording, then the key re-armed to stream and pressed.
  helper_->write_json({{"id", 4}, {"op", "arm"}, {"key", "f9"}});
  untilReply(4);
  keys({XK_F9}, true);
  untilEvent("level");
  helper_->write_json({{"id", 5}, {"op", "arm"}, {"key", "f10"}, {"stream", true}});
  untilReply(5);
  keys({XK_F9}, false);
  keys({XK_F10}, true);
  out = untilEvent("chunk");
  keys({XK_F10}, false);
  const auto rest = untilEvent("audio-end");
  out.insert(out.end(), rest.begin(), rest.end());
  const auto chunks = events(out, "chunk");
  ASSERT_FALSE(chunks.empty());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i]["seq"], i + 1);
  EXPECT_EQ(out.back()["chunks"], chunks.size());
  EXPECT_TRUE(events(out, "audio").empty());

  // A streaming "record", a "disarm", then a "record" of its own.
  helper_->write_json({{"id", 6}, {"op", "record"}, {"seconds", 1.0}, {"stream", true}});
  out = untilEvent("chunk");
  helper_->write_json({{"id", 7}, {"op", "disarm"}});
  auto more = untilReply(7);
  out.insert(out.end(), more.begin(), more.end());
  helper_->write_json({{"id", 8}, {"op", "record"}, {"seconds", 0.3}});
  more = untilReply(8);
  EXPECT_EQ(events(more, "audio").size(), 1u);
  EXPECT_TRUE(events(more, "audio-end").empty());
  out.insert(out.end(), more.begin(), more.end());
  more = untilReply(6);
  out.insert(out.end(), more.begin(), more.end());
  // The end line comes from the capture's own queue, in no fixed order against the reply.
  if (events(out, "audio-end").empty()) {
    more = untilEvent("audio-end");
    out.insert(out.end(), more.begin(), more.end());
  }
  const auto ends = events(out, "audio-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["chunks"], events(out, "chunk").size());
}

// A window that pastes: on Ctrl+V it asks for the CLIPBOARD as UTF8_STRING.
class PasteClient {
 public:
  explicit PasteClient(Display* d) : d_(d) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d_, window_, KeyPressMask | StructureNotifyMask);
    XMapRaised(d_, window_);
    XEvent event;
    do XWindowEvent(d_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~PasteClient() { XDestroyWindow(d_, window_); }

  // Handles events until a paste has been read; nullopt after the deadline.
  std::optional<std::string> pasted(Millis timeout) {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Atom property = XInternAtom(d_, "PASTED", False);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d_)) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == KeyPress && (event.xkey.state & ControlMask) &&
          XLookupKeysym(&event.xkey, 0) == XK_v) {
        XConvertSelection(d_, clipboard, utf8, property, window_, event.xkey.time);
      } else if (event.type == SelectionNotify && event.xselection.property == property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        std::string text(reinterpret_cast<const char*>(data), count);
        XFree(data);
        return text;
      }
    }
    return std::nullopt;
  }

 private:
  Display* d_;
  Window window_;
};

std::string clipboardText() {
  const auto out = qvtest::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, "", {}, kWait);
  std::string text;
  for (const auto& line : out.lines) text += line + "\n";
  return text + out.trailing;
}

TEST_F(Desktop, InjectPastesIntoTheFocusedWindowAndGivesTheClipboardBack) {
  qvtest::Process xclip("/usr/bin/xclip", {"-selection", "clipboard", "-quiet"});
  xclip.write("before");
  xclip.close_stdin();
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  // Waits (bounded) until xclip serves the selection.
  for (int i = 0; i < 250 && XGetSelectionOwner(display_, clipboard) == None; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(XGetSelectionOwner(display_, clipboard), static_cast<Window>(None));

  PasteClient client(display_);
  helper_->write_json({{"id", 7}, {"op", "inject"}, {"text", "pasted \u00fc text"}, {"restoreMs", 50}});
  EXPECT_EQ(client.pasted(kWait), "pasted \u00fc text");
  EXPECT_EQ(next(), json({{"id", 7}, {"ok", true}, {"posted", true}, {"restored", true}, {"dryRun", false}}));
  EXPECT_EQ(clipboardText(), "before");
}

TEST_F(Desktop, LargeTextGoesByIncrementalTransfer) {
  const std::string big(600 * 1024, 'q');
  helper_->write_json({{"id", 8}, {"op", "inject"}, {"text", big}, {"dryRun", true}, {"restoreMs", 5000}});
  // Requests are served in order: once the ping is answered, the helper owns the selection.
  EXPECT_EQ(ask({{"id", "sync"}, {"op", "ping"}})["id"], "sync");
  std::string got;
  for (int i = 0; i < 50 && got.size() != big.size(); ++i) got = clipboardText();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST_F(Desktop, ATextHoldingANulIsServedWhole) {
  const std::string text("before\0after", 12);
  helper_->write_json({{"id", 9}, {"op", "inject"}, {"text", text}, {"dryRun", true}, {"restoreMs", 5000}});
  EXPECT_EQ(ask({{"id", "sync"}, {"op", "ping"}})["id"], "sync");
  EXPECT_EQ(clipboardText(), text);
}

}  // namespace
