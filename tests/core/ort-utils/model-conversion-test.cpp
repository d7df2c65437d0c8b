// What tools/onnx-to-ort keeps when it converts a graph: custom metadata,
// free dimensions and graphs without inputs, in a file that opens through
// our mapped-file session path.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "tests/support/temp-dir.h"

namespace {

const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/conversion";

// Holds the raw runtime handles for one opened model per test. Tests wrap session_ in non-owning
// C++ classes, so TearDown stays the only place that releases it.
class ConvertedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = OrtGetApiBase()->GetApi(kOrtApiVersion);
    ASSERT_NE(api_, nullptr);
    // The C++ wrapper classes call through a global table, which must be set before a test wraps
    // session_ or creates a tensor.
    Ort::InitApi(api_);
    ASSERT_EQ(api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "conversion-test", &env_), nullptr);
    ASSERT_EQ(api_->CreateSessionOptions(&options_), nullptr);
    ort_configure_ort_file_session(api_, options_);
  }
  // The session goes before the mapping because it may still read the model bytes in place. The
  // environment goes last, after everything made under it. A test that never opened a model passes
  // a null mapping of length 0.
  void TearDown() override {
    if (session_ != nullptr) api_->ReleaseSession(session_);
    ort_unmap_model(mapping_, mapping_length_);
    if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
    if (env_ != nullptr) api_->ReleaseEnv(env_);
  }

  int32_t open(const std::string& path) {
    return ort_session_from_path(api_, env_, options_, path, &session_, &mapping_, &mapping_length_);
  }

  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  void* mapping_ = nullptr;
  uint64_t mapping_length_ = 0;
};

TEST_F(ConvertedModel, IsInRuntimeFormat) {
  const std::string bytes = qvtest::read_file(kModels + "/metadata.ort");
  ASSERT_GT(bytes.size(), 8u);
  // A FlatBuffers file starts with a 4-byte root offset followed by a 4-byte identifier, so the
  // format mark sits at bytes 4 to 7. The size check above keeps substr within the file.
  EXPECT_EQ(bytes.substr(4, 4), "ORTM");
}

TEST_F(ConvertedModel, KeepsCustomMetadata) {
  ASSERT_EQ(open(kModels + "/metadata.ort"), 0);
  Ort::ConstSession session(session_);
  Ort::ModelMetadata metadata = session.GetModelMetadata();
  Ort::AllocatorWithDefaultOptions allocator;
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"sample_rate", "16000"}, {"classes", "[\"a\",\"b\"]"}, {"note", "caf\xc3\xa9 / ok"}};
  for (const auto& [key, value] : expected) {
    // The returned string is freed through the allocator, so the allocator has to outlive it. An
    // absent key gives null, which is why null is checked before the text is compared.
    Ort::AllocatedStringPtr got = metadata.LookupCustomMetadataMapAllocated(key, allocator);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_STREQ(got.get(), value) << key;
  }
  EXPECT_EQ(metadata.LookupCustomMetadataMapAllocated("absent", allocator), nullptr);
}

TEST_F(ConvertedModel, KeepsFreeDimensionsAndRunsOnAnyShape) {
  ASSERT_EQ(open(kModels + "/metadata.ort"), 0);
  EXPECT_EQ(ort_get_input_shape(api_, session_, 0), (std::vector<int64_t>{-1, -1}));
  Ort::UnownedSession session{session_};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Both shapes run on the same session, which fails if conversion had fixed either dimension. The
  // model doubles its input, 1.5 to 3.0, and checking the last element shows that the output
  // reaches its full size.
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1, 3}, std::vector<int64_t>{2, 5}}) {
    std::vector<float> input(static_cast<size_t>(shape[0] * shape[1]), 1.5f);
    // The tensor borrows the vector's memory, so input must stay alive and keep its size until the
    // run is over.
    Ort::Value x = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    std::vector<Ort::Value> y = session.Run(Ort::RunOptions{nullptr}, in_names, &x, 1, out_names, 1);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(y[0].GetTensorTypeAndShapeInfo().GetShape(), shape);
    EXPECT_EQ(y[0].GetTensorData<float>()[input.size() - 1], 3.0f);
  }
}

TEST_F(ConvertedModel, GraphWithoutInputsRuns) {
  ASSERT_EQ(open(kModels + "/no_inputs.ort"), 0);
  Ort::UnownedSession session{session_};
  EXPECT_EQ(session.GetInputCount(), 0u);
  const char* out_names[] = {"weights"};
  // With no inputs, both the name array and the value array are null and the count is 0. The six
  // values come from the graph itself; index 5 is the last of the 2 by 3 result.
  std::vector<Ort::Value> out = session.Run(Ort::RunOptions{nullptr}, nullptr, nullptr, 0, out_names, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(out[0].GetTensorData<float>()[5], 5.0f);
}

TEST_F(ConvertedModel, OnnxBytesUnderAnOrtNameDoNotOpenByPath) {
  // The session options ask for the runtime's own format, so an ONNX graph
  // must be converted before it is named ".ort".
  qvtest::TempDir dir;
  const std::string path = dir.write("model.ort", qvtest::read_file(kModels + "/metadata.onnx"));
  // The failure is logged to stderr; capturing it only keeps the test output quiet, and the text
  // is not checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(path), -1);
  testing::internal::GetCapturedStderr();
}

}  // namespace
