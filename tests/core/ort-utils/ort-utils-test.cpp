// Session glue: sessions from mapped files, other paths and memory; option
// helpers (checked through a recording API table); providers; runs.
#include "core/ort-utils/ort-utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "tests/support/temp-dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The table belongs to the runtime and is never released here. GetApi returns null when the linked
// runtime does not support the requested API version.
const OrtApi* api() { return OrtGetApiBase()->GetApi(kOrtApiVersion); }

const std::string kModelDir = std::string(QV_TEST_MODELS_DIR) + "/vad";
const std::string kScriptedOrt = kModelDir + "/scripted.ort";
const std::string kScriptedOnnx = kModelDir + "/scripted.onnx";

// Tests declare this before their options and sessions: locals are destroyed in reverse order, so
// the environment is released last. The constructor uses EXPECT because a fatal assertion, which
// returns, cannot be used in a constructor.
struct Env {
  Env() { EXPECT_EQ(ort_create_env(api(), ORT_LOGGING_LEVEL_WARNING, "test", &env), nullptr); }
  ~Env() { api()->ReleaseEnv(env); }
  OrtEnv* env = nullptr;
};

struct Options {
  // With ort_format set, the options make the runtime accept only its own format. Tests that open
  // an ONNX file successfully must pass false.
  explicit Options(bool ort_format) {
    EXPECT_EQ(api()->CreateSessionOptions(&options), nullptr);
    if (ort_format) ort_configure_ort_file_session(api(), options);
  }
  ~Options() { api()->ReleaseSessionOptions(options); }
  OrtSessionOptions* options = nullptr;
};

// A session with its mapping; releases the session before unmapping.
struct Opened {
  ~Opened() {
    if (session != nullptr) api()->ReleaseSession(session);
    ort_unmap_model(mapping, mapping_length);
  }
  OrtSession* session = nullptr;
  void* mapping = reinterpret_cast<void*>(0x1);  // to see that the out arguments are written
  uint64_t mapping_length = 12345;
  int32_t result = 0;
  std::string err;
};

// Captures what the call writes to stderr, so a test can check the message or print it when the
// open fails. gtest allows one stderr capture at a time, so callers must not have one running. The
// caller keeps env and options alive for as long as the session in o.
void open_path(Opened& o, const OrtSessionOptions* options, const std::string& path, OrtEnv* env) {
  ::testing::internal::CaptureStderr();
  o.result = ort_session_from_path(api(), env, options, path, &o.session, &o.mapping, &o.mapping_length);
  o.err = ::testing::internal::GetCapturedStderr();
}

// Runs the scripted model (probability = mean of the 512 new samples) on a
// hop of `value`s and returns the probability.
float run_scripted(OrtSession* session, float value, bool log, std::string* log_text = nullptr) {
  OrtMemoryInfo* mem = nullptr;
  EXPECT_EQ(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem), nullptr);
  // All 576 samples are equal, so the mean of any 512 of them is the value itself. Callers can
  // therefore expect the result to equal what they passed in, for example 0.25 for 0.25.
  std::vector<float> input(576, value);
  std::vector<float> state(256, 0.0f);
  int64_t sr = 16000;
  const int64_t input_shape[] = {1, 576};
  const int64_t state_shape[] = {2, 1, 128};
  OrtValue* inputs[3] = {};
  // The three tensors point into input, state and sr without copying, so these locals must outlive
  // the values released at the end. The sizes are in bytes, hence the factor 4 for float.
  EXPECT_EQ(api()->CreateTensorWithDataAsOrtValue(mem, input.data(), input.size() * 4, input_shape, 2,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]),
            nullptr);
  EXPECT_EQ(api()->CreateTensorWithDataAsOrtValue(mem, state.data(), state.size() * 4, state_shape, 3,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]),
            nullptr);
  // A null shape with 0 dimensions makes a scalar, which is the form the model's "sr" input has.
  EXPECT_EQ(api()->CreateTensorWithDataAsOrtValue(mem, &sr, sizeof sr, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                  &inputs[2]),
            nullptr);
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  // Null entries ask the runtime to allocate the outputs, which then have to be released here.
  OrtValue* outputs[2] = {};
  if (log_text != nullptr) ::testing::internal::CaptureStderr();
  OrtStatus* status = ort_run(api(), session, in_names, inputs, 3, out_names, 2, outputs, "vad", log);
  if (log_text != nullptr) *log_text = ::testing::internal::GetCapturedStderr();
  // No caller passes -1, so a failed run cannot be mistaken for the expected probability, even
  // where the caller compares only the result.
  float p = -1.0f;
  if (status == nullptr) {
    float* data = nullptr;
    EXPECT_EQ(api()->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&data)), nullptr);
    p = data[0];
  } else {
    ADD_FAILURE() << api()->GetErrorMessage(status);
    api()->ReleaseStatus(status);
  }
  for (OrtValue* v : outputs) api()->ReleaseValue(v);
  for (OrtValue* v : inputs) api()->ReleaseValue(v);
  api()->ReleaseMemoryInfo(mem);
  return p;
}

