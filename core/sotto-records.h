/* The plain records the speech library shares with its flat C interface
 * (sotto-c-api/sotto-c-api.h): option pairs in, transcripts out. C layout,
 * no functions. */
#ifndef SOTTO_RECORDS_H
#define SOTTO_RECORDS_H

#include <stdint.h>

/* One transcriber option; the caller owns both strings. */
typedef struct sotto_option_t {
  const char* name;
  const char* value;
} sotto_option_t;

/* One timed word. */
typedef struct transcript_word_t {
  const char* text;
  float start;
  float end;
  float confidence;
} transcript_word_t;

/* One speaker turn inside a line. */
typedef struct speaker_span_t {
  float start;
  float duration;
  uint64_t speaker_id;
  int32_t speaker_index;
  uint64_t text_begin;
  uint64_t text_end;
} speaker_span_t;

/* One transcript line; every pointer refers to library storage. */
typedef struct transcript_line_t {
  const char* text; /* null when the line has no text */
  const float* audio_data;
  uint64_t audio_data_count;
  float start_time;
  float duration;
  uint64_t id;
  uint8_t is_complete;
  uint8_t is_updated;
  uint8_t is_new;
  uint8_t has_text_changed;
  uint8_t has_speaker_changes;
  const speaker_span_t* speakers;
  uint64_t speaker_count;
  uint32_t last_transcription_latency_ms;
  const transcript_word_t* words;
  uint64_t word_count;
} transcript_line_t;

/* A transcript: valid until the next transcription on the same handle or
 * until the handle is freed; never freed by the caller. */
typedef struct transcript_t {
  const transcript_line_t* lines;
  uint64_t line_count;
} transcript_t;

#endif /* SOTTO_RECORDS_H */
