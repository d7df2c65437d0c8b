/* The speech library's flat C interface: integer transcriber handles,
 * name/value options, result codes and plain transcript records. No C++
 * exception ever leaves these functions. */
#ifndef SOTTO_C_API_H
#define SOTTO_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOTTO_EXPORT __attribute__((visibility("default")))

/* Library version: major * 10000 + minor * 100 + patch. */
#define SOTTO_VERSION 30000

/* Result codes. */
enum {
  SOTTO_SUCCESS = 0,
  SOTTO_ERROR_UNKNOWN = -1,
  SOTTO_ERROR_INVALID_HANDLE = -2,
  SOTTO_ERROR_INVALID_ARGUMENT = -3,
  SOTTO_ERROR_GENERATION_IN_PROGRESS = -4,
  SOTTO_NO_COMPLETE_SENTENCE = 1,
  SOTTO_END_OF_STREAM = 2,
  SOTTO_GENERATION_CANCELLED = 3
};

/* Bit of the batch call's flags that turns spelling fusion on. */
#define SOTTO_TRANSCRIBE_FLAG_SPELLING 2u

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

/* Returns SOTTO_VERSION. */
SOTTO_EXPORT int32_t sotto_get_version(void);

/* Static text of a result code; "Unknown error" for codes outside -4..3. */
SOTTO_EXPORT const char* sotto_error_to_string(int32_t code);

/* Loads a transcriber from the model folder `path` (may be null, which fails
 * the load). Returns a new handle (0 or more) or -1. */
SOTTO_EXPORT int32_t sotto_load_transcriber_from_files(const char* path, uint32_t model_arch,
                                                       const sotto_option_t* options, uint64_t options_count,
                                                       int32_t sotto_version);

/* Replaces the key terms with the comma-separated list (null: none).
 * Returns 0, -2 (invalid handle) or -1. */
SOTTO_EXPORT int32_t sotto_transcriber_set_keyterms(int32_t transcriber_handle, const char* keyterms);

/* Transcribes a whole mono buffer. Returns 0, -2 or -1; on 0 and when
 * `out_transcript` is not null it receives the transcriber's transcript. */
SOTTO_EXPORT int32_t sotto_transcribe_without_streaming(int32_t transcriber_handle, const float* audio_data,
                                                        uint64_t audio_length, int32_t sample_rate,
                                                        uint32_t flags, transcript_t** out_transcript);

/* Destroys the transcriber of a handle; unknown handles are ignored. */
SOTTO_EXPORT void sotto_free_transcriber(int32_t transcriber_handle);

#ifdef __cplusplus
}
#endif

#endif /* SOTTO_C_API_H */
