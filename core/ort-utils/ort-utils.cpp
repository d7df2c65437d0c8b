/*
 * Wraps the ONNX Runtime C API for loading and running models. Session options are assembled
 * first, from the thread settings, the ORT-format entries and the execution providers; a session
 * is then created from a mapped file, a path or a memory block, and run through ort_run(). One
 * environment, made on first use and kept until the process ends, supplies the thread pools that
 * sessions share. Depending on the function, a failure comes back as -1, null or an OrtStatus the
 * caller owns, or is only logged. The shape and type readers turn failures into plain values
 * instead.
 */
#include "core/ort-utils/ort-utils.h"

#include <cpu_provider_factory.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

const char* source_file() { return _sotto_filename_without_path(__FILE__); }

// Maps `path` read-only and private. Returns false after writing the reason.
bool map_file(const std::string& path, void** mapping, uint64_t* mapping_length) {
  // Opened without blocking and checked to be a regular file: a FIFO would hold up
  // the load forever and a device has no length to map.
  uint64_t size = 0;
  std::string reason;
  int error = 0;
  const int fd = open_regular_file(path, size, reason, &error);
  if (fd < 0) {
    if (error == EINVAL || error == EISDIR) {
      std::fprintf(stderr, "Failed to memory map file %s at %s:%d: %s\n", path.c_str(), source_file(), __LINE__,
                   reason.c_str());
    } else {
      std::fprintf(stderr, "Failed to open memory map file %s at %s:%d\n", path.c_str(), source_file(), __LINE__);
    }
    return false;
  }
  // The descriptor is needed only for the mmap call: a mapping stays valid after its file is
  // closed.
  const size_t length = static_cast<size_t>(size);
  // mmap refuses a length of 0; an empty file cannot hold a model anyway.
  void* address = length == 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (address == MAP_FAILED) {
    std::fprintf(stderr, "Failed to memory map file %s at %s:%d\n", path.c_str(), source_file(), __LINE__);
    return false;
  }
  *mapping = address;
  *mapping_length = length;
  return true;
}

// A one-node graph (y = Identity(x), float [1]) that tells whether the
// environment lets sessions use its thread pools.
constexpr unsigned char kProbeModel[] = {
    0x08, 0x07, 0x12, 0x00, 0x3a, 0x37, 0x0a, 0x10, 0x0a, 0x01, 0x78, 0x12, 0x01, 0x79, 0x22, 0x08, 0x49,
    0x64, 0x65, 0x6e, 0x74, 0x69, 0x74, 0x79, 0x12, 0x01, 0x70, 0x5a, 0x0f, 0x0a, 0x01, 0x78, 0x12, 0x0a,
    0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x62, 0x0f, 0x0a, 0x01, 0x79, 0x12, 0x0a,
    0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d};

// The process's environment, held until the process ends, and whether its
// sessions can share its pools.
struct SharedEnv {
  // Stays null when the environment could not be made; `pools` is then false as well.
  OrtEnv* env = nullptr;
  bool pools = false;
};

// Finds out by trial: the probe session gives up its own threads, and the runtime refuses such a
// session when the environment has no global pools. The session is thrown away at once; only
// whether it could be created matters.
bool pools_usable(const OrtApi* api, OrtEnv* env) {
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api->CreateSessionOptions(&options)) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return false;
  }
  bool usable = false;
  if (OrtStatus* status = api->DisablePerSessionThreads(options)) {
    SOTTO_LOG_ORT_STATUS(api, status);
  } else {
    OrtSession* session = nullptr;
    OrtStatus* created = api->CreateSessionFromArray(env, kProbeModel, sizeof kProbeModel, options, &session);
    usable = created == nullptr;
    // A refusal is one of the two expected answers, so its status is released without being
    // logged.
    if (created != nullptr) api->ReleaseStatus(created);
    if (session != nullptr) api->ReleaseSession(session);
  }
  api->ReleaseSessionOptions(options);
  return usable;
}

