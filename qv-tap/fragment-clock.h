// The presentation times of a capture's fragments. Fragments follow one another without
// gaps, so each one's time is the previous one's end; now and then a reading of the
// stream's latency tells the true time, and after a hole the count starts anew from the
// time the data tells. The times never step back: a running time that a reading (or a
// new start) finds ahead is brought back by shortening the following fragments' steps
// (to no less than half a fragment each), while one found behind jumps forward at once.
#pragma once

#include <algorithm>
#include <optional>

namespace qv_tap {

class FragmentClock {
 public:
  // Readings that stray less than this from the running time keep the running time, so
  // the times stay smooth.
  static constexpr double kResyncSeconds = 0.02;

  explicit FragmentClock(double fragmentSeconds) : fragment_(fragmentSeconds) {}

  bool running() const { return next_.has_value(); }

  // Stops the running count (at a hole): the next fragment starts it anew.
  void restart() {
    if (next_) floor_ = *next_;
    next_.reset();
  }

  // The time of the first fragment of a count, which says it is `pts`; no earlier than
  // the end of the last fragment before the hole.
  double start(double pts) {
    ahead_ = 0.0;
    if (floor_ && *floor_ - pts > 0.0) {
      ahead_ = *floor_ - pts;
      pts = *floor_;
    }
    return advance(pts);
  }

  // The time of the next fragment, from the running count. Call only while running.
  double next() { return advance(*next_); }

  // The time of the next fragment when a reading says it is `reading`. Call only while
  // running.
  double next(double reading) {
    double pts = *next_;
    ahead_ = 0.0;
    if (reading - pts >= kResyncSeconds) {
      pts = reading;
    } else if (pts - reading >= kResyncSeconds) {
      ahead_ = pts - reading;
    }
    return advance(pts);
  }

 private:
  double advance(double pts) {
    double step = fragment_;
    if (ahead_ > 0.0) {
      const double taken = std::min(ahead_, fragment_ / 2);
      step -= taken;
      ahead_ -= taken;
    }
    next_ = pts + step;
    return pts;
  }

  double fragment_;
  std::optional<double> next_;   // the time of the next fragment
  std::optional<double> floor_;  // where the last count ended
  double ahead_ = 0.0;           // how far the running time is ahead of the last reading
};

}  // namespace qv_tap
