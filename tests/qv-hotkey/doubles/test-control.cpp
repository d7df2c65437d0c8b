/*
 * Lets a test in another process steer the fakes and the test clock over a Unix socket. connect()
 * hands the descriptor to the loop, onReadable() cuts the incoming bytes into lines, and run()
 * carries out each line and returns its answer. Each answer is written before the next line is
 * run, so a test that waits for it knows the command has taken effect.
 */
#include "tests/qv-hotkey/doubles/test-control.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace qv_hotkey {

using json = nlohmann::json;

namespace {

json itemsToJson(const std::vector<PasteboardItem>& items) {
  json out = json::array();
  for (const auto& item : items) {
    // Starting from an explicit array makes an item without types come out as [] instead of null,
    // which itemsFromJson can read back as an item.
    json types = json::array();
    for (const auto& [type, data] : item.types) types.push_back({type, data});
    out.push_back(types);
  }
  return out;
}

// Malformed parts are dropped, not reported. A value that is no array gives no items, an item that
// is no array becomes an item without types, and a pair such as ["t", 5] is left out.
std::vector<PasteboardItem> itemsFromJson(const json& value) {
  std::vector<PasteboardItem> items;
  if (!value.is_array()) return items;
  for (const auto& item : value) {
    PasteboardItem out;
    if (item.is_array()) {
      for (const auto& pair : item) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
          out.types.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
      }
    }
    items.push_back(out);
  }
  return items;
}

// An absent, negative or fractional number gives 0, so {"code":-1} acts as code 0.
std::uint32_t u32(const json& command, const char* key) {
  const auto it = command.find(key);
  return it != command.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
}

}  // namespace

void applyPermissionText(FakePermissions& permissions, const std::string& text) {
  std::stringstream in(text);
  std::string pair;
  while (std::getline(in, pair, ',')) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = pair.substr(0, eq);
    // Text that is no number reads as 0, so "accessibility=yes" turns the permission off, and so
    // does "accessibility=" with nothing after it.
    const int value = std::atoi(pair.c_str() + eq + 1);
    if (key == "mic") permissions.mic_ = value;
    if (key == "accessibility") permissions.accessibility_ = value != 0;
    if (key == "postEvent") permissions.postEvent_ = value != 0;
  }
}

TestControl::TestControl(TestLoop& loop, TestPlatform& platform, std::function<void()> flush)
    : loop_(loop), test_(platform), flush_(std::move(flush)) {}

TestControl::~TestControl() {
  if (fd_ >= 0) {
    // Unwatch comes before close, or the loop could poll a closed descriptor or one already reused
    // for something else.
    loop_.unwatch(fd_);
    ::close(fd_);
  }
}

bool TestControl::connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so the path must be shorter than the array: with
  // the 108 bytes of Linux, at most 107 characters.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Keeps the destructor from closing the same descriptor a second time.
    fd_ = -1;
    return false;
  }
  loop_.watch(fd_, [this] { onReadable(); });
  return true;
}

void TestControl::onReadable() {
  char chunk[4096];
  // One read per wake-up: the socket blocks, so a second read with nothing waiting would stall the
  // main loop.
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    // When the test hangs up, only the control stream ends; the loop goes on and the descriptor
    // stays open until the destructor.
    loop_.unwatch(fd_);
    return;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  std::size_t nl;
  // One read may bring several commands or part of one; an unfinished line stays in buffer_ for
  // the next read.
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    const std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    json answer;
    // Bad JSON and fields of the wrong type both throw. Turning that into an answer keeps the
    // stream in step, one answer per line, though fields set before the throw keep their new
    // values.
    try {
      answer = run(json::parse(line));
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"detail", e.what()}};
    }
    const std::string text = answer.dump() + "\n";
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t w = ::write(fd_, text.data() + at, text.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
  }
}

json TestControl::run(const json& command) {
  const std::string cmd = command.value("cmd", "");
  json answer = {{"ok", true}};
  if (cmd == "press" || cmd == "release") {
    answer["delivered"] = test_.hotKeys->send(u32(command, "code"), u32(command, "modifiers"), cmd == "press");
  } else if (cmd == "monitor") {
    MonitorEvent event;
    event.type = command.value("type", 0);
    event.flags = command.value("flags", std::uint64_t{0});
    answer["delivered"] = test_.monitor->send(event);
  } else if (cmd == "advance") {
    loop_.advance(command.value("ms", 0.0));
    // Timers may have queued event lines; flushing here gets them out before the test sees the
    // answer.
    if (flush_) flush_();
    answer["now"] = loop_.nowMs();
  } else if (cmd == "pasteboard") {
    // This counts as another program's read, so it can trigger the fetch handler of text the
    // helper placed there.
    answer["items"] = itemsToJson(test_.pasteboard->read());
  } else if (cmd == "seed") {
    test_.pasteboard->seed(itemsFromJson(command.value("items", json::array())));
  } else if (cmd == "keystrokes") {
    answer["log"] = test_.keystrokes->log();
  } else if (cmd == "permissions") {
    FakePermissions& p = *test_.permissions;
    if (command.contains("mic")) p.mic_ = command["mic"].get<int>();
    if (command.contains("accessibility")) p.accessibility_ = command["accessibility"].get<bool>();
    if (command.contains("postEvent")) p.postEvent_ = command["postEvent"].get<bool>();
    if (command.contains("micAnswer")) {
      // Null makes later microphone requests wait for answerMic; a number answers them at once.
      p.micAnswer_ = command["micAnswer"].is_null() ? std::nullopt : std::optional<int>(command["micAnswer"].get<int>());
    }
    if (command.contains("postEventAnswer")) p.postEventAnswer_ = command["postEventAnswer"].get<bool>();
    if (command.contains("openResult")) p.openResult_ = command["openResult"].get<bool>();
  } else if (cmd == "answerMic") {
    FakePermissions& p = *test_.permissions;
    // The list is taken out first, so a request made during the callbacks lands in the emptied
    // list and waits for the next answerMic.
    auto waiting = std::move(p.unanswered_);
    p.unanswered_.clear();
    if (p.micAnswer_) p.mic_ = *p.micAnswer_;
    const bool granted = p.mic_ == kMicAuthorized;
    // The system answers on a thread of its own.
    std::thread([&waiting, granted] {
      // The join keeps the borrowed list alive and finishes the callbacks before the answer. It
      // also blocks the main loop, so a callback that waited for the loop would deadlock.
      for (auto& done : waiting) done(granted);
    }).join();
    answer["answered"] = waiting.size();
  } else if (cmd == "opened") {
    answer["urls"] = test_.permissions->opened_;
  } else if (cmd == "failRegister") {
    test_.hotKeys->failNextRegistration(command.value("status", -1));
  } else if (cmd == "failMonitor") {
    test_.monitor->failAdd(command.value("fail", true));
  } else if (cmd == "registered") {
    json keys = json::array();
    for (const auto& [id, key] : test_.hotKeys->registered()) {
      keys.push_back({{"id", id}, {"code", key.first}, {"modifiers", key.second}});
    }
    answer["keys"] = keys;
  } else if (cmd == "flush") {
    if (flush_) flush_();
  } else {
    answer = {{"ok", false}, {"detail", "unknown command"}};
  }
  return answer;
}

}  // namespace qv_hotkey