// The initialiser of the static runs once, even when several threads arrive together; the others
// wait for it. It uses the `api` of the first call, and later calls get the stored result,
// including a failed one: nothing is tried again.
const SharedEnv& shared_env(const OrtApi* api) {
  static const SharedEnv shared = [api] {
    SharedEnv made;
    OrtThreadingOptions* threading = nullptr;
    if (OrtStatus* status = api->CreateThreadingOptions(&threading)) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return made;
    }
    // 0: the runtime's default, as a session's own pool would have.
    SOTTO_LOG_ORT_STATUS(api, api->SetGlobalIntraOpNumThreads(threading, ort_single_thread_requested() ? 1 : 0));
    // Sessions run their graphs sequentially: an inter-op pool would idle.
    SOTTO_LOG_ORT_STATUS(api, api->SetGlobalInterOpNumThreads(threading, 1));
    if (OrtStatus* status =
            api->CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_WARNING, "sotto", threading, &made.env)) {
      SOTTO_LOG_ORT_STATUS(api, status);
      made.env = nullptr;
    }
    api->ReleaseThreadingOptions(threading);
    // The runtime keeps one environment per process and hands out the existing one if some other
    // code made it earlier. A successful call therefore does not prove that the pools asked for
    // above exist, which is why they are probed.
    if (made.env != nullptr) made.pools = pools_usable(api, made.env);
    if (made.env != nullptr && !made.pools) {
      SOTTO_LOG("An ONNX Runtime environment without shared thread pools was made first; each session starts its own");
    }
    return made;
  }();
  return shared;
}

}  // namespace

// Making the shared environment first ensures that the global pools are asked for before a plain
// CreateEnv can settle the matter without them. CreateEnv then returns the same environment with
// one more reference, so the caller releases its own handle as usual while the shared one stays
// alive. `level` and `log_id` count only if no environment exists by then.
OrtStatus* ort_create_shared_env(const OrtApi* api, OrtLoggingLevel level, const char* log_id, OrtEnv** env) {
  shared_env(api);
  return api->CreateEnv(level, log_id, env);
}

bool ort_shared_thread_pool_available(const OrtApi* api) { return shared_env(api).pools; }

// Leaves the options alone when a single thread is requested, because the per-session limits of
// ort_maybe_force_single_thread() would have no effect on a session without its own threads.
// Without usable pools the options must also stay as they are, or creating the session would fail.
void ort_share_thread_pool(const OrtApi* api, OrtSessionOptions* options) {
  if (ort_single_thread_requested() || !ort_shared_thread_pool_available(api)) return;
  SOTTO_LOG_ORT_STATUS(api, api->DisablePerSessionThreads(options));
}

namespace {

// Static TLS, so that reading it allocates nothing, also from a signal handler.
thread_local const char* t_model_file_in_use __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

// Stores the pointer, not a copy, so `path` must outlive the scope and stay unmodified. Keeping
// the previous value lets scopes nest: the inner path is in force until its scope ends, then the
// outer one is again.
OrtModelFileScope::OrtModelFileScope(const std::string& path) : outer_(t_model_file_in_use) {
  t_model_file_in_use = path.c_str();
  // A handler that runs on this thread sees the store before the runtime is called.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The fence comes first here, so that the compiler cannot move the restoring store ahead of the
// runtime call that the scope surrounds.
OrtModelFileScope::~OrtModelFileScope() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_model_file_in_use = outer_;
}

// Null outside any scope. The variable is per thread, so a runtime worker thread does not see the
// path set by the thread that is loading the model.
const char* ort_model_file_in_use() { return t_model_file_in_use; }

// Returns 0 on success and -1 after reporting a failure. A path containing ".ort" is mapped here
// and passed on as bytes; any other path is opened by the runtime, and the mapping outputs become
// null and 0. If the file cannot be mapped or is refused before that, the outputs are not written,
// so the caller should initialise them.
int32_t ort_session_from_path(const OrtApi* api, OrtEnv* env, const OrtSessionOptions* options,
                              const std::string& path, OrtSession** session, void** mapping,
                              uint64_t* mapping_length) {
  if (api == nullptr) {
    SOTTO_LOG("Error: ort_api is nullptr");
    return -1;
  }
  if (path.find(".ort") != std::string::npos) {
    void* address = nullptr;
    uint64_t length = 0;
    if (!map_file(path, &address, &length)) return -1;
    *mapping = address;
    *mapping_length = length;
    // The mapping has already been handed to the caller, who owns it even if creating the session
    // fails. With options from ort_configure_ort_file_session() the session reads the model from
    // these bytes, so they may be unmapped only after the session is released.
    const OrtModelFileScope in_use(path);
    OrtStatus* status = api->CreateSessionFromArray(env, address, length, options, session);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    return 0;
  }
  // stat() follows symbolic links, so a link to a regular file is accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // ONNX Runtime opens the file itself; anything but a regular file could block it.
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "Model file '%s' is not a regular file at %s:%d\n", path.c_str(), source_file(), __LINE__);
      return -1;
    }
    const OrtModelFileScope in_use(path);
    OrtStatus* status = api->CreateSession(env, path.c_str(), options, session);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    *mapping = nullptr;
    *mapping_length = 0;
    return 0;
  }
  std::fprintf(stderr, "Model directory '%s' does not exist at %s:%d\n", path.c_str(), source_file(), __LINE__);
  return -1;
}