TEST(OrtSessionFromPath, MapsOrtFileAndRuns) {
  Env env;
  Options options(true);
  Opened o;
  open_path(o, options.options, kScriptedOrt, env.env);
  ASSERT_EQ(o.result, 0) << o.err;
  ASSERT_NE(o.session, nullptr);
  ASSERT_NE(o.mapping, nullptr);
  EXPECT_EQ(o.mapping_length, std::filesystem::file_size(kScriptedOrt));
  EXPECT_FLOAT_EQ(run_scripted(o.session, 0.25f, false), 0.25f);
}

TEST(OrtSessionFromPath, OrtAnywhereInThePathIsMapped) {
  // A folder named "models.ort" holding an ONNX file: mapped, then refused by
  // the runtime (ORT format expected), with the mapping still handed back.
  qvtest::TempDir dir;
  // The match is on ".ort" anywhere in the whole path, so a folder name is enough to send an ONNX
  // file through the mapping branch.
  const std::string folder = dir.file("models.ort");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(kScriptedOnnx, folder + "/encoder.onnx");
  Env env;
  Options options(true);
  Opened o;
  open_path(o, options.options, folder + "/encoder.onnx", env.env);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.session, nullptr);
  // The mapping is handed back even though no session was made, so the caller still has to unmap
  // it; here the destructor of Opened does so.
  EXPECT_NE(o.mapping, nullptr);
  EXPECT_EQ(o.mapping_length, std::filesystem::file_size(kScriptedOnnx));
  EXPECT_THAT(o.err, HasSubstr("ORT Error: "));

  // "model.ort.bak" is mapped as well and loads.
  std::filesystem::copy_file(kScriptedOrt, dir.file("model.ort.bak"));
  Opened bak;
  open_path(bak, options.options, dir.file("model.ort.bak"), env.env);
  EXPECT_EQ(bak.result, 0) << bak.err;
  EXPECT_NE(bak.mapping, nullptr);
}

TEST(OrtSessionFromPath, OtherPathsAreOpenedByTheRuntime) {
  Env env;
  Options options(false);
  Opened o;
  open_path(o, options.options, kScriptedOnnx, env.env);
  ASSERT_EQ(o.result, 0) << o.err;
  // Success without a mapping overwrites the preset pointer and length with null and 0. A failure
  // before mapping leaves the presets, so the two outcomes can be told apart.
  EXPECT_EQ(o.mapping, nullptr);
  EXPECT_EQ(o.mapping_length, 0u);
  EXPECT_FLOAT_EQ(run_scripted(o.session, 0.75f, false), 0.75f);
}

