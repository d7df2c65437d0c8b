/*
 * Implements libpulse's main loop interface with poll(), timers on the monotonic clock and
 * deferred callbacks. libpulse calls the functions in Calls through a table; these edit three
 * event lists, and run() turns the lists into a poll, then dispatches timers before file
 * descriptors. run() holds the caller's mutex except during the poll, so a change made by another
 * thread in that time writes to an eventfd to end it. Freed events are only marked and stay in
 * their lists until a later sweep, which keeps pointers and indexes valid while callbacks run.
 */
#include "helper-io/pulse-loop.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

namespace helper_io {

namespace {

std::int64_t microseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

short pollEvents(pa_io_event_flags_t flags) {
  return static_cast<short>(((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                            ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t ioFlags(short revents) {
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) | ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// What every event has: its loop, callback and data, its destroy callback, and whether it
// was freed. The interface's type for it, `Opaque`, is opaque to libpulse: a pointer to
// it is a pointer to the loop's record.
template <typename Opaque, typename Callback, typename Destroy>
struct EventRecord {
  using OpaqueType = Opaque;
  using DestroyType = Destroy;
  PulseLoop* loop;
  Callback callback;
  void* userdata;
  Destroy destroy = nullptr;
  bool dead = false;
};

struct PulseLoop::Io : EventRecord<pa_io_event, pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
  int fd;
  pa_io_event_flags_t events;
};

struct PulseLoop::Time : EventRecord<pa_time_event, pa_time_event_cb_t, pa_time_event_destroy_cb_t> {
  bool enabled = false;
  timeval when{};        // as given: a time of the wall clock
  std::int64_t due = 0;  // the same on the monotonic clock, in microseconds
};

struct PulseLoop::Defer : EventRecord<pa_defer_event, pa_defer_event_cb_t, pa_defer_event_destroy_cb_t> {
  bool enabled = true;
};

// The interface's functions.
struct PulseLoop::Calls {
  static PulseLoop& loop(pa_mainloop_api* api) { return *static_cast<PulseLoop*>(api->userdata); }
  template <typename Record>
  static Record* record(typename Record::OpaqueType* e) {
    return reinterpret_cast<Record*>(e);
  }
  template <typename Record>
  static typename Record::OpaqueType* opaque(Record* e) {
    return reinterpret_cast<typename Record::OpaqueType*>(e);
  }

  // A new record like `made` in `events`; null when there is no memory for it.
  template <typename Record>
  static Record* add(std::vector<Record*>& events, const Record& made) {
    auto* e = new (std::nothrow) Record(made);
    if (e == nullptr) return nullptr;
    try {
      events.push_back(e);
    } catch (const std::bad_alloc&) {
      delete e;
      return nullptr;
    }
    return e;
  }

  template <typename Record>
  static void setDestroy(typename Record::OpaqueType* e, typename Record::DestroyType destroy) {
    record<Record>(e)->destroy = destroy;
  }

  // Frees an event, calling its destroy callback.
  template <typename Record>
  static void destroy(Record* e) {
    if (e->destroy != nullptr) e->destroy(&e->loop->api_, opaque(e), e->userdata);
    delete e;
  }

  static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                            void* userdata) {
    PulseLoop& l = loop(api);
    Io* e = add(l.ios_, Io{{&l, callback, userdata}, fd, events});
    if (e == nullptr) return nullptr;
    // A poll already under way does not know the new descriptor and must start over.
    l.changed();
    return opaque(e);
  }
  static void ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
    Io* e = record<Io>(event);
    if (e->events == events) return;
    e->events = events;
    e->loop->changed();
  }
  // Only marked here, as a dispatch in progress may still hold the pointer. The wake makes a
  // running poll let go of the descriptor.
  static void ioFree(pa_io_event* event) {
    Io* e = record<Io>(event);
    e->dead = true;
    ++e->loop->dead_;
    e->loop->changed();
  }

  static pa_time_event* timeNew(pa_mainloop_api* api, const timeval* when, pa_time_event_cb_t callback,
                                void* userdata) {
    PulseLoop& l = loop(api);
    Time* e = add(l.times_, Time{{&l, callback, userdata}});
    if (e == nullptr) return nullptr;
    restart(e, when);
    return opaque(e);
  }
  static void timeRestart(pa_time_event* event, const timeval* when) { restart(record<Time>(event), when); }
  // No wake is needed: a poll that still uses this timer's timeout just ends early and skips it.
  static void timeFree(pa_time_event* event) {
    Time* e = record<Time>(event);
    e->dead = true;
    e->enabled = false;
    ++e->loop->dead_;
  }

  static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
    PulseLoop& l = loop(api);
    Defer* e = add(l.defers_, Defer{{&l, callback, userdata}});
    if (e == nullptr) return nullptr;
    ++l.enabledDefers_;
    l.changed();
    return opaque(e);
  }
  static void deferEnable(pa_defer_event* event, int enable) {
    Defer* e = record<Defer>(event);
    // enabledDefers_ must equal the number of enabled events, so a repeated call may not count
    // twice; a count left too high would keep run() from ever polling.
    if (e->enabled == (enable != 0)) return;
    e->enabled = enable != 0;
    if (e->enabled) {
      ++e->loop->enabledDefers_;
      e->loop->changed();
    } else {
      --e->loop->enabledDefers_;
    }
  }
  static void deferFree(pa_defer_event* event) {
    Defer* e = record<Defer>(event);
    if (e->enabled) --e->loop->enabledDefers_;
    e->enabled = false;
    e->dead = true;
    ++e->loop->dead_;
  }

  static void quit(pa_mainloop_api* api, int) { loop(api).quit(); }

  static void restart(Time* e, const timeval* when) {
    e->enabled = when != nullptr && !e->dead;
    if (!e->enabled) return;
    e->when = *when;
    // The interface's times are of the wall clock: the loop waits on the monotonic one,
    // which setting the clock does not move.
    const std::int64_t wall = std::int64_t{when->tv_sec} * 1000000 + when->tv_usec;
    // With the wall clock at 1000 s, the monotonic clock at 50 s and `when` at 1002.5 s, the timer
    // is due at 52.5 s, stored as 52500000.
    e->due = microseconds(CLOCK_MONOTONIC) + (wall - microseconds(CLOCK_REALTIME));
    e->loop->changed();
  }

  // Frees the dead events of `events`. Each leaves the list before its destroy callback
  // runs, which may add events or free others; no memory is needed.
  template <typename Event>
  static void sweep(std::vector<Event*>& events) {
    const auto firstDead =
        std::stable_partition(events.begin(), events.end(), [](const Event* e) { return !e->dead; });
    const std::size_t alive = static_cast<std::size_t>(firstDead - events.begin());
    const std::size_t dead = events.size() - alive;
    // [A, x, B, y] with x and y dead becomes [A, B, x, y], and index 2 is then removed twice. An
    // event added by x's callback lands behind y, so the count taken beforehand still covers just
    // the dead ones.
    for (std::size_t k = 0; k < dead; ++k) {
      Event* e = events[alive];
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(alive));
      destroy(e);
    }
  }
};

PulseLoop::PulseLoop() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  api_.userdata = this;
  api_.io_new = &Calls::ioNew;
  api_.io_enable = &Calls::ioEnable;
  api_.io_free = &Calls::ioFree;
  api_.io_set_destroy = &Calls::setDestroy<Io>;
  api_.time_new = &Calls::timeNew;
  api_.time_restart = &Calls::timeRestart;
  api_.time_free = &Calls::timeFree;
  api_.time_set_destroy = &Calls::setDestroy<Time>;
  api_.defer_new = &Calls::deferNew;
  api_.defer_enable = &Calls::deferEnable;
  api_.defer_free = &Calls::deferFree;
  api_.defer_set_destroy = &Calls::setDestroy<Defer>;
  api_.quit = &Calls::quit;
}

