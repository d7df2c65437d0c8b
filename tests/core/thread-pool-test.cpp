// The sessions of the speech models run on the process's one intra-op thread
// pool, so a transcriber with several sessions (or a second transcriber)
// starts no threads of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/transcriber.h"
#include "tests/support/audio.h"

namespace {

size_t thread_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TranscriberOptions streaming_options() {
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_FILES;
  options.model_path = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  options.model_arch = 5;
  return options;
}

// Loads a transcriber and runs one request through the VAD and all sessions.
std::unique_ptr<Transcriber> load_and_transcribe() {
  auto transcriber = std::make_unique<Transcriber>(streaming_options());
  EXPECT_TRUE(transcriber->has_streaming_model());
  const std::vector<float> audio = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  transcript_t* out = nullptr;
  transcriber->transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  EXPECT_NE(out, nullptr);
  return transcriber;
}

class SharedThreadPool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SOTTO_ORT_SINGLE_THREAD");
    had_ = old != nullptr;
    if (had_) old_ = old;
    unsetenv("SOTTO_ORT_SINGLE_THREAD");
  }
  void TearDown() override {
    if (had_) {
      setenv("SOTTO_ORT_SINGLE_THREAD", old_.c_str(), 1);
    } else {
      unsetenv("SOTTO_ORT_SINGLE_THREAD");
    }
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(SharedThreadPool, SessionsOfAllTranscribersShareOnePool) {
  const size_t before = thread_count();
  const auto first = load_and_transcribe();
  ASSERT_TRUE(ort_shared_thread_pool_available(OrtGetApiBase()->GetApi(kOrtApiVersion)));
  const size_t with_one = thread_count();
  // One pool of the runtime's default size (a thread per core, the caller
  // being one of them) at most, however many sessions the model has.
  EXPECT_LE(with_one - before, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())));
  const auto second = load_and_transcribe();
  EXPECT_EQ(thread_count(), with_one);
}

TEST_F(SharedThreadPool, SingleThreadSwitchRunsSessionsOnTheCaller) {
  setenv("SOTTO_ORT_SINGLE_THREAD", "1", 1);
  const auto warm = load_and_transcribe();  // the process's environment exists from here on
  const size_t before = thread_count();
  const auto transcriber = load_and_transcribe();
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