TEST(OrtSessionFromPath, FailuresReportTheirCause) {
  qvtest::TempDir dir;
  Env env;
  Options options(true);
  struct Case {
    std::string path;
    std::string message;
  };
  // The table creates only empty.ort, through dir.write. The two FIFOs and the link to /dev/zero
  // are made below, before the loop, while encoder.onnx and model.ort stay absent. An empty file
  // opens but cannot be mapped, which is why its message differs from that of the absent one.
  const Case cases[] = {
      {dir.file("encoder.onnx"), "Model directory '" + dir.file("encoder.onnx") + "' does not exist at "},
      {dir.file("model.ort"), "Failed to open memory map file " + dir.file("model.ort") + " at "},
      {dir.write("empty.ort", ""), "Failed to memory map file " + dir.file("empty.ort") + " at "},
      // Not regular files: refused without blocking on the FIFO or mapping the device.
      {dir.file("fifo.ort"), dir.file("fifo.ort") + " is not a regular file"},
      {dir.file("zero.ort"), dir.file("zero.ort") + " is not a regular file"},
      {dir.file("fifo.onnx"), "Model file '" + dir.file("fifo.onnx") + "' is not a regular file at "},
  };
  ASSERT_EQ(mkfifo(dir.file("fifo.ort").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.onnx").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero.ort").c_str()), 0);
  for (const Case& c : cases) {
    Opened o;
    open_path(o, options.options, c.path, env.env);
    EXPECT_EQ(o.result, -1) << c.path;
    EXPECT_EQ(o.session, nullptr);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(o.err.back(), '\n');
    // No mapping is handed back: the out arguments keep their values.
    EXPECT_EQ(o.mapping, reinterpret_cast<void*>(0x1));
    // The preset 0x1 is no real mapping, so it is cleared before the destructor of Opened passes
    // it to ort_unmap_model.
    o.mapping = nullptr;
  }

  // An existing non-".ort" file that the runtime rejects: logged, outputs unchanged.
  Opened bad;
  open_path(bad, options.options, dir.write("broken.onnx", "not a model"), env.env);
  EXPECT_EQ(bad.result, -1);
  EXPECT_THAT(bad.err, HasSubstr("ORT Error: "));
  EXPECT_EQ(bad.mapping, reinterpret_cast<void*>(0x1));
  bad.mapping = nullptr;
}

TEST(OrtSessionFromMemory, LoadsOrtBytesInPlace) {
  // The options make the session use these bytes directly instead of a copy, so the string must
  // stay unchanged until the session is released.
  const std::string bytes = qvtest::read_file(kScriptedOrt);
  Env env;
  Options options(true);
  OrtSession* session = nullptr;
  ASSERT_EQ(ort_session_from_memory(api(), env.env, options.options, bytes.data(), bytes.size(), &session), 0);
  EXPECT_FLOAT_EQ(run_scripted(session, 0.5f, false), 0.5f);
  api()->ReleaseSession(session);
}

TEST(OrtSessionFromMemory, RefusesMissingArgumentsAndBadBytes) {
  Env env;
  Options options(true);
  OrtSession* session = nullptr;
  ::testing::internal::CaptureStderr();
  // The data here is a valid pointer, so the null API table is the only thing that can be refused.
  // The next call reverses this with a real table and null data.
  EXPECT_EQ(ort_session_from_memory(nullptr, env.env, options.options, "x", 1, &session), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(): Error: ort_api is nullptr\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ort_session_from_memory(api(), env.env, options.options, nullptr, 10, &session), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(): Error: data is nullptr\n"));
  // Non-null data of a plausible size passes the argument checks and is refused by the runtime
  // itself, so the log says "ORT Error" instead of "Error".
  const std::string junk(100, 'x');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ort_session_from_memory(api(), env.env, options.options, junk.data(), junk.size(), &session), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(): ORT Error: "));
  EXPECT_EQ(session, nullptr);
}

// --- Option helpers, observed through a copy of the API table whose option
// setters record their calls.

std::vector<std::string>& calls() {
  // The replacement setters are lambdas without captures, since they must convert to plain
  // function pointers. They cannot carry per-test state, so the call list and the failure flag are
  // shared by the whole process and reset in SetUp.
  static std::vector<std::string> c;
  return c;
}
bool g_fail_calls = false;

// The call is noted before the outcome is chosen, so a failing step still shows up in the list.
// The failure is a real status made by the real table, and its text repeats the call: "intra 1"
// gives "failed intra 1".
OrtStatus* record(const std::string& call) {
  calls().push_back(call);
  return g_fail_calls ? api()->CreateStatus(ORT_FAIL, ("failed " + call).c_str()) : nullptr;
}

OrtApi recording_api() {
  // A copy by value: the runtime's own table stays untouched, and the entries not replaced below
  // still call the real functions. Such an entry must not be given the fixture's fake options
  // pointer.
  OrtApi table = *api();
  table.SetIntraOpNumThreads = [](OrtSessionOptions*, int n) noexcept -> OrtStatus* {
    return record("intra " + std::to_string(n));
  };
  table.SetInterOpNumThreads = [](OrtSessionOptions*, int n) noexcept -> OrtStatus* {
    return record("inter " + std::to_string(n));
  };
  table.DisablePerSessionThreads = [](OrtSessionOptions*) noexcept -> OrtStatus* { return record("shared pool"); };
  table.SetSessionExecutionMode = [](OrtSessionOptions*, ExecutionMode m) noexcept -> OrtStatus* {
    return record("mode " + std::to_string(static_cast<int>(m)));
  };
  table.SetSessionGraphOptimizationLevel = [](OrtSessionOptions*, GraphOptimizationLevel l) noexcept -> OrtStatus* {
    return record("level " + std::to_string(static_cast<int>(l)));
  };
  table.AddSessionConfigEntry = [](OrtSessionOptions*, const char* k, const char* v) noexcept -> OrtStatus* {
    return record(std::string(k) + "=" + v);
  };
  table.DisableCpuMemArena = [](OrtSessionOptions*) noexcept -> OrtStatus* { return record("no arena"); };
  table.SessionOptionsAppendExecutionProvider = [](OrtSessionOptions*, const char* name, const char* const* keys,
                                                   const char* const* values, size_t count) noexcept -> OrtStatus* {
    // The provider options are written out in the order they arrive, as " key=value", so the
    // comparison covers their number and order as well as their text.
    std::string call = std::string("provider ") + name;
    for (size_t i = 0; i < count; ++i) call += std::string(" ") + keys[i] + "=" + values[i];
    return record(call);
  };
  return table;
}

class RecordingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    calls().clear();
    g_fail_calls = false;
    // The variable belongs to the process, so its value is kept and put back for later tests. The
    // flag tells an unset variable from an empty one, which a saved string alone could not do.
    const char* old = std::getenv("SOTTO_ORT_SINGLE_THREAD");
    had_env_ = old != nullptr;
    if (had_env_) old_env_ = old;
  }
  void TearDown() override {
    if (had_env_) {
      setenv("SOTTO_ORT_SINGLE_THREAD", old_env_.c_str(), 1);
    } else {
      unsetenv("SOTTO_ORT_SINGLE_THREAD");
    }
  }
  OrtApi table_ = recording_api();
  OrtSessionOptions* const options_ = reinterpret_cast<OrtSessionOptions*>(0x10);  // never dereferenced
  bool had_env_ = false;
  std::string old_env_;
};

