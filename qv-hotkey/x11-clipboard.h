// The pasteboard as the X CLIPBOARD selection. The text to paste is served by
// qv-hotkey itself (TARGETS, TIMESTAMP, UTF8_STRING, STRING, TEXT and the text/plain
// types; large answers by INCR transfers); the previous contents are read from their
// owner target by target, and given back by serving them again. X11 has one item per
// selection: each target becomes one type of that item.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qv-hotkey/platform.h"
#include "qv-hotkey/x11-display.h"

namespace qv_hotkey {

class X11Clipboard : public Pasteboard {
 public:
  explicit X11Clipboard(X11Display& x);
  ~X11Clipboard() override;

  std::vector<PasteboardItem> items() override;
  void clear() override;
  void setString(const std::string& text) override;
  bool write(const std::vector<PasteboardItem>& items) override;
  void setFetchHandler(Block handler) override { fetchHandler_ = std::move(handler); }

 private:
  struct Transfer {
    std::string data;
    std::size_t offset = 0;
    Atom type = 0;
  };
  bool own(std::vector<std::pair<std::string, std::string>> types, bool text);
  bool onEvent(XEvent& event);
  void answer(const XSelectionRequestEvent& request);
  void continueTransfer(const XPropertyEvent& event);
  // Fetches one target from the current owner; false when it gave nothing.
  bool fetch(Atom target, std::string& data, Atom& type, int& format);

  X11Display& x_;
  Atom clipboard_;
  Atom targets_;
  Atom timestamp_;
  Atom incr_;
  Atom multiple_;
  Atom utf8_;
  Atom text_;
  Atom property_;
  bool owned_ = false;
  bool textMode_ = false;
  Time ownedAt_ = CurrentTime;
  std::vector<std::pair<std::string, std::string>> served_;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
  // Answers larger than this go by INCR.
  std::size_t chunk_ = 65536;
  Block fetchHandler_;
};

}  // namespace qv_hotkey
