// Speaker turns clipped to the transcript lines they overlap.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/transcriber.h"

// Cuts every turn down to the part inside each line and swaps in the new list only where it
// differs. It locks output.mutex itself, so the caller must not hold it. Only the lines change
// here; the records show it after update_transcript_from_lines.
bool Transcriber::apply_speaker_turns_to_lines(const std::vector<SpeakerTurn>& turns,
                                               TranscriptStreamOutput& output) {
  const size_t n = turns.size();
  std::vector<float> running_end(n);
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    const float end = turns[k].start + turns[k].duration;
    // A running maximum never decreases, even when a short turn lies inside a longer one, so it
    // can be binary searched: ends 5, 2, 7 become 5, 5, 7.
    running_end[k] = k == 0 ? std::max(end, 0.0f) : std::max(running_end[k - 1], end);
    if (k > 0 && turns[k].start < turns[k - 1].start) sorted = false;
  }

  bool any_changed = false;
  std::lock_guard<std::mutex> lock(output.mutex);
  for (uint64_t id : output.line_ids) {
    auto it = output.line_map.find(id);
    if (it == output.line_map.end()) continue;
    TranscriberLine& line = it->second;
    const float a = line.start_time;
    const float c = a + line.duration;

    std::vector<SpeakerTurn> clipped;
    // Skips leading turns that all end by the line's start. With 5, 5, 7 and a line starting at 5,
    // the scan begins at index 2.
    const size_t first = static_cast<size_t>(std::upper_bound(running_end.begin(), running_end.end(), a) -
                                             running_end.begin());
    for (size_t k = first; k < n; ++k) {
      const SpeakerTurn& t = turns[k];
      if (c <= t.start) {
        // With starts in order, no later turn can reach this line.
        if (sorted) break;
        continue;
      }
      const float start = std::max(t.start, a);
      const float duration = std::min(c, t.start + t.duration) - start;
      if (duration > 0.0f) {
        SpeakerTurn piece = t;
        piece.start = start;
        piece.duration = duration;
        clipped.push_back(piece);
      }
    }

    bool changed = clipped.size() != line.speakers.size();
    for (size_t k = 0; !changed && k < clipped.size(); ++k) {
      const SpeakerTurn& x = clipped[k];
      const SpeakerTurn& y = line.speakers[k];
      // Boundary shifts of up to 0.1 count as unchanged, and the old turns stay.
      changed = x.speaker_id != y.speaker_id || std::fabs(x.start - y.start) > 0.1f ||
                std::fabs(x.duration - y.duration) > 0.1f;
    }
    if (changed) {
      line.speakers = std::move(clipped);
      line.has_speaker_changes = true;
      any_changed = true;
    }
  }
  return any_changed;
}