TEST_F(RecordingApi, SingleThreadSwitchFollowsTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool forced;
  };
  // Only unset, the empty string and exactly "0" leave the switch off. The text is not read as a
  // number or a word, so "00" and "no" turn it on.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"no", true}};
  for (const Case& c : cases) {
    calls().clear();
    if (c.value == nullptr) {
      unsetenv("SOTTO_ORT_SINGLE_THREAD");
    } else {
      setenv("SOTTO_ORT_SINGLE_THREAD", c.value, 1);
    }
    ort_maybe_force_single_thread(&table_, options_);
    if (c.forced) {
      // Both thread counts become 1, and mode 0 is the runtime's sequential execution mode. The
      // order is part of the check.
      EXPECT_THAT(calls(), ElementsAre("intra 1", "inter 1", "mode 0")) << c.value;
    } else {
      EXPECT_THAT(calls(), IsEmpty()) << (c.value ? c.value : "(unset)");
    }
  }
}

TEST_F(RecordingApi, FailingStepsAreLoggedAndTheNextStepsStillRun) {
  setenv("SOTTO_ORT_SINGLE_THREAD", "1", 1);
  // Every replaced setter now returns a failure, yet the call list must be the same as in the
  // successful case. Each failure is logged on its own line and none stops the later steps.
  g_fail_calls = true;
  ::testing::internal::CaptureStderr();
  ort_maybe_force_single_thread(&table_, options_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(calls(), ElementsAre("intra 1", "inter 1", "mode 0"));
  EXPECT_THAT(err, HasSubstr("(): ORT Error: failed intra 1\n"));
  EXPECT_THAT(err, HasSubstr("(): ORT Error: failed mode 0\n"));
}

TEST_F(RecordingApi, SessionsShareThePoolUnlessTheSingleThreadSwitchIsOn) {
  // The process's environment, made with the real table, holds the pool.
  OrtEnv* env = nullptr;
  // The environment comes from the real table because the pool has to exist. Only the option call
  // goes to the recording table, so "shared pool" in the list means that DisablePerSessionThreads
  // was requested.
  ASSERT_EQ(ort_create_shared_env(api(), ORT_LOGGING_LEVEL_WARNING, "test", &env), nullptr);
  ASSERT_TRUE(ort_shared_thread_pool_available(api()));
  for (const char* value : {"", "0"}) {
    calls().clear();
    setenv("SOTTO_ORT_SINGLE_THREAD", value, 1);
    ort_share_thread_pool(&table_, options_);
    EXPECT_THAT(calls(), ElementsAre("shared pool")) << value;
  }
  calls().clear();
  setenv("SOTTO_ORT_SINGLE_THREAD", "1", 1);
  ort_share_thread_pool(&table_, options_);
  // With the switch on, the options are left alone, so the session keeps its own threads, which
  // the switch limits to 1.
  EXPECT_THAT(calls(), IsEmpty());
  api()->ReleaseEnv(env);
}

TEST(SharedEnv, SessionsOnThePoolRunAndEveryCallTakesAReference) {
  OrtEnv* first = nullptr;
  OrtEnv* second = nullptr;
  ASSERT_EQ(ort_create_shared_env(api(), ORT_LOGGING_LEVEL_WARNING, "a", &first), nullptr);
  ASSERT_EQ(ort_create_shared_env(api(), ORT_LOGGING_LEVEL_WARNING, "b", &second), nullptr);
  // The runtime keeps one environment per process and counts references, so the second call
  // returns the same pointer. Each successful call needs its own ReleaseEnv; the first release
  // below leaves the environment usable through second.
  EXPECT_EQ(first, second);
  api()->ReleaseEnv(first);
  // Still alive: a session on the shared pool opens and runs.
  OrtSessionOptions* options = ort_create_model_session_options(api(), {}, "");
  ASSERT_NE(options, nullptr);
  OrtSession* session = nullptr;
  void* mapping = nullptr;
  uint64_t length = 0;
  // The session is opened after one reference has been dropped, which would fail if the first
  // release had destroyed the environment or its thread pool.
  ASSERT_EQ(ort_session_from_path(api(), second, options, std::string(QV_TEST_MODELS_DIR) + "/conversion/metadata.ort",
                                  &session, &mapping, &length),
            0);
  OrtMemoryInfo* memory = nullptr;
  ASSERT_EQ(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), nullptr);
  float x[2] = {1.0f, 2.0f};
  const int64_t shape[] = {1, 2};
  OrtValue* input = nullptr;
  ASSERT_EQ(api()->CreateTensorWithDataAsOrtValue(memory, x, sizeof x, shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                  &input),
            nullptr);
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  OrtValue* output = nullptr;
  ASSERT_EQ(api()->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output), nullptr);
  float* y = nullptr;
  ASSERT_EQ(api()->GetTensorMutableData(output, reinterpret_cast<void**>(&y)), nullptr);
  // The model doubles its input, so the second element goes from 2.0 to 4.0.
  EXPECT_EQ(y[1], 4.0f);
  api()->ReleaseValue(output);
  api()->ReleaseValue(input);
  api()->ReleaseMemoryInfo(memory);
  // The session goes before the mapping whose bytes it may be using, and the last environment
  // reference goes after the session and its options.
  api()->ReleaseSession(session);
  ort_unmap_model(mapping, length);
  api()->ReleaseSessionOptions(options);
  api()->ReleaseEnv(second);
}