PulseLoop::~PulseLoop() {
  // Marking everything dead makes the sweep run each remaining destroy callback.
  for (Io* e : ios_) e->dead = true;
  for (Time* e : times_) e->dead = true;
  for (Defer* e : defers_) e->dead = true;
  sweep();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void PulseLoop::quit() {
  quit_ = true;
  changed();
}

// Outside a poll nothing is written, because run() looks at its lists anew before it waits. woken_
// limits one poll to one write.
void PulseLoop::changed() {
  if (!waiting_ || woken_ || wakeFd_ < 0) return;
  woken_ = true;
  const std::uint64_t one = 1;
  ssize_t n = 0;
  do {
    n = write(wakeFd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void PulseLoop::run(std::unique_lock<std::mutex>& hold) {
  while (!quit_) {
    // While a deferred event is enabled the loop neither polls nor fires timers, so it must be
    // disabled or freed for the rest to get a turn.
    if (enabledDefers_ > 0) {
      dispatchDefers();
      if (dead_ > 0) sweep();
      continue;
    }
    const int timeout = nextTimeout();
    pollfds_.clear();
    polled_.clear();
    pollfds_.push_back({wakeFd_, POLLIN, 0});
    // Index 0 is the wake descriptor and has no event; from 1 on, polled_[i] belongs to
    // pollfds_[i].
    polled_.push_back(nullptr);
    for (Io* e : ios_) {
      if (e->dead) continue;
      pollfds_.push_back({e->fd, pollEvents(e->events), 0});
      polled_.push_back(e);
    }
    // Set before the lock is released: a change made between unlock() and poll() then still writes
    // to the eventfd, and the poll returns at once instead of sleeping through it.
    waiting_ = true;
    hold.unlock();
    const int ready = ::poll(pollfds_.data(), pollfds_.size(), timeout);
    hold.lock();
    waiting_ = false;
    // Reading resets the eventfd's counter; left set, it would end every later poll immediately.
    if (woken_) {
      std::uint64_t count = 0;
      while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      woken_ = false;
    }
    if (quit_) break;
    dispatchTimers();
    // The count includes the wake descriptor, and is negative when a signal interrupted the poll,
    // in which case no revents are looked at.
    if (ready > 0) dispatchIo();
    if (dead_ > 0) sweep();
  }
}

int PulseLoop::nextTimeout() const {
  bool any = false;
  std::int64_t first = 0;
  for (const Time* e : times_) {
    if (!e->enabled) continue;
    first = any ? std::min(first, e->due) : e->due;
    any = true;
  }
  if (!any) return -1;
  const std::int64_t left = first - microseconds(CLOCK_MONOTONIC);
  if (left <= 0) return 0;
  // Rounded up to whole milliseconds: 1500 microseconds left give 2. Rounding down would turn the
  // last fraction into a timeout of 0 and spin until the timer is due.
  return static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, INT_MAX));
}

void PulseLoop::dispatchDefers() {
  // Events added meanwhile wait for the next round.
  const std::size_t count = defers_.size();
  // Indexes, not iterators, because a callback may add an event and make the vector reallocate. An
  // event disabled or freed by an earlier callback is skipped, its record still being there.
  for (std::size_t i = 0; i < count && !quit_; ++i) {
    Defer* e = defers_[i];
    if (e->enabled) e->callback(&api_, Calls::opaque(e), e->userdata);
  }
}

void PulseLoop::dispatchTimers() {
  const std::size_t count = times_.size();
  if (count == 0) return;
  const std::int64_t now = microseconds(CLOCK_MONOTONIC);
  for (std::size_t i = 0; i < count && !quit_; ++i) {
    Time* e = times_[i];
    if (!e->enabled || e->due > now) continue;
    e->enabled = false;  // until the callback restarts it
    // The callback sees the event's own `when`, which a restart inside the callback overwrites.
    e->callback(&api_, Calls::opaque(e), &e->when, e->userdata);
  }
}

void PulseLoop::dispatchIo() {
  for (std::size_t i = 1; i < pollfds_.size() && !quit_; ++i) {
    Io* e = polled_[i];
    // What it no longer waits for (changed by an earlier callback) is not reported.
    const short revents = static_cast<short>(pollfds_[i].revents & (pollEvents(e->events) | POLLHUP | POLLERR));
    // An event freed during the poll or by an earlier callback is still in memory here, since
    // sweeping comes after dispatch.
    if (e->dead || revents == 0) continue;
    e->callback(&api_, Calls::opaque(e), e->fd, ioFlags(revents), e->userdata);
  }
}

void PulseLoop::sweep() {
  // A count above 0 once the lists are swept makes run() sweep again in its next round.
  dead_ = 0;  // counts again what a destroy callback frees
  Calls::sweep(ios_);
  Calls::sweep(times_);
  Calls::sweep(defers_);
}

}  // namespace helper_io
