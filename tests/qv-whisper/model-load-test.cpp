// Model files into whisper.cpp itself: what is refused never reaches it, what reaches
// it loads, and a load that cannot finish keeps no memory (LeakSanitizer checks that in
// the sanitizer build).
#include "qv-whisper/model-load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "qv-whisper/dispatcher.h"
#include "tests/qv-whisper/model-builder.h"
#include "tests/support/temp-dir.h"

// A namespace of its own: the test files are compiled as one unit.
namespace model_load {

using qv_whisper::MemorySource;
using qv_whisper::ModelImage;

const std::string kRandomModel = std::string(QV_TEST_MODELS_DIR) + "/whisper/ggml-small-random.bin";

// Counts whisper.cpp's log lines while it lives: a load that reaches whisper.cpp logs.
class EngineLogCount {
 public:
  EngineLogCount() {
    count() = 0;
    whisper_log_set([](ggml_log_level, const char*, void*) { ++count(); }, nullptr);
  }
  ~EngineLogCount() { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); }
  static int& count() {
    static int n = 0;
    return n;
  }
};

// A whole small model with one hyper-parameter (and its tensors) changed.
std::string whole_with(modelbuilder::Field field, std::int64_t value) {
  std::vector<std::int64_t> h = modelbuilder::small_hyper();
  h[field] = value;
  return modelbuilder::whole_model(h).bytes;
}

TEST(ModelLoad, PathsOtherThanWholeModelFilesNeverReachWhisperCpp) {
  qvtest::TempDir dir;
  const std::string fifo = dir.file("model.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string model = qvtest::read_file(kRandomModel);
  const modelbuilder::ModelBytes small = modelbuilder::whole_model();
  const std::string paths[] = {
      "/nonexistent/model.bin",
      fifo,
      dir.path(),
      "/dev/zero",
      dir.write("magic-only.bin", "lmgg"),  // whisper.cpp would load an empty model
      // Cut after a whole tensor: whisper.cpp would allocate all weights, fail and keep them.
      dir.write("cut-at-tensor.bin", small.bytes.substr(0, small.boundaries[small.boundaries.size() - 2])),
      // A weight type whisper.cpp has no type for: an assertion at load.
      dir.write("ftype-5.bin", model.substr(0, 44) + '\x05' + model.substr(45)),
      // Three heads in a state of 32: loads, then an assertion at the first request.
      dir.write("three-heads.bin", model.substr(0, 16) + '\x03' + model.substr(17)),
      // Full precision: an assertion in the convolution at the first request.
      dir.write("f32.bin", whole_with(modelbuilder::kFtype, modelbuilder::kF32)),
      // A text context of 2: the decoder's start runs past its positional embeddings.
      dir.write("text-context-2.bin", whole_with(modelbuilder::kTextCtx, 2)),
  };
  EngineLogCount logs;
  for (const std::string& path : paths) {
    EXPECT_EQ(qv_whisper::load_model_file(path, qv_whisper::load_settings(false)), nullptr) << path;
    EXPECT_EQ(EngineLogCount::count(), 0) << path;
  }
}

TEST(ModelLoad, WhatPassesTheWalkLoadsAndAFileOfAnotherFormatIsWhisperCppsToRefuse) {
  qvtest::TempDir dir;
  EngineLogCount logs;
  for (const std::string& path : {kRandomModel, dir.write("small.bin", modelbuilder::whole_model().bytes)}) {
    whisper_context* context = qv_whisper::load_model_file(path, qv_whisper::load_settings(false));
    ASSERT_NE(context, nullptr) << path;
    EXPECT_GT(whisper_n_text_ctx(context), 0);
    whisper_free(context);
  }
  EXPECT_EQ(qv_whisper::load_model_file(dir.write("text.bin", "not a model"), qv_whisper::load_settings(false)),
            nullptr);
  EXPECT_GT(EngineLogCount::count(), 0);
}

TEST(ModelLoad, AFileThatShrinksWhileItLoadsFailsAndKeepsNothing) {
  const std::string bytes = qvtest::read_file(kRandomModel);
  MemorySource whole(bytes.data(), bytes.size());
  ModelImage image;
  ASSERT_EQ(qv_whisper::walk_model_file(whole, image), "");
  EngineLogCount logs;
  for (const std::size_t left : {bytes.size() / 2, bytes.size() - 1, std::size_t{100}}) {
    MemorySource shrunk(bytes.data(), left);
    EXPECT_EQ(qv_whisper::load_model_image(shrunk, image, qv_whisper::load_settings(false)), nullptr) << left;
  }
  whisper_context* context = qv_whisper::load_model_image(whole, image, qv_whisper::load_settings(false));
  ASSERT_NE(context, nullptr);
  whisper_free(context);
}

}  // namespace model_load