TEST_F(RecordingApi, OrtFileSessionOptions) {
  g_fail_calls = true;  // every step runs even when the previous one fails
  ::testing::internal::CaptureStderr();
  ort_configure_ort_file_session(&table_, options_);
  ::testing::internal::GetCapturedStderr();
  // Level 2 is the runtime's extended graph optimization. Using the model bytes directly is the
  // entry that obliges callers to keep a buffer or mapping alive as long as the session.
  EXPECT_THAT(calls(), ElementsAre("level 2", "session.load_model_format=ORT", "session.use_ort_model_bytes_directly=1",
                                   "session.use_env_allocators=1", "session.disable_prepacking=1", "no arena"));
}

TEST_F(RecordingApi, CoreMLGetsTheCacheFolderOnlyWhenOneIsGiven) {
  struct Case {
    std::string cache_dir;
    const char* call;
  };
  // An empty folder must leave out the option altogether rather than send an empty value. The
  // second path contains a space to show that it is passed on unsplit.
  const Case cases[] = {{"", "provider CoreMLExecutionProvider"},
                        {"/tmp/coreml cache", "provider CoreMLExecutionProvider ModelCacheDirectory=/tmp/coreml cache"}};
  for (const Case& c : cases) {
    calls().clear();
    ::testing::internal::CaptureStderr();
    ort_configure_execution_providers(&table_, options_, {"coreml"}, c.cache_dir);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(calls(), ElementsAre(c.call));
  }
  // Whatever the runtime says, the failure names what to do instead.
  g_fail_calls = true;
  OrtExecutionProviderOptions provider_options;
  provider_options.coreml_cache_dir = "/tmp/cache";
  // The recorded failure text, "failed provider ...", must not reach the caller: it is replaced by
  // fixed advice and the invalid-argument code. "foo" is never reported because CoreML fails
  // first.
  OrtStatus* status = ort_append_execution_providers(&table_, options_, {"coreml", "foo"}, &provider_options);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(api()->GetErrorMessage(status),
               "CoreML execution provider is not in this build; use 'cpu'. See docs/execution-providers.md.");
  EXPECT_EQ(api()->GetErrorCode(status), ORT_INVALID_ARGUMENT);
  api()->ReleaseStatus(status);
  // The list still holds the call from the last loop round, so only its final entry belongs to
  // this failure.
  EXPECT_EQ(calls().back(), "provider CoreMLExecutionProvider ModelCacheDirectory=/tmp/cache");
}

