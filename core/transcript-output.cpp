/*
 * Keeps transcript lines by id and flattens them into the plain records that callers read.
 * line_map holds the lines and line_ids their order; update_transcript_from_lines rebuilds the
 * records, which point into the lines and into side arrays for words, word texts and speaker
 * spans. A changed line therefore needs a rebuild before the records are read again.
 * add_or_update_line takes no lock and leaves that to its caller, while clearing flags, completing
 * lines and rebuilding lock the mutex themselves.
 */
#include "core/transcript-output.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Byte range of each word of `line` inside its text, located left to right;
// (0, 0) for a word that is empty or not found after the previous match.
std::vector<std::pair<uint64_t, uint64_t>> locate_words(const TranscriberLine& line) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(line.words.size());
  const std::string& text = *line.text;
  // Searching on from the last match gives a repeated word its own range: "go to go" yields (0,
  // 2), (3, 5) and (6, 8).
  size_t position = 0;
  for (const TranscriberWord& word : line.words) {
    if (word.text.empty()) {
      ranges.emplace_back(0, 0);
      continue;
    }
    size_t found = text.find(word.text, position);
    if (found == std::string::npos) {
      // The placeholder keeps ranges parallel to line.words, and position stays put so that later
      // words can still be found.
      ranges.emplace_back(0, 0);
      continue;
    }
    ranges.emplace_back(found, found + word.text.size());
    position = found + word.text.size();
  }
  return ranges;
}

// Widens one range over every located word that overlaps the turn, so text between the first and
// last of them is included. With no such word the result is (0, 0).
void text_range_for_turn(const TranscriberLine& line,
                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const SpeakerTurn& turn,
                         uint64_t* text_begin, uint64_t* text_end) {
  *text_begin = 0;
  *text_end = 0;
  bool found = false;
  const float turn_end = turn.start + turn.duration;
  for (size_t w = 0; w < ranges.size(); ++w) {
    const auto& range = ranges[w];
    if (range.first == range.second) continue;
    const TranscriberWord& word = line.words[w];
    // A word that only touches the turn is left out: one ending at 1.0 does not belong to a turn
    // starting at 1.0. The negated form also skips NaN times.
    if (!(word.start < turn_end) || !(word.end > turn.start)) continue;
    if (!found) {
      *text_begin = range.first;
      *text_end = range.second;
      found = true;
    } else {
      *text_begin = std::min(*text_begin, range.first);
      *text_end = std::max(*text_end, range.second);
    }
  }
}

// Must be true before locate_words is called, which dereferences the text unchecked.
bool has_located_text(const TranscriberLine& line) {
  return line.text.has_value() && !line.text->empty() && !line.words.empty();
}

}  // namespace

// Locates the words afresh on each call; the rebuild of the records does it once per line instead.
void speaker_turn_text_range(const TranscriberLine& line, const SpeakerTurn& turn, uint64_t* text_begin,
                             uint64_t* text_end) {
  *text_begin = 0;
  *text_end = 0;
  if (!has_located_text(line)) return;
  text_range_for_turn(line, locate_words(line), turn, text_begin, text_end);
}

TranscriptStreamOutput::TranscriptStreamOutput() {
  transcript.lines = nullptr;
  transcript.line_count = 0;
}

// The caller holds the mutex and has put the id in line_ids. The line is moved into the map, so
// the caller's copy is spent.
void TranscriptStreamOutput::add_or_update_line(TranscriberLine& line) {
  auto stored = line_map.find(line.id);
  if (stored == line_map.end()) {
    line.is_new = true;
    // For a new line even an empty text counts as a change; only an absent one does not.
    line.has_text_changed = line.text.has_value();
    line_map.emplace(line.id, std::move(line));
    return;
  }
  TranscriberLine& old_line = stored->second;
  line.is_new = false;
  // optional<string> equality: both absent, or both present with equal bytes.
  line.has_text_changed = !(old_line.text == line.text);
  // A newly decoded line carries no speaker turns, so the stored ones are taken over before the
  // old line is overwritten.
  line.speakers = std::move(old_line.speakers);
  line.has_speaker_changes = old_line.has_speaker_changes;
  old_line = std::move(line);
}

