// Transcript lines as library objects, and the plain records rebuilt from
// them that the flat API hands out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sotto-records.h"
#include "core/speaker-diarizer.h"

// One timed word (seconds from the start of the run).
struct TranscriberWord {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  float confidence = 0.0f;
};

// One transcript line. `text` is absent when the line has no text (no model
// decoded it); absent and empty are different states. Copies are deep.
struct TranscriberLine {
  std::optional<std::string> text;
  std::vector<float> audio_data;  // 16000 Hz; empty unless audio was asked for
  float start_time = 0.0f;
  float duration = 0.0f;
  bool is_complete = false;
  bool is_updated = false;
  bool is_new = false;
  bool has_text_changed = false;
  bool has_speaker_changes = false;
  uint64_t id = 0;
  uint32_t last_transcription_latency_ms = 0;
  std::vector<SpeakerTurn> speakers;  // clipped to the line
  std::vector<TranscriberWord> words;
};

// The lines of one stream and the plain records that point into them.
//
// One mutex guards everything. `add_or_update_line` expects the caller to hold
// `mutex`; the other operations take it themselves (it is not recursive).
// The records stay valid until the next change of the lines or records; the
// address of `transcript` is fixed for the life of the output.
struct TranscriptStreamOutput {
  std::map<uint64_t, TranscriberLine> line_map;
  std::vector<uint64_t> line_ids;  // line order; the records follow it
  std::vector<transcript_line_t> line_records;
  std::vector<std::vector<transcript_word_t>> word_records;
  std::vector<std::vector<std::string>> word_texts;
  std::vector<std::vector<speaker_span_t>> speaker_records;
  std::mutex mutex;
  transcript_t transcript{};

  TranscriptStreamOutput();
  TranscriptStreamOutput(const TranscriptStreamOutput&) = delete;
  TranscriptStreamOutput& operator=(const TranscriptStreamOutput&) = delete;

  // Merges `line` under its id, setting its change flags first; the stored
  // speaker turns survive. The line's contents are moved into the output.
  // Caller holds `mutex` and has listed the id.
  void add_or_update_line(TranscriberLine& line);

  // Starts a new update: clears the updated/new/changed flags (not
  // `is_complete`) on every listed line and every existing record.
  void clear_update_flags();

  // Completes every listed line that is not complete (marking it updated),
  // then rebuilds the records.
  void mark_all_lines_as_complete();

  // Rebuilds every record from the lines, in `line_ids` order.
  void update_transcript_from_lines();
};

// Byte range [begin, end) of `line`'s text covered by the words that overlap
// `turn`; (0, 0) when no located word overlaps it.
void speaker_turn_text_range(const TranscriberLine& line, const SpeakerTurn& turn, uint64_t* text_begin,
                             uint64_t* text_end);