TEST_F(RecordingApi, ProvidersAfterTheFirstFailureAreNotAppended) {
  Options real(false);  // the CPU provider is appended to real options
  ::testing::internal::CaptureStderr();
  // The CPU provider succeeds, NNAPI fails, and the list is abandoned there. CoreML would have
  // been recorded if it had been tried, so the empty call list shows the early stop.
  ort_configure_execution_providers(&table_, real.options, {"cpu", "nnapi", "coreml"}, "/tmp/cache");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("(): ORT Error: NNAPI execution provider is not available on this platform\n"));
  EXPECT_THAT(calls(), IsEmpty());  // CoreML is never asked for
}

TEST(OrtSessionOptions, OrtFileEntriesReachTheRealOptions) {
  Options options(true);
  for (const char* key : {"session.load_model_format", "session.use_ort_model_bytes_directly"}) {
    char value[16] = {};
    // The size is read and written: it gives the buffer's capacity on entry and receives the
    // length of the value. It is set again for each key because the previous call may have changed
    // it.
    size_t size = sizeof value;
    ASSERT_EQ(api()->GetSessionConfigEntry(options.options, key, value, &size), nullptr) << key;
    EXPECT_STREQ(value, std::string(key) == "session.load_model_format" ? "ORT" : "1");
  }
}

// --- Providers

TEST(OrtProviderNames, Parse) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Names are trimmed and lower-cased, and the long forms come out as the short ones. Unknown
  // names and repeats are kept, since judging them is left to the append step. Text that is wholly
  // blank means no providers.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {" CPU , CoreMLExecutionProvider", {"cpu", "coreml"}},
      {"cpuexecutionprovider,NNAPI,nnapiprovider,NnapiExecutionProvider", {"cpu", "nnapi", "nnapi", "nnapi"}},
      {"Foo", {"foo"}},
      {"cpu,cpu", {"cpu", "cpu"}},
      {"\tcoreml\n", {"coreml"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ort_parse_provider_names(c.text), c.names) << c.text;
}

