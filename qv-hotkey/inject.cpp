/*
 * Puts text on the pasteboard, posts a paste keystroke and later gives the user's own pasteboard
 * contents back. Each injection saves those contents first, then waits for its delay and for the
 * target to fetch the text, with a bounded extra wait if no fetch has come. When injections
 * overlap, the newest takes over the saved contents and the duty to restore them, and the earlier
 * ones only send their replies. Timers, the fetch handler and the final flush all end in
 * finishInject, which replies once per injection.
 */
#include "qv-hotkey/inject.h"

#include <optional>

#include "helper-io/lines.h"

namespace qv_hotkey {

using helper_io::json;

namespace {

constexpr const char* kPostEventHint = "grant Accessibility (System Settings, Privacy and Security) and try again";

}  // namespace

// Held by shared_ptr because the timer callbacks keep using it after it has left injects_.
struct Injector::PendingInject {
  json id;
  std::vector<PasteboardItem> snapshot;
  bool dryRun = false;
  bool posted = false;
  bool fetched = false;
  bool delayOver = false;
  bool superseded = false;  // a later injection took over the restore
  bool done = false;
  std::optional<TimerId> timer;
};

Injector::Injector(Platform& platform) : platform_(platform), loop_(*platform.loop) {
  platform_.pasteboard->setFetchHandler([this] {
    for (auto it = injects_.rbegin(); it != injects_.rend(); ++it) {
      // The copy keeps the injection alive while finishInject erases it from injects_. That erase
      // also invalidates the iterators, so the loop must break afterwards.
      auto pending = *it;
      if (pending->done || pending->superseded) continue;
      pending->fetched = true;
      // A fetch before the delay is over is only noted; the delay timer then finishes without the
      // extra wait.
      if (pending->delayOver) finishInject(pending);
      break;
    }
  });
}

Injector::~Injector() {
  // The fetch handler and the timers capture this, so they must be gone before the object is.
  platform_.pasteboard->setFetchHandler(nullptr);
  for (auto& pending : injects_) {
    if (pending->timer) loop_.cancel(*pending->timer);
  }
}

void Injector::injectText(const json& id, const std::string& text, std::int64_t restoreMs, bool dryRun) {
  auto pending = std::make_shared<PendingInject>();
  pending->id = id;
  pending->dryRun = dryRun;
  // While an earlier injection waits for its restore, the pasteboard holds its text:
  // the user's own contents are the ones that injection saved, and the restore is
  // handed over to this one.
  std::shared_ptr<PendingInject> earlier;
  for (auto it = injects_.rbegin(); it != injects_.rend(); ++it) {
    if (!(*it)->done && !(*it)->superseded) {
      earlier = *it;
      break;
    }
  }
  if (earlier) {
    // If the user had "x" and the earlier injection put "a" on the pasteboard, this one must
    // restore "x"; reading the pasteboard now would save "a" instead.
    pending->snapshot = earlier->snapshot;
    earlier->superseded = true;
  } else {
    pending->snapshot = platform_.pasteboard->items();
  }
  injects_.push_back(pending);
  platform_.pasteboard->setString(text);
  if (!dryRun) {
    // The permission is checked first, and without it no paste is posted.
    pending->posted = platform_.permissions->preflightPostEvent() && platform_.keystrokes->postPaste();
    if (!pending->posted) {
      pending->done = true;
      // The user's contents go back at once and the error is the only reply. An earlier injection
      // stays superseded, since its restore has just been done here.
      injects_.pop_back();
      platform_.pasteboard->clear();
      if (!pending->snapshot.empty()) platform_.pasteboard->write(pending->snapshot);
      helper_io::emitError(id, "post-event-denied", {{"hint", kPostEventHint}});
      return;
    }
  }
  // The delay is at least 50 ms: 0 or a negative value becomes 50, while 400 stays 400.
  const double delay = static_cast<double>(restoreMs <= 50 ? 50 : restoreMs);
  pending->timer = loop_.schedule(delay, [this, pending] {
    pending->timer.reset();
    pending->delayOver = true;
    // A dry run posts no paste to wait for, and a superseded injection has nothing to restore.
    if (pending->dryRun || pending->fetched || pending->superseded) {
      finishInject(pending);
      return;
    }
    // The paste has not fetched the text yet: wait for it, for a bounded time.
    pending->timer = loop_.schedule(kFetchGraceMs, [this, pending] {
      pending->timer.reset();
      finishInject(pending);
    });
  });
}

void Injector::finishInject(const std::shared_ptr<PendingInject>& pending) {
  // A fetch, a timer and finishAllInjects can each get here for the same injection; the first one
  // wins.
  if (pending->done) return;
  pending->done = true;
  if (pending->timer) {
    loop_.cancel(*pending->timer);
    pending->timer.reset();
  }
  bool restored = false;
  if (!pending->superseded) {
    platform_.pasteboard->clear();
    // An empty snapshot counts as restored, because clearing is all it needs. A superseded
    // injection replies with restored false.
    restored = pending->snapshot.empty() || platform_.pasteboard->write(pending->snapshot);
  }
  for (auto it = injects_.begin(); it != injects_.end(); ++it) {
    if (*it == pending) {
      injects_.erase(it);
      break;
    }
  }
  helper_io::emitLine({{"id", pending->id},
                       {"ok", true},
                       {"posted", pending->posted},
                       {"restored", restored},
                       {"dryRun", pending->dryRun}});
}

void Injector::finishAllInjects() {
  // The one that holds the restore last, so the others' replies come first.
  const auto pending = injects_;
  // The loops walk a copy because finishInject erases from injects_. The second loop passes over
  // the superseded ones again, where the done check stops it.
  for (const auto& p : pending) {
    if (p->superseded) finishInject(p);
  }
  for (const auto& p : pending) finishInject(p);
}

}  // namespace qv_hotkey