// Does not take over `data`. When the options make the session use the model bytes directly, the
// buffer must stay valid and unchanged until the session is released.
int32_t ort_session_from_memory(const OrtApi* api, OrtEnv* env, const OrtSessionOptions* options, const void* data,
                                size_t length, OrtSession** session) {
  if (api == nullptr) {
    SOTTO_LOG("Error: ort_api is nullptr");
    return -1;
  }
  if (data == nullptr) {
    SOTTO_LOG("Error: data is nullptr");
    return -1;
  }
  OrtStatus* status = api->CreateSessionFromArray(env, data, length, options, session);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  return 0;
}

// Accepts the null and 0 that ort_session_from_path() reports for a model it did not map, so
// callers need not tell the two cases apart.
void ort_unmap_model(void* mapping, uint64_t mapping_length) {
  if (mapping != nullptr && mapping_length != 0) ::munmap(mapping, static_cast<size_t>(mapping_length));
}

// Unset, empty and exactly "0" mean no; any other value means yes, so "1" does, but so do "00" and
// "false".
bool ort_single_thread_requested() {
  const char* value = std::getenv("SOTTO_ORT_SINGLE_THREAD");
  return !(value == nullptr || value[0] == '\0' || (value[0] == '0' && value[1] == '\0'));
}

void ort_maybe_force_single_thread(const OrtApi* api, OrtSessionOptions* options) {
  if (!ort_single_thread_requested()) return;
  SOTTO_LOG_ORT_STATUS(api, api->SetIntraOpNumThreads(options, 1));
  SOTTO_LOG_ORT_STATUS(api, api->SetInterOpNumThreads(options, 1));
  SOTTO_LOG_ORT_STATUS(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
}

// Sets the options up for models in ORT format, favouring low memory use. Each call is
// independent: a setting that fails is logged and the following ones are still applied.
void ort_configure_ort_file_session(const OrtApi* api, OrtSessionOptions* options) {
  SOTTO_LOG_ORT_STATUS(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_EXTENDED));
  SOTTO_LOG_ORT_STATUS(api, api->AddSessionConfigEntry(options, "session.load_model_format", "ORT"));
  // Spares a second copy of the model, at the price that the caller's bytes must outlive the
  // session.
  SOTTO_LOG_ORT_STATUS(api, api->AddSessionConfigEntry(options, "session.use_ort_model_bytes_directly", "1"));
  SOTTO_LOG_ORT_STATUS(api, api->AddSessionConfigEntry(options, "session.use_env_allocators", "1"));
  // Prepacking would keep rearranged copies of weights in memory to speed up some kernels.
  SOTTO_LOG_ORT_STATUS(api, api->AddSessionConfigEntry(options, "session.disable_prepacking", "1"));
  SOTTO_LOG_ORT_STATUS(api, api->DisableCpuMemArena(options));
}

// Gives an empty shape for null, for a non-tensor and when the dimension count cannot be read. A
// scalar has no dimensions and gives the same result, so emptiness alone does not signal failure.
// Dimensions that the model leaves open are reported as -1: an input of [batch, 80] gives {-1,
// 80}.
std::vector<int64_t> ort_get_shape(const OrtApi* api, const OrtTypeInfo* type_info) {
  std::vector<int64_t> shape;
  if (type_info == nullptr) return shape;
  // Only a view into `type_info`: it must not be released separately or used after its owner is
  // gone.
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  OrtStatus* status = api->CastTypeInfoToTensorInfo(type_info, &tensor_info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return shape;
  }
  if (tensor_info == nullptr) return shape;  // not a tensor
  size_t count = 0;
  status = api->GetDimensionsCount(tensor_info, &count);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return shape;
  }
  // GetDimensions writes into memory the caller provides, so the vector needs its full size first.
  shape.assign(count, 0);
  SOTTO_LOG_ORT_STATUS(api, api->GetDimensions(tensor_info, shape.data(), count));
  return shape;
}