TEST(OrtProviderNames, EmptyNameThrows) {
  // A blank piece next to a comma is an error, at the start, in the middle or at the end, unlike a
  // text that is blank as a whole. Returning normally counts as a failure through ADD_FAILURE.
  for (const char* text : {"cpu,", ",cpu", "cpu,,coreml", "cpu, ,coreml"}) {
    try {
      ort_parse_provider_names(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ort_providers contains an empty provider name");
    }
  }
}

// Appends to fresh options and reduces the outcome to text, where an empty string means success.
// Every failure must also carry the invalid-argument code. The message is copied before the status
// is released, because the status owns it.
std::string append_message(const std::vector<std::string>& providers, const OrtExecutionProviderOptions* o = nullptr) {
  Options options(false);
  OrtStatus* status = ort_append_execution_providers(api(), options.options, providers, o);
  if (status == nullptr) return "";
  std::string message = api()->GetErrorMessage(status);
  EXPECT_EQ(api()->GetErrorCode(status), ORT_INVALID_ARGUMENT);
  api()->ReleaseStatus(status);
  return message;
}

TEST(OrtProviders, AppendStopsAtTheFirstUnavailableProvider) {
  OrtExecutionProviderOptions with_cache;
  with_cache.coreml_cache_dir = "/tmp/cache";
  EXPECT_EQ(append_message({}), "");
  EXPECT_EQ(append_message({"cpu"}), "");
  // Three providers are requested but only the NNAPI message comes back, so the first failure ends
  // the work and is the one reported.
  EXPECT_EQ(append_message({"cpu", "nnapi", "coreml"}), "NNAPI execution provider is not available on this platform");
  const std::string coreml =
      "CoreML execution provider is not in this build; use 'cpu'. See docs/execution-providers.md.";
  EXPECT_EQ(append_message({"coreml"}), coreml);
  // A cache folder changes the options sent for CoreML, but the failure must read the same with
  // and without it.
  EXPECT_EQ(append_message({"coreml"}, &with_cache), coreml);
  EXPECT_EQ(append_message({"foo"}), "Unknown ONNX Runtime execution provider: foo");
}

TEST(OrtProviders, ConfigureLogsTheFailureAndSessionsStillLoad) {
  const std::string bytes = qvtest::read_file(kScriptedOrt);
  Env env;
  // The failing lists and the empty one must all leave usable options: after the log is checked,
  // each round loads the model and runs it. An unavailable provider therefore costs a log line,
  // not the session.
  for (const std::vector<std::string>& providers :
       std::vector<std::vector<std::string>>{{"cpu", "nnapi"}, {"coreml"}, {"foo"}, {}}) {
    Options options(true);
    ::testing::internal::CaptureStderr();
    ort_configure_execution_providers(api(), options.options, providers, "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (providers.empty()) {
      EXPECT_EQ(err, "");
    } else if (providers[0] == "foo") {
      EXPECT_THAT(err, HasSubstr("(): ORT Error: Unknown ONNX Runtime execution provider: foo\n"));
    } else if (providers[0] == "coreml") {
      EXPECT_THAT(err, HasSubstr("(): ORT Error: CoreML execution provider is not in this build"));
    } else {
      EXPECT_THAT(err, HasSubstr("(): ORT Error: NNAPI execution provider is not available on this platform\n"));
    }
    OrtSession* session = nullptr;
    ASSERT_EQ(ort_session_from_memory(api(), env.env, options.options, bytes.data(), bytes.size(), &session), 0);
    EXPECT_FLOAT_EQ(run_scripted(session, 1.0f, false), 1.0f);
    api()->ReleaseSession(session);
  }
}

// --- Shapes, types and runs

// A session over the scripted model, opened from memory, and a CPU memory
// description for values.
class ScriptedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ort_session_from_memory(api(), env_.env, options_.options, bytes_.data(), bytes_.size(), &session_),
              0);
    ASSERT_EQ(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_), nullptr);
  }
  // This runs before the members are destroyed, so the session is gone before its model bytes,
  // environment and options are.
  void TearDown() override {
    if (session_ != nullptr) api()->ReleaseSession(session_);
    if (mem_ != nullptr) api()->ReleaseMemoryInfo(mem_);
  }

  // A float value of `shape` over `data` (not copied).
  OrtValue* floats(std::vector<float>& data, const std::vector<int64_t>& shape) {
    OrtValue* value = nullptr;
    EXPECT_EQ(api()->CreateTensorWithDataAsOrtValue(mem_, data.data(), data.size() * sizeof(float), shape.data(),
                                                    shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value),
              nullptr);
    return value;
  }

  const std::string bytes_ = qvtest::read_file(kScriptedOrt);  // read in place by the session
  Env env_;
  Options options_{true};
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
};

