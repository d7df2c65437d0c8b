// The writer of a capture's event lines. A capture must never wait for the host: a line
// goes out at once from the capturing thread when the output takes it without waiting,
// and otherwise waits, in order, for a task of its own that writes it once the host
// reads. The audio waiting so is bounded: a host that stops reading holds at most
// kMaxBacklogSeconds of chunks in memory, and the capture drops what comes beyond them
// (see Tap).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "helper-io/concurrency.h"
#include "helper-io/pcm-chunker.h"

namespace qv_tap {

// Seconds of 16 kHz audio that may wait for a host that does not read.
constexpr double kMaxBacklogSeconds = helper_io::kMaxWaitingSeconds;

class EventWriter {
 public:
  // `maxBacklogFrames`: 16 kHz frames that may wait to be written.
  explicit EventWriter(std::int64_t maxBacklogFrames);
  // Writes every line that still waits (waiting for the host to read them), then ends.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Whether a line carrying `frames` more frames may wait: true while the frames that
  // wait stay within the bound, and always when none wait.
  bool hasRoom(std::int64_t frames) const;

  // Writes `line` (one whole line record with its "\n") after every line sent before
  // it: at once when none waits and the output takes it without waiting; otherwise the
  // line waits for the writer's task, its `frames` counting towards the bound. Never
  // waits for the host. `line` is left empty when it had to wait.
  void send(std::string& line, std::int64_t frames = 0);

  // Waits until every line sent so far has been written.
  void drain();

  // Lines that wait now (tests).
  std::size_t waiting() const;

 private:
  struct Line {
    std::string text;
    std::int64_t frames;
  };

  void run(const helper_io::StopFlag& stop);

  helper_io::LineBacklog backlog_;   // frames of the waiting lines
  mutable std::mutex mutex_;         // guards what follows
  std::condition_variable changed_;  // a line to write, or the lines written, or the end
  std::deque<Line> lines_;           // in order; the front one may be being written
  bool ending_ = false;
  helper_io::Task task_;  // declared last: started once the rest exists
};

}  // namespace qv_tap
