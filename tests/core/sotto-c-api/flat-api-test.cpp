/*
 * Drives the C interface, where transcribers are known by integer handles and results are status
 * codes: 0 for success, -1 for a failed operation, -2 for an unknown handle. Error texts go to
 * stderr, so most tests capture it and search for the message. Handle numbering and the
 * call-logging switch belong to the whole process; tests therefore compare handles relative to the
 * first one they get, and the fixture turns logging off afterwards. Option names and boolean
 * values are matched without regard to case, and options are parsed before the model folder is
 * looked for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sotto-c-api/sotto-c-api.h"
#include "core/transcriber-options.h"

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// The records borrow the character pointers of options, so options must outlive them and stay
// unchanged.
std::vector<sotto_option_t> records_of(const Options& options) {
  std::vector<sotto_option_t> records;
  // Binding by reference matters: a copied pair would die at the end of each pass and leave its
  // pointers dangling.
  for (const auto& [name, value] : options) records.push_back({name.c_str(), value.c_str()});
  return records;
}

int32_t load(const char* path, const Options& options, uint32_t arch = 5) {
  const auto records = records_of(options);
  // The records are a local that lives until the call returns. An empty list is passed as null
  // with count 0.
  return sotto_load_transcriber_from_files(path, arch, records.empty() ? nullptr : records.data(),
                                           records.size(), SOTTO_VERSION);
}

// A transcriber without a speech model: loads whatever the folder holds.
int32_t load_model_less(const Options& extra = {}) {
  // This option goes first, so extra options are numbered from 1 in the call log. With it set, the
  // load succeeds although the folder does not exist.
  Options options = {{"skip_transcription", "1"}};
  options.insert(options.end(), extra.begin(), extra.end());
  return load("/no/such/model/folder", options);
}

// Frees the handles a test registered with keep and restores the silent state for the next test.
class FlatApi : public testing::Test {
 protected:
  void TearDown() override {
    // Logging is switched off first, so the frees below write nothing to stderr.
    sotto_set_api_call_logging(false);
    for (int32_t handle : handles_) sotto_free_transcriber(handle);
  }
  int32_t keep(int32_t handle) {
    // Failed loads return a negative code, which is passed through but not stored. Zero is a valid
    // handle. A test may free a kept handle itself, since a second free does nothing.
    if (handle >= 0) handles_.push_back(handle);
    return handle;
  }
  std::vector<int32_t> handles_;
};

TEST(FlatApiTexts, VersionAndErrorTexts) {
  EXPECT_EQ(sotto_get_version(), 30000);
  const struct {
    int32_t code;
    // The known codes run from -4 to 3. The cases just outside (4 and -5) and the extremes of
    // int32 share the text of -1.
    const char* text;
  } cases[] = {
      {0, "Success"},
      {-1, "Unknown error"},
      {-2, "Invalid handle"},
      {-3, "Invalid argument"},
      {-4, "A streaming generation is in progress"},
      {1, "No complete sentence is buffered yet"},
      {2, "End of stream"},
      {3, "Streaming generation was cancelled"},
      {4, "Unknown error"},
      {-5, "Unknown error"},
      {INT32_MIN, "Unknown error"},
      {INT32_MAX, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(sotto_error_to_string(c.code), c.text) << c.code;
}

TEST_F(FlatApi, UnknownHandlesGiveInvalidHandleAndAlwaysLog) {
  // Negative numbers, and a positive one far above the handles these tests use up. Call logging is
  // off here, yet the errors are still printed.
  for (int32_t handle : {-1, -2, INT32_MIN, 2000000000}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sotto_transcriber_set_keyterms(handle, "a"), -2);
    transcript_t* transcript = nullptr;
    const float sample = 0.0f;
    EXPECT_EQ(sotto_transcribe_without_streaming(handle, &sample, 1, 16000, 0, &transcript), -2);
    EXPECT_EQ(transcript, nullptr);
    sotto_free_transcriber(handle);  // does nothing, logs nothing
    const std::string err = testing::internal::GetCapturedStderr();
    // The search strings start at the colon before the function name, so what comes earlier on the
    // log line stays unchecked.
    const std::string message =
        "Sotto transcriber handle is invalid: handle " + std::to_string(handle) + "\n";
    EXPECT_NE(err.find(":sotto_transcriber_set_keyterms(): " + message), std::string::npos) << err;
    EXPECT_NE(err.find(":sotto_transcribe_without_streaming(): " + message), std::string::npos) << err;
    EXPECT_EQ(err.find("sotto_free_transcriber"), std::string::npos) << err;
  }
}

TEST_F(FlatApi, FailedLoadsReturnMinusOneWithTheirMessage) {
  const struct {
    const char* path;
    Options options;
    // Except for the null path, the folder is missing in all cases; where an option is bad, its
    // error is the one reported, so options are parsed first. Bogus_Option comes back in lower
    // case while its value keeps its spelling. The ending "stof" is the exception text of
    // std::stof in libstdc++, which ties these expectations to that library.
    const char* message;
  } cases[] = {
      {nullptr, {}, "Model path is null"},
      {"/no/such/model/folder",
       {{"Bogus_Option", "On"}},
       "Unknown transcriber option: 'bogus_option', value=On"},
      {"/no/such/model/folder",
       {{"skip_transcription", ""}, {"vad_threshold", "high"}},
       "Invalid float string: 'high': stof"},
      {"/no/such/model/folder",
       {{"log_api_calls", "yes"}, {"skip_transcription", ""}},
       "Invalid boolean string: 'yes'"},
      {"/no/such/model/folder", {}, "Model directory does not exist at path '/no/such/model/folder'"},
      // Names are matched after lower-casing: this reaches the threshold's parser.
      {"/no/such/model/folder",
       {{"skip_transcription", ""}, {"VAD_Threshold", "abc"}},
       "Invalid float string: 'abc': stof"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(c.path, c.options), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message's own line feed leaves an empty line after it.
    EXPECT_NE(err.find(":sotto_load_transcriber_from_files(): Failed to load transcriber: " +
                       std::string(c.message) + "\n\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(FlatApi, HandlesCountUpAndAreNeverReused) {
  // The expected sequence is first, first + 1, first + 2 (after freeing first), then first + 3
  // (after a failed load).
  const int32_t first = keep(load_model_less());
  ASSERT_GE(first, 0);
  const int32_t second = keep(load_model_less());
  EXPECT_EQ(second, first + 1);

  sotto_free_transcriber(first);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sotto_transcriber_set_keyterms(first, "x"), -2);
  // The null audio and zero length do not matter, because the handle is looked up before the
  // arguments are judged.
  EXPECT_EQ(sotto_transcribe_without_streaming(first, nullptr, 0, 16000, 0, nullptr), -2);
  sotto_free_transcriber(first);  // freeing twice changes nothing
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(keep(load_model_less()), first + 2);

  // A failed load uses no handle up.
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_model_less({{"unknown", "1"}}), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(keep(load_model_less()), first + 3);

  // Freeing first and the failed load must not have disturbed the other live handle.
  EXPECT_EQ(sotto_transcriber_set_keyterms(second, "still, live"), 0);
}

TEST(FlatApiFreshProcess, FirstHandlesAreZeroAndOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs the program: a fresh handle counter
  // Handles start at 0 only in a process that has loaded nothing yet, hence the child process. The
  // expected values are a = 0, failed = -1, b = 1 and c = 2: neither the failed load nor the free
  // of a shifts the numbering. The child reports the result through its exit code.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStderr();
        const int32_t a = load_model_less();
        const int32_t failed = load(nullptr, {});
        const int32_t b = load_model_less();
        sotto_free_transcriber(a);
        const int32_t c = load_model_less();
        testing::internal::GetCapturedStderr();
        std::exit(a == 0 && failed == -1 && b == 1 && c == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FlatApi, KeytermTextsThatClearAllSucceed) {
  const int32_t handle = keep(load_model_less({{"keyterms", "preset"}}));
  ASSERT_GE(handle, 0);
  // Null needs the cast: a bare nullptr has its own type, and the braced list could not settle on
  // a single element type.
  for (const char* text : {" Sotto , qv,,tap ", "", ",,, \t ,", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(sotto_transcriber_set_keyterms(handle, text), 0) << (text ? text : "(null)");
  }
}

TEST_F(FlatApi, LoggingSwitchFollowsTheLastLoadThatSetsIt) {
  testing::internal::CaptureStderr();
  // The same option is given twice with different case. The last one wins, so logging ends up on,
  // and already covers the load that sets it.
  const int32_t handle = keep(load_model_less({{"LOG_API_CALLS", "0"}, {"log_api_calls", "1"}}));
  ASSERT_GE(handle, 0);
  EXPECT_EQ(sotto_get_version(), 30000);
  EXPECT_EQ(sotto_transcriber_set_keyterms(handle, nullptr), 0);
  const float silence[160] = {};
  EXPECT_EQ(sotto_transcribe_without_streaming(handle, silence, 160, 16000, 2, nullptr), 0);
  std::string err = testing::internal::GetCapturedStderr();

  const std::string load_line =
      ":sotto_load_transcriber_from_files(): sotto_load_transcriber_from_files(path=/no/such/model/folder, "
      "model_arch=5, options=";
  EXPECT_NE(err.find(load_line), std::string::npos) << err;
  // Three options: the one load_model_less puts in front and the two given here.
  EXPECT_NE(err.find("options_count=3, sotto_version=30000)\n"), std::string::npos) << err;
  // Option records exactly as the caller passed them, the logging ones included.
  EXPECT_NE(err.find("(): "
                     "  option[0] = skip_transcription=1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(): "
                     "  option[1] = LOG_API_CALLS=0\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(): "
                     "  option[2] = log_api_calls=1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(":sotto_get_version(): sotto_get_version\n"), std::string::npos) << err;
  // A null text is logged as an empty string.
  EXPECT_NE(err.find("sotto_transcriber_set_keyterms(transcriber_handle=" + std::to_string(handle) +
                     ", keyterms='')\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("sotto_transcribe_without_streaming(transcriber_handle=" + std::to_string(handle) +
                     ", audio_data="),
            std::string::npos)
      << err;
  // "(nil)" is how glibc prints a null pointer with %p.
  EXPECT_NE(err.find("audio_length=160, sample_rate=16000, flags=2, out_transcript=(nil))\n"),
            std::string::npos)
      << err;
  // The captured text begins with "Thread ", so nothing was printed ahead of the first log line.
  EXPECT_EQ(err.find("Thread "), 0u);

  // A load that turns logging off does not log itself, and nothing after it logs.
  testing::internal::CaptureStderr();
  const int32_t quiet = keep(load_model_less({{"log_api_calls", "FALSE"}}));
  ASSERT_GE(quiet, 0);
  sotto_get_version();
  sotto_free_transcriber(quiet);
  err = testing::internal::GetCapturedStderr();
  // The check for empty output covers the load, the version query and the free alike.
  EXPECT_EQ(err, "");
}

TEST_F(FlatApi, BooleanValuesInCapitalsAreValid) {
  EXPECT_GE(keep(load_model_less({{"Return_Audio_Data", "FALSE"}, {"LOG_OUTPUT_TEXT", "True"}})), 0);
}

TEST_F(FlatApi, FailedCallsLeaveTheHandleLive) {
  const std::string folder =
      std::string(QV_TEST_MODELS_DIR) + "/nonstreaming/tiny/";  // trailing slash joins cleanly
  // Architecture 0 matches the tiny folder, and the model is really loaded here because
  // skip_transcription is not set.
  const int32_t handle = keep(load(folder.c_str(), {}, 0));
  ASSERT_GE(handle, 0);

  testing::internal::CaptureStderr();
  // A real term is refused for this non-streaming model, while the text " , " further down holds
  // no term and succeeds.
  EXPECT_EQ(sotto_transcriber_set_keyterms(handle, "alpha"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(":sotto_transcriber_set_keyterms(): Failed to set key terms: Key-term biasing requires one of "
               "the streaming model architectures"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
  EXPECT_EQ(sotto_transcriber_set_keyterms(handle, " , "), 0);

  const float silence[1600] = {};
  transcript_t* transcript = nullptr;
  testing::internal::CaptureStderr();
  // A sample rate of 500 makes the call fail with -1. The same handle and audio then work at
  // 16000.
  EXPECT_EQ(sotto_transcribe_without_streaming(handle, silence, 1600, 500, 0, &transcript), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(":sotto_transcribe_without_streaming(): Failed to transcribe without streaming: "),
            std::string::npos)
      << err;
  EXPECT_EQ(sotto_transcribe_without_streaming(handle, silence, 1600, 16000, 0, &transcript), 0);
  ASSERT_NE(transcript, nullptr);
}

TEST_F(FlatApi, NullPathIsLoggedSafely) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(nullptr, {{"log_api_calls", "true"}}), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The call is logged before the path is rejected, so the null path has to be printable.
  EXPECT_NE(err.find("sotto_load_transcriber_from_files(path=(null), model_arch=5"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to load transcriber: Model path is null\n\n"), std::string::npos) << err;
}

TEST_F(FlatApi, ModelLessTranscriptionReturnsARecord) {
  const int32_t handle = keep(load_model_less());
  ASSERT_GE(handle, 0);
  std::vector<float> silence(16000, 0.0f);
  transcript_t* transcript = nullptr;
  ASSERT_EQ(sotto_transcribe_without_streaming(handle, silence.data(), silence.size(), 16000, 0, &transcript),
            0);
  ASSERT_NE(transcript, nullptr);
  // One second of silence without a speech model gives a record with no lines, not a null record.
  EXPECT_EQ(transcript->line_count, 0u);
  // Without an output place the call still transcribes.
  EXPECT_EQ(sotto_transcribe_without_streaming(handle, silence.data(), silence.size(), 16000, 0, nullptr), 0);
}

// A handle freed while a call on it is still running must not destroy the
// transcriber under that call: the call ends normally (or, if the free came
// first, sees an unknown handle).
TEST_F(FlatApi, FreeDuringACallLeavesTheCallIntact) {
  // Twenty seconds of audio keep the call running long enough for the free to overlap it. The
  // timing is not guaranteed, hence several rounds and two accepted results.
  std::vector<float> audio(16000 * 20, 0.0f);
  for (int round = 0; round < 5; ++round) {
    const int32_t handle = load_model_less();
    ASSERT_GE(handle, 0);
    std::atomic<bool> started{false};
    // Starts at a value that is not accepted below, so a worker that stored nothing would be
    // noticed.
    int32_t result = 1;
    std::thread worker([&] {
      started = true;
      result = sotto_transcribe_without_streaming(handle, audio.data(), audio.size(), 16000, 0, nullptr);
    });
    while (!started) std::this_thread::yield();
    sotto_free_transcriber(handle);
    // After the join, result can be read without further synchronisation.
    worker.join();
    EXPECT_TRUE(result == 0 || result == -2) << result;
  }
}

}  // namespace
