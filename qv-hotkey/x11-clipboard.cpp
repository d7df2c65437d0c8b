/*
 * Reads and serves the CLIPBOARD selection over the shared X connection. Reading asks the owner
 * for its target list and then for the targets in turn, through one property on our window,
 * blocking for each reply; while we are the owner, the answer comes straight from served_. Writing
 * fills served_ and claims the selection; from then on requests come in through onEvent and are
 * answered from served_, so the main loop has to keep dispatching. An answer larger than chunk_ is
 * parked in transfers_ and sent piece by piece, each piece prompted by the requestor deleting the
 * property.
 */
#include "qv-hotkey/x11-clipboard.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <chrono>

namespace qv_hotkey {

namespace {

constexpr int kReplyWaitMs = 1000;
constexpr int kSnapshotMs = 3000;

// The names under which the injected text is served, in order of preference.
const std::vector<std::string>& textTargets() {
  static const std::vector<std::string> names = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                 "text/plain"};
  return names;
}

}  // namespace

X11Clipboard::X11Clipboard(X11Display& x) : x_(x) {
  if (!x_.open()) return;
  clipboard_ = x_.atom("CLIPBOARD");
  targets_ = x_.atom("TARGETS");
  timestamp_ = x_.atom("TIMESTAMP");
  incr_ = x_.atom("INCR");
  multiple_ = x_.atom("MULTIPLE");
  utf8_ = x_.atom("UTF8_STRING");
  text_ = x_.atom("TEXT");
  property_ = x_.atom("_QV_HOTKEY_SELECTION");
  // The limits count 4-byte units, and the extended one is 0 when the server lacks big requests.
  // The 256 bytes taken off leave room for the request header: a limit of 65535 units gives 262140
  // - 256 = 261884 bytes, and much larger limits are capped at 262144.
  const long maxRequest = XExtendedMaxRequestSize(x_.display()) ? XExtendedMaxRequestSize(x_.display())
                                                                 : XMaxRequestSize(x_.display());
  chunk_ = std::min<std::size_t>(static_cast<std::size_t>(maxRequest) * 4 - 256, 262144);
  x_.addHandler([this](XEvent& event) { return onEvent(event); });
}

X11Clipboard::~X11Clipboard() = default;

bool X11Clipboard::fetch(Atom target, std::string& data, Atom& type, int& format) {
  Display* d = x_.display();
  const Window window = x_.window();
  // A value left over from an earlier reply must not be read as the answer to this one.
  XDeleteProperty(d, window, property_);
  XConvertSelection(d, clipboard_, target, property_, window, CurrentTime);
  XEvent event;
  const Atom selection = clipboard_;
  if (!x_.waitFor(event, kReplyWaitMs, [window, selection](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == selection;
      })) {
    return false;
  }
  // The owner refuses a target by naming no property.
  if (event.xselection.property == None) return false;
  auto readProperty = [&](std::string& out, Atom& outType, int& outFormat) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    // The length covers the whole property, so nothing stays unread; the server deletes it only in
    // that case. For an incremental transfer this deletion also tells the owner to begin.
    if (XGetWindowProperty(d, window, property_, 0, 0x7fffffff, True, AnyPropertyType, &actualType, &actualFormat,
                           &count, &after, &bytes) != Success) {
      return false;
    }
    // Xlib hands out 32-bit items as longs, so on a 64-bit system three atoms take 24 bytes, not
    // 12.
    const std::size_t unit = actualFormat == 8 ? 1 : actualFormat == 16 ? sizeof(short) : sizeof(long);
    if (bytes) out.assign(reinterpret_cast<const char*>(bytes), count * unit);
    if (bytes) XFree(bytes);
    outType = actualType;
    outFormat = actualFormat;
    return actualType != None;
  };
  std::string first;
  if (!readProperty(first, type, format)) return false;
  if (type != incr_) {
    data = std::move(first);
    return true;
  }
  // An incremental transfer: each chunk arrives as a new value of the property, which we
  // delete to ask for the next; an empty chunk ends it.
  data.clear();
  const Atom property = property_;
  for (;;) {
    if (!x_.waitFor(event, kReplyWaitMs, [window, property](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                 e.xproperty.state == PropertyNewValue;
        })) {
      return false;
    }
    std::string chunk;
    if (!readProperty(chunk, type, format)) return false;
    if (chunk.empty()) return true;
    data += chunk;
  }
}

std::vector<PasteboardItem> X11Clipboard::items() {
  if (!x_.open()) return {};
  // Asking the server would mean asking ourselves, and waitFor does not dispatch the request that
  // we would have to answer.
  if (owned_) return {{served_}};
  if (XGetSelectionOwner(x_.display(), clipboard_) == None) return {};
  PasteboardItem item;
  std::string list;
  Atom type;
  int format;
  // An owner that answers slowly costs the whole snapshot at most this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotMs);
  if (fetch(targets_, list, type, format) && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(list.data());
    const std::size_t count = list.size() / sizeof(Atom);
    for (std::size_t i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
      const Atom target = atoms[i];
      if (target == targets_ || target == timestamp_ || target == multiple_ || target == None) continue;
      const std::string name = x_.atomName(target);
      // Converting these can make the owner act, as DELETE asks it to remove the contents, so a
      // snapshot must not request them.
      if (name.empty() || name == "SAVE_TARGETS" || name == "DELETE" || name.rfind("INSERT_", 0) == 0) continue;
      std::string data;
      // Data of other units than bytes (atoms, numbers) cannot be served back as they were.
      if (fetch(target, data, type, format) && format == 8) item.types.emplace_back(name, std::move(data));
    }
  }
  // An owner with nothing readable gives one item without types, while no owner gives no item;
  // write treats both as empty.
  return {item};
}