// Null, a non-tensor and a failed call all give the undefined element type, so the caller has one
// value to check for.
int32_t ort_get_type(const OrtApi* api, const OrtTypeInfo* type_info) {
  if (type_info == nullptr) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  OrtStatus* status = api->CastTypeInfoToTensorInfo(type_info, &tensor_info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
  if (tensor_info == nullptr) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  status = api->GetTensorElementType(tensor_info, &type);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
  return static_cast<int32_t>(type);
}

namespace {

// Type information of a session input or a value; nullptr (logged) on failure.
// The runtime dereferences a null session or value without checking, so
// those give no information here.
OrtTypeInfo* input_type_info(const OrtApi* api, const OrtSession* session, int32_t index) {
  OrtTypeInfo* info = nullptr;
  if (session == nullptr || index < 0) return nullptr;
  // On success the runtime allocates the information and the caller has to release it;
  // read_type_info() does that.
  OrtStatus* status = api->SessionGetInputTypeInfo(session, static_cast<size_t>(index), &info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return nullptr;
  }
  return info;
}

OrtTypeInfo* value_type_info(const OrtApi* api, const OrtValue* value) {
  OrtTypeInfo* info = nullptr;
  if (value == nullptr) return nullptr;
  OrtStatus* status = api->GetTypeInfo(value, &info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return nullptr;
  }
  return info;
}

// Takes over `info` and releases it once `read` is done, so `read` must return a value that does
// not point into it. A null `info` is still passed on, which lets the reader choose its own result
// for missing information. `Result` cannot be deduced and is named at each call.
template <typename Result, typename Read>
Result read_type_info(const OrtApi* api, OrtTypeInfo* info, Read read) {
  Result result = read(api, info);
  if (info != nullptr) api->ReleaseTypeInfo(info);
  return result;
}

}  // namespace

std::vector<int64_t> ort_get_input_shape(const OrtApi* api, const OrtSession* session, int32_t index) {
  return read_type_info<std::vector<int64_t>>(api, input_type_info(api, session, index), ort_get_shape);
}

int32_t ort_get_input_type(const OrtApi* api, const OrtSession* session, int32_t index) {
  return read_type_info<int32_t>(api, input_type_info(api, session, index), ort_get_type);
}

std::vector<int64_t> ort_get_value_shape(const OrtApi* api, const OrtValue* value) {
  return read_type_info<std::vector<int64_t>>(api, value_type_info(api, value), ort_get_shape);
}

int32_t ort_get_value_type(const OrtApi* api, const OrtValue* value) {
  return read_type_info<int32_t>(api, value_type_info(api, value), ort_get_type);
}

// The status goes back to the caller unreleased, whether or not the run is logged. With `log` off
// nothing is measured and the call goes straight to the runtime.
OrtStatus* ort_run(const OrtApi* api, OrtSession* session, const char* const* input_names,
                   const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                   size_t output_count, OrtValue** outputs, const char* run_tag, bool log) {
  if (!log) {
    return api->Run(session, nullptr, input_names, inputs, input_count, output_names, output_count, outputs);
  }
  const auto begin = std::chrono::steady_clock::now();
  OrtStatus* status =
      api->Run(session, nullptr, input_names, inputs, input_count, output_names, output_count, outputs);
  const auto end = std::chrono::steady_clock::now();
  // Counted in nanoseconds and then divided, so that fractions of a millisecond survive: 2500000
  // ns is logged as 2.50 ms. The shapes are read after the clock has stopped and do not add to the
  // time.
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()) / 1000000.0;
  SOTTO_LOG("ORT Run %s took %.2f ms for inputs:", sotto_printable(run_tag), ms);
  // A run refused for a missing name or value is logged all the same.
  for (size_t i = 0; i < input_count; ++i) {
    std::string line = sotto_printable(input_names != nullptr ? input_names[i] : nullptr);
    line += " = " + ort_shape_text(ort_get_value_shape(api, inputs != nullptr ? inputs[i] : nullptr));
    SOTTO_LOG("%s", line.c_str());
  }
  return status;
}

