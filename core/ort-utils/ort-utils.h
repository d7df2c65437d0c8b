// Glue between the speech models and ONNX Runtime: environments, sessions
// from mapped model files or memory, session options for models in ONNX
// Runtime's own format, execution providers, shapes and types, and runs.
//
// Every function takes the ONNX Runtime API table (version kOrtApiVersion) as its first
// argument and calls the runtime only through it. Nothing here throws except
// ort_parse_provider_names; failures are logged and reported through the
// result. Functions that return an OrtStatus* hand the runtime's status back
// unchanged (nullptr = success); the caller releases it.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ort-utils/ort-values.h"
#include "core/sotto-utils/debug-utils.h"

// Options of the execution providers that take any.
struct OrtExecutionProviderOptions {
  // Folder in which the CoreML provider caches compiled models, or nullptr.
  const char* coreml_cache_dir = nullptr;
};

// CreateEnv with the given logging level and log identifier.
inline OrtStatus* ort_create_env(const OrtApi* api, OrtLoggingLevel level, const char* log_id, OrtEnv** env) {
  return api->CreateEnv(level, log_id, env);
}

// The runtime environment of the speech library's sessions. The runtime keeps
// one environment per process; the first call makes it with one intra-op
// thread pool for all sessions (the runtime's default size: one thread per
// core; no worker threads when SOTTO_ORT_SINGLE_THREAD is on at that moment)
// and no inter-op pool, and keeps it until the process ends. Every call then
// takes a reference through CreateEnv (level and log identifier apply only
// when the environment is new); the caller releases it with ReleaseEnv.
OrtStatus* ort_create_shared_env(const OrtApi* api, OrtLoggingLevel level, const char* log_id, OrtEnv** env);

// Whether the sessions of the shared environment can use its thread pool:
// false when it could not be made, or when an environment that someone else
// made without pools was already alive.
bool ort_shared_thread_pool_available(const OrtApi* api);

// Lets the session run on the shared environment's intra-op pool instead of
// starting its own (DisablePerSessionThreads), unless SOTTO_ORT_SINGLE_THREAD
// is on (the session then runs on the calling thread alone, see
// ort_maybe_force_single_thread) or the pool is not available. The session
// must be created in an environment from ort_create_shared_env.
void ort_share_thread_pool(const OrtApi* api, OrtSessionOptions* options);

// Opens a session on `path`. A path containing ".ort" is memory-mapped
// (read-only, private) and the session is created from the mapping, which is
// handed back in `mapping` / `mapping_length` even when the runtime rejects
// the model: the caller releases the session first, then unmaps
// (ort_unmap_model). Any other existing path is opened by the runtime itself
// (no mapping: nullptr, 0). While the runtime reads the model, `path` is the
// thread's model file in use (OrtModelFileScope). Returns 0 on success, -1 on
// failure.
int32_t ort_session_from_path(const OrtApi* api, OrtEnv* env, const OrtSessionOptions* options,
                              const std::string& path, OrtSession** session, void** mapping,
                              uint64_t* mapping_length);

// Names `path` as the model file that the runtime reads from the calling thread while
// the scope lives. Scopes nest: the innermost one names the file. `path` must outlive
// the scope.
class OrtModelFileScope {
 public:
  explicit OrtModelFileScope(const std::string& path);
  ~OrtModelFileScope();
  OrtModelFileScope(const OrtModelFileScope&) = delete;
  OrtModelFileScope& operator=(const OrtModelFileScope&) = delete;

 private:
  const char* outer_;
};

// The path that the calling thread's innermost OrtModelFileScope names, or nullptr.
// Async-signal-safe: a fatal-signal handler can tell from it which model file the
// runtime was reading when it faulted.
const char* ort_model_file_in_use();

// Creates a session from a model in memory. Under ort_configure_ort_file_session
// the session reads `data` in place, so the buffer must outlive the session.
// Returns 0 on success, -1 on failure.
int32_t ort_session_from_memory(const OrtApi* api, OrtEnv* env, const OrtSessionOptions* options, const void* data,
                                size_t length, OrtSession** session);

// Unmaps a model mapping handed back by ort_session_from_path; nothing for an
// empty one. Call it after releasing the session that reads the mapping.
void ort_unmap_model(void* mapping, uint64_t mapping_length);

// When SOTTO_ORT_SINGLE_THREAD is set to anything other than "" or "0": one
// intra-op thread, one inter-op thread, sequential execution.
void ort_maybe_force_single_thread(const OrtApi* api, OrtSessionOptions* options);

// Whether SOTTO_ORT_SINGLE_THREAD is on (set to anything other than "" or "0").
bool ort_single_thread_requested();

// Session options for models in ONNX Runtime format read in place: extended
// graph optimisation, "session.load_model_format" = "ORT",
// "session.use_ort_model_bytes_directly" = "1", environment allocators, no
// prepacking, no CPU memory arena.
void ort_configure_ort_file_session(const OrtApi* api, OrtSessionOptions* options);

// Dimensions / element type (ONNXTensorElementDataType as int32_t, 0 when
// unknown) of a type information, a session input or a value. A null type
// information, session or value gives an empty shape and type 0.
std::vector<int64_t> ort_get_shape(const OrtApi* api, const OrtTypeInfo* type_info);
int32_t ort_get_type(const OrtApi* api, const OrtTypeInfo* type_info);
std::vector<int64_t> ort_get_input_shape(const OrtApi* api, const OrtSession* session, int32_t index);
int32_t ort_get_input_type(const OrtApi* api, const OrtSession* session, int32_t index);
std::vector<int64_t> ort_get_value_shape(const OrtApi* api, const OrtValue* value);
int32_t ort_get_value_type(const OrtApi* api, const OrtValue* value);

// Runs `session` without run options. With `log` on, logs
// "ORT Run <run_tag> took <ms> ms for inputs:" and one line per input with its
// name and shape, whatever the outcome (a missing value is logged as "[]").
// Returns the status of Run.
OrtStatus* ort_run(const OrtApi* api, OrtSession* session, const char* const* input_names,
                   const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                   size_t output_count, OrtValue** outputs, const char* run_tag, bool log);

// Splits a comma-separated list of execution providers into normalised names
// ("cpu", "coreml", "nnapi"; others trimmed and lower-cased). A text of only
// white space gives an empty list; an empty name throws std::invalid_argument
// "ort_providers contains an empty provider name".
std::vector<std::string> ort_parse_provider_names(const std::string& text);

// Appends the providers in order, stopping at the first failure, whose status
// is returned (nullptr = all appended).
OrtStatus* ort_append_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                          const std::vector<std::string>& providers,
                                          const OrtExecutionProviderOptions* provider_options);

// ort_append_execution_providers with the CoreML cache folder (none when
// empty); a failure is logged and not passed on.
void ort_configure_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                       const std::vector<std::string>& providers,
                                       const std::string& coreml_cache_dir);

// Session options of the speech models: created, then the single-thread
// switch, the shared thread pool, the in-place ONNX Runtime format settings
// and the execution providers, in that order. Sessions made with them belong
// in an environment from ort_create_shared_env. Returns nullptr (after logging) when the options
// cannot be created; the caller releases them.
OrtSessionOptions* ort_create_model_session_options(const OrtApi* api, const std::vector<std::string>& providers,
                                                    const std::string& coreml_cache_dir);
