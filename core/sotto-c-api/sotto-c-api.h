/* The speech library's flat C interface: integer transcriber handles,
 * name/value options, result codes and plain transcript records (defined in
 * core/sotto-records.h, which the library shares). No C++ exception ever
 * leaves these functions. This is the interface's only header. */
#ifndef SOTTO_C_API_H
#define SOTTO_C_API_H

#include <stdint.h>

#include "core/sotto-records.h"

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

/* Path of the model file that ONNX Runtime is reading on the calling thread
 * during a load call, or null. Async-signal-safe: it lets a program's own
 * fatal-signal handler name the file when the runtime faults on a damaged
 * model. The library installs no signal handler of its own. */
SOTTO_EXPORT const char* sotto_model_file_in_use(void);

#ifdef __cplusplus
}
#endif

#endif /* SOTTO_C_API_H */