bool X11Clipboard::own(std::vector<std::pair<std::string, std::string>> types, bool text) {
  Display* d = x_.display();
  served_ = std::move(types);
  textMode_ = text;
  ownedAt_ = x_.serverTime();
  XSetSelectionOwner(d, clipboard_, x_.window(), ownedAt_);
  // The server ignores a claim older than the current ownership without an error, so only reading
  // the owner back shows whether it worked.
  owned_ = XGetSelectionOwner(d, clipboard_) == x_.window();
  return owned_;
}

void X11Clipboard::clear() {
  if (!x_.open()) return;
  if (owned_) XSetSelectionOwner(x_.display(), clipboard_, None, x_.serverTime());
  owned_ = false;
  textMode_ = false;
  served_.clear();
  XFlush(x_.display());
}

void X11Clipboard::setString(const std::string& text) {
  if (!x_.open()) return;
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& name : textTargets()) types.emplace_back(name, text);
  // Text mode makes answer call the fetch handler once a requestor has been served.
  own(std::move(types), true);
}

bool X11Clipboard::write(const std::vector<PasteboardItem>& items) {
  if (!x_.open()) return false;
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& item : items) {
    for (const auto& type : item.types) {
      // The selection has one flat list of types, so the first of equal types wins: items {A=1}
      // and {A=2, B=3} become A=1, B=3.
      const bool seen = std::any_of(types.begin(), types.end(), [&](const auto& t) { return t.first == type.first; });
      if (!seen) types.push_back(type);
    }
  }
  if (types.empty()) {
    clear();
    return true;
  }
  return own(std::move(types), false);
}

bool X11Clipboard::onEvent(XEvent& event) {
  if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_ &&
      event.xselectionclear.window == x_.window()) {
    // Giving the selection up ourselves (before owning it again) also sends this: only
    // a loss that still stands counts.
    if (XGetSelectionOwner(x_.display(), clipboard_) == x_.window()) return true;
    owned_ = false;
    textMode_ = false;
    served_.clear();
    return true;
  }
  if (event.type == SelectionRequest && event.xselectionrequest.owner == x_.window()) {
    answer(event.xselectionrequest);
    return true;
  }
  if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
      transfers_.count({event.xproperty.window, event.xproperty.atom})) {
    continueTransfer(event.xproperty);
    return true;
  }
  return false;
}

// Fills the requestor's property first and then notifies it. The reply starts with no property,
// which means refusal, and names one only in the branches that stored something.
void X11Clipboard::answer(const XSelectionRequestEvent& request) {
  Display* d = x_.display();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property: the target stands in for it.
  const Atom property = request.property == None ? request.target : request.property;
  bool fetchedText = false;

  // The requestor may have closed its window by now; the trap turns that error into the cleanup
  // below.
  x_.beginTrap();
  if (owned_ && request.selection == clipboard_) {
    if (request.target == targets_) {
      std::vector<Atom> list = {targets_, timestamp_};
      for (const auto& type : served_) list.push_back(x_.atom(type.first.c_str()));
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == timestamp_) {
      const long time = static_cast<long>(ownedAt_);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.property = property;
    } else {
      const std::string name = x_.atomName(request.target);
      const auto it = std::find_if(served_.begin(), served_.end(), [&](const auto& t) { return t.first == name; });
      if (it != served_.end()) {
        Atom type = request.target;
        // TEXT lets the owner choose the encoding, so the reply names the actual one.
        if (textMode_ && request.target == text_) type = utf8_;
        if (it->second.size() > chunk_) {
          // Too large for one request: announce an incremental transfer and send the
          // chunks as the requestor deletes the property.
          const long size = static_cast<long>(it->second.size());
          // Selected before the announcement, so that the requestor's first deletion cannot be
          // missed.
          XSelectInput(d, request.requestor, PropertyChangeMask);
          XChangeProperty(d, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          // Holds its own copy, since the fetch handler or a new owner may replace or clear
          // served_ before the last piece is sent.
          transfers_[{request.requestor, property}] = Transfer{it->second, 0, type};
        } else {
          XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()),
                          static_cast<int>(it->second.size()));
        }
        reply.property = property;
        fetchedText = textMode_;
      }
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  if (x_.endTrap() != 0) transfers_.erase({request.requestor, property});
  if (fetchedText && fetchHandler_) {
    // Runs last, after the reply is out, and from a copy, so the handler may replace served_ or
    // the handler itself.
    Block handler = fetchHandler_;
    handler();
  }
}

// Runs once per deletion by the requestor; onEvent has checked that the entry exists. With chunk_
// at 262144, 600000 bytes go out as 262144, 262144 and 75712, then an empty piece as the end mark.
void X11Clipboard::continueTransfer(const XPropertyEvent& event) {
  const auto key = std::make_pair(event.window, event.atom);
  auto it = transfers_.find(key);
  Transfer& transfer = it->second;
  Display* d = x_.display();
  const std::size_t left = transfer.data.size() - transfer.offset;
  const std::size_t n = std::min(left, chunk_);
  x_.beginTrap();
  XChangeProperty(d, event.window, event.atom, transfer.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset),
                  static_cast<int>(n));
  const int error = x_.endTrap();
  transfer.offset += n;
  // The empty chunk that ends the transfer has been written: done.
  if (n == 0 || error != 0) {
    transfers_.erase(it);
    x_.beginTrap();
    XSelectInput(d, event.window, NoEventMask);
    x_.endTrap();
  }
}

}  // namespace qv_hotkey