TEST_F(ScriptedSession, InputShapesAndTypes) {
  EXPECT_THAT(ort_get_input_shape(api(), session_, 0), ElementsAre(1, 576));
  EXPECT_EQ(ort_get_input_type(api(), session_, 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_THAT(ort_get_input_shape(api(), session_, 1), ElementsAre(2, 1, 128));
  // A scalar has no dimensions, so its shape is empty just like that of a nonexistent input below.
  // Only the type tells them apart: INT64 here, 0 there.
  EXPECT_THAT(ort_get_input_shape(api(), session_, 2), IsEmpty());
  EXPECT_EQ(ort_get_input_type(api(), session_, 2), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  // An input that does not exist: logged, empty shape, type 0.
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(ort_get_input_shape(api(), session_, 7), IsEmpty());
  EXPECT_EQ(ort_get_input_type(api(), session_, 7), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ORT Error: "));
}

TEST_F(ScriptedSession, ValueShapesAndTypes) {
  std::vector<int64_t> ids(6);
  const int64_t shape[] = {2, 3};
  OrtValue* value = nullptr;
  // The value borrows ids, and the length is in bytes: 6 elements of 8 bytes fill the 2 by 3 shape
  // exactly.
  ASSERT_EQ(api()->CreateTensorWithDataAsOrtValue(mem_, ids.data(), ids.size() * 8, shape, 2,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value),
            nullptr);
  EXPECT_THAT(ort_get_value_shape(api(), value), ElementsAre(2, 3));
  EXPECT_EQ(ort_get_value_type(api(), value), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  api()->ReleaseValue(value);
}

TEST(OrtShapes, MissingSessionOrValueGivesNothing) {
  // The runtime would dereference them.
  EXPECT_THAT(ort_get_value_shape(api(), nullptr), IsEmpty());
  EXPECT_EQ(ort_get_value_type(api(), nullptr), 0);
  EXPECT_THAT(ort_get_input_shape(api(), nullptr, 0), IsEmpty());
  EXPECT_EQ(ort_get_input_type(api(), nullptr, 0), 0);
  EXPECT_THAT(ort_get_shape(api(), nullptr), IsEmpty());
  EXPECT_EQ(ort_get_type(api(), nullptr), 0);
}

TEST_F(ScriptedSession, RunLogsTimingAndInputShapes) {
  std::string log;
  EXPECT_FLOAT_EQ(run_scripted(session_, 0.5f, true, &log), 0.5f);
  // The pattern has to match the whole text, so an extra or missing line fails. The inputs are
  // listed in the order passed to the run, and the scalar "sr" prints as an empty pair of
  // brackets.
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "Thread [^\n]*\\(\\): ORT Run vad took [0-9]+\\.[0-9][0-9] ms for inputs:\n"
                       "Thread [^\n]*\\(\\): input = \\[1, 576\\]\n"
                       "Thread [^\n]*\\(\\): state = \\[2, 1, 128\\]\n"
                       "Thread [^\n]*\\(\\): sr = \\[\\]\n"));
  std::string quiet;
  run_scripted(session_, 0.5f, false, &quiet);
  EXPECT_EQ(quiet, "");
}

TEST_F(ScriptedSession, FailingRunStillLogsAndReturnsTheStatus) {
  std::vector<float> input(576);
  OrtValue* value = floats(input, {1, 576});
  const char* in_names[] = {"input"};  // "state" and "sr" missing
  const char* out_names[] = {"output"};
  OrtValue* output = nullptr;
  ::testing::internal::CaptureStderr();
  // The runtime refuses the run for lack of two inputs, but the timing line and the shape of the
  // one input given are still logged. The status goes back to the caller, who has to release it,
  // and the output stays null.
  OrtStatus* status = ort_run(api(), session_, in_names, &value, 1, out_names, 1, &output, "broken", true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(status, nullptr);
  api()->ReleaseStatus(status);
  EXPECT_EQ(output, nullptr);
  EXPECT_THAT(log, HasSubstr("(): ORT Run broken took "));
  EXPECT_THAT(log, HasSubstr("(): input = [1, 576]\n"));
  api()->ReleaseValue(value);
}

TEST_F(ScriptedSession, RunRefusedForAMissingValueIsLoggedWithoutIt) {
  std::vector<float> input(576);
  std::vector<float> state(256);
  // The count stays 3 while the last value is null, so logging must cope with a null entry instead
  // of asking the runtime for its shape.
  const OrtValue* inputs[] = {floats(input, {1, 576}), floats(state, {2, 1, 128}), nullptr};  // no "sr"
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  OrtValue* outputs[2] = {};
  ::testing::internal::CaptureStderr();
  OrtStatus* status = ort_run(api(), session_, in_names, inputs, 3, out_names, 2, outputs, "no-sr", true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(status, nullptr);
  api()->ReleaseStatus(status);
  EXPECT_THAT(log, HasSubstr("(): ORT Run no-sr took "));
  EXPECT_THAT(log, HasSubstr("(): state = [2, 1, 128]\n"));
  // A missing value is logged like a scalar, with empty brackets, so this line alone does not show
  // that "sr" was absent.
  EXPECT_THAT(log, HasSubstr("(): sr = []\n"));
  // The array is const because that is how the run takes its inputs; the release function needs a
  // non-const pointer.
  for (const OrtValue* v : inputs) api()->ReleaseValue(const_cast<OrtValue*>(v));
}

}  // namespace