// Turns a comma-separated list into short lower-case names, keeping order and repeats:
// "CPUExecutionProvider, CoreML" gives "cpu" and "coreml". Blank text gives an empty list, but a
// blank piece within a list, as in "cpu, ,coreml", throws. Unknown names pass through and are
// refused later by ort_append_execution_providers().
std::vector<std::string> ort_parse_provider_names(const std::string& text) {
  std::vector<std::string> names;
  if (trim(text, kWhiteSpace).empty()) return names;
  for (const std::string& piece : split(text, ",")) {
    std::string name = to_lowercase(trim(piece, kWhiteSpace));
    if (name.empty()) throw std::invalid_argument("ort_providers contains an empty provider name");
    if (name == "cpu" || name == "cpuexecutionprovider") {
      name = "cpu";
    } else if (name == "coreml" || name == "coremlexecutionprovider") {
      name = "coreml";
    } else if (name == "nnapi" || name == "nnapiprovider" || name == "nnapiexecutionprovider") {
      name = "nnapi";
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Appends in list order, which the runtime takes as the order of preference. The first failure
// ends the loop and its status goes to the caller, who must release it; providers appended before
// it remain in the options. Expects the short names that ort_parse_provider_names() produces. Null
// arguments or an empty list count as success.
OrtStatus* ort_append_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                          const std::vector<std::string>& providers,
                                          const OrtExecutionProviderOptions* provider_options) {
  if (api == nullptr || options == nullptr || providers.empty()) return nullptr;
  for (const std::string& name : providers) {
    if (name == "cpu") {
      // The 0 turns the memory arena off, in line with DisableCpuMemArena() in
      // ort_configure_ort_file_session().
      OrtStatus* status = OrtSessionOptionsAppendExecutionProvider_CPU(options, 0);
      if (status != nullptr) return status;
    } else if (name == "coreml") {
      const char* keys[] = {"ModelCacheDirectory"};
      const char* values[] = {nullptr};
      size_t count = 0;
      // Without a cache directory `count` stays 0, so the runtime reads neither array and the null
      // value is not used.
      if (provider_options != nullptr && provider_options->coreml_cache_dir != nullptr &&
          provider_options->coreml_cache_dir[0] != '\0') {
        values[0] = provider_options->coreml_cache_dir;
        count = 1;
      }
      OrtStatus* status =
          api->SessionOptionsAppendExecutionProvider(options, "CoreMLExecutionProvider", keys, values, count);
      if (status != nullptr) {
        // The runtime's own status is replaced by a message that tells the user what to do, so it
        // has to be released here.
        api->ReleaseStatus(status);
        return api->CreateStatus(ORT_INVALID_ARGUMENT,
                                 "CoreML execution provider is not in this build; use 'cpu'. See "
                                 "docs/execution-providers.md.");
      }
    } else if (name == "nnapi") {
      return api->CreateStatus(ORT_INVALID_ARGUMENT, "NNAPI execution provider is not available on this platform");
    } else {
      // The local string may go out of scope on return because CreateStatus copies the text.
      const std::string message = "Unknown ONNX Runtime execution provider: " + name;
      return api->CreateStatus(ORT_INVALID_ARGUMENT, message.c_str());
    }
  }
  return nullptr;
}

// A provider that cannot be appended is only logged; the session can still be created and runs on
// the CPU provider that the runtime falls back to. The options struct borrows the characters of
// `coreml_cache_dir`, which is enough for the duration of the call.
void ort_configure_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                       const std::vector<std::string>& providers,
                                       const std::string& coreml_cache_dir) {
  if (providers.empty()) return;
  OrtExecutionProviderOptions provider_options;
  provider_options.coreml_cache_dir = coreml_cache_dir.empty() ? nullptr : coreml_cache_dir.c_str();
  SOTTO_LOG_ORT_STATUS(api, ort_append_execution_providers(api, options, providers, &provider_options));
}

// Returns options the caller must release, or null if they could not be created. The first two
// steps exclude each other: either the session is held to one thread or, where the pools are
// usable, it joins the shared ones. Failures in the later steps are logged and do not prevent the
// options from being returned.
OrtSessionOptions* ort_create_model_session_options(const OrtApi* api, const std::vector<std::string>& providers,
                                                    const std::string& coreml_cache_dir) {
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api->CreateSessionOptions(&options)) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return nullptr;
  }
  ort_maybe_force_single_thread(api, options);
  ort_share_thread_pool(api, options);
  ort_configure_ort_file_session(api, options);
  ort_configure_execution_providers(api, options, providers, coreml_cache_dir);
  return options;
}