void TranscriptStreamOutput::clear_update_flags() {
  std::lock_guard<std::mutex> lock(mutex);
  for (uint64_t id : line_ids) {
    auto it = line_map.find(id);
    if (it == line_map.end()) continue;
    TranscriberLine& line = it->second;
    line.is_updated = false;
    line.is_new = false;
    line.has_text_changed = false;
    line.has_speaker_changes = false;
  }
  // The records get the same reset, so they agree with the lines without a rebuild.
  for (transcript_line_t& record : line_records) {
    record.is_updated = 0;
    record.is_new = 0;
    record.has_text_changed = 0;
    record.has_speaker_changes = 0;
  }
}

void TranscriptStreamOutput::mark_all_lines_as_complete() {
  {
    // The inner scope frees the mutex before the rebuild, which locks it again; std::mutex is not
    // recursive, so holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    for (uint64_t id : line_ids) {
      auto it = line_map.find(id);
      if (it == line_map.end()) continue;
      TranscriberLine& line = it->second;
      // Lines that were already complete are not flagged as updated.
      if (!line.is_complete) {
        line.is_complete = true;
        line.is_updated = true;
      }
    }
  }
  update_transcript_from_lines();
}

void TranscriptStreamOutput::update_transcript_from_lines() {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t count = line_ids.size();
  line_records.clear();
  // Clearing the inner vectors instead of dropping them lets the next build reuse their memory.
  for (auto& entry : word_records) entry.clear();
  for (auto& entry : word_texts) entry.clear();
  for (auto& entry : speaker_records) entry.clear();
  word_records.resize(count);
  word_texts.resize(count);
  speaker_records.resize(count);
  line_records.reserve(count);

  for (size_t i = 0; i < count; ++i) {
    // An id without a line cannot occur (ids and lines are added
    // together); should it, the id gets an empty line.
    TranscriberLine& line = line_map[line_ids[i]];

    std::vector<std::string>& texts = word_texts[i];
    texts.reserve(line.words.size());
    // All texts are stored before any c_str() is taken. If texts grew later, short strings held
    // inside the string objects would move and leave the word records dangling.
    for (const TranscriberWord& word : line.words) texts.push_back(word.text);
    std::vector<transcript_word_t>& words = word_records[i];
    words.reserve(line.words.size());
    for (size_t w = 0; w < line.words.size(); ++w) {
      transcript_word_t record{};
      record.text = texts[w].c_str();
      record.start = line.words[w].start;
      record.end = line.words[w].end;
      record.confidence = line.words[w].confidence;
      words.push_back(record);
    }

    std::vector<speaker_span_t>& spans = speaker_records[i];
    spans.reserve(line.speakers.size());
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const bool located = has_located_text(line) && !line.speakers.empty();
    // One search serves all the line's turns.
    if (located) ranges = locate_words(line);
    for (const SpeakerTurn& turn : line.speakers) {
      speaker_span_t span{};
      span.start = turn.start;
      span.duration = turn.duration;
      span.speaker_id = turn.speaker_id;
      span.speaker_index = turn.speaker_index;
      if (located) text_range_for_turn(line, ranges, turn, &span.text_begin, &span.text_end);
      spans.push_back(span);
    }

    transcript_line_t record{};
    // Points into the stored line rather than at a copy, so replacing the line's text makes it
    // invalid. An absent text gives null, an empty one a valid empty string.
    record.text = line.text ? line.text->c_str() : nullptr;
    record.audio_data = line.audio_data.empty() ? nullptr : line.audio_data.data();
    record.audio_data_count = line.audio_data.size();
    record.start_time = line.start_time;
    record.duration = line.duration;
    record.id = line.id;
    record.is_complete = line.is_complete ? 1 : 0;
    record.is_updated = line.is_updated ? 1 : 0;
    record.is_new = line.is_new ? 1 : 0;
    record.has_text_changed = line.has_text_changed ? 1 : 0;
    record.has_speaker_changes = line.has_speaker_changes ? 1 : 0;
    record.speakers = spans.empty() ? nullptr : spans.data();
    record.speaker_count = spans.size();
    record.last_transcription_latency_ms = line.last_transcription_latency_ms;
    record.words = words.empty() ? nullptr : words.data();
    record.word_count = words.size();
    line_records.push_back(record);
  }

  // Taken after the loop, once line_records has stopped growing.
  transcript.lines = line_records.empty() ? nullptr : line_records.data();
  transcript.line_count = line_records.size();
}
