#include "qv-tap/event-writer.h"

#include <utility>

#include "helper-io/lines.h"

namespace qv_tap {

EventWriter::EventWriter(std::int64_t maxBacklogFrames)
    : backlog_(maxBacklogFrames), task_([this](const helper_io::StopFlag& stop) { run(stop); }) {}

EventWriter::~EventWriter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  task_.join();
}

bool EventWriter::hasRoom(std::int64_t frames) const { return backlog_.hasRoom(frames); }

void EventWriter::send(std::string& line, std::int64_t frames) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Held while trying: a line queued meanwhile would otherwise go out after this one.
  if (lines_.empty() && helper_io::tryEmitLineText(line)) return;
  lines_.push_back({std::move(line), frames});
  line.clear();
  backlog_.add(frames);
  if (lines_.size() == 1) changed_.notify_all();
}

void EventWriter::drain() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return lines_.empty(); });
}

std::size_t EventWriter::waiting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_.size();
}

void EventWriter::run(const helper_io::StopFlag&) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return !lines_.empty() || ending_; });
    if (lines_.empty()) return;  // ending, and everything is written
    // The front line stays queued while it is written, so nothing overtakes it.
    const Line& line = lines_.front();
    hold.unlock();
    helper_io::emitLineText(line.text);
    hold.lock();
    backlog_.remove(line.frames);
    lines_.pop_front();
    if (lines_.empty()) changed_.notify_all();
  }
}

}  // namespace qv_tap
