/*
 * Checks a tensor type that owns a shape, an element type code, a name and a data buffer, and that
 * converts to and from OrtValue. Bad input is reported in two ways: a refused shape prints one
 * line to stderr and leaves valid() false, while an unsupported type code throws. Building from an
 * OrtValue throws in both cases. Data is copied when a view is built from an OrtValue or from
 * another view, but an OrtValue made from a view points straight into the view's buffer, so that
 * view has to outlive it.
 */
#include "core/ort-utils/sotto-tensor-view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ort-utils/ort-constants.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const OrtApi* tensor_api() { return OrtGetApiBase()->GetApi(kOrtApiVersion); }

// Returns what f writes to stderr. Google Test allows one stderr capture at a time, so f must not
// start its own, and it must catch its own exceptions or the capture stays open.
template <typename F>
std::string stderr_of(F f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Passes only if f throws std::runtime_error with exactly this text. Another exception type is not
// caught here and fails the calling test.
void expect_unsupported(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported tensor type");
  }
}

TEST(SottoTensorRecord, BuildsZeroFilledData) {
  SottoTensorView view({2, 3}, SOTTO_TENSOR_FLOAT32, nullptr, "x");
  ASSERT_TRUE(view.valid());
  EXPECT_EQ(view.tensor()->ndims, 2u);
  EXPECT_EQ(view.element_count(), 6u);
  EXPECT_EQ(view.bytes_count(), 24u);
  // With a null data pointer the buffer is still allocated, 2 x 3 x 4 = 24 bytes, and filled with
  // zeros.
  EXPECT_EQ(std::string(static_cast<const char*>(view.data()), 24), std::string(24, '\0'));
}

TEST(SottoTensorRecord, ElementSizes) {
  const struct {
    uint32_t code;
    uint64_t size;
  } cases[] = {{0, 2}, {1, 4}, {2, 8}, {5, 4}, {6, 8}, {9, 4}, {10, 8}, {11, 1}};
  for (const auto& c : cases) {
    SottoTensorView view({3}, c.code, nullptr, "x");
    EXPECT_EQ(view.bytes_count(), 3 * c.size) << c.code;
  }
  // The codes in the gaps of the table above and past its end throw; they do not fall back to a
  // default size.
  for (uint32_t code : {3u, 4u, 7u, 8u, 12u, 99u}) {
    expect_unsupported([code] { SottoTensorView view({3}, code, nullptr, "x"); });
  }
}

TEST(SottoTensorRecord, RefusedShapesLeaveNoRecord) {
  // The cases follow the size computation. 2^40 x 2^40 = 2^80 overflows the element count; 2^62
  // elements fit, but four bytes each make 2^64; (2^31 + 1) x 4 = 8589934596 is representable and
  // just four bytes over the 2^33 limit.
  const struct {
    std::vector<int64_t> shape;
    uint32_t code;
    const char* message;
  } cases[] = {
      {{}, 1, "Shape is empty\n"},
      {{2, -1}, 1, "Negative tensor dimension -1\n"},
      {{int64_t{1} << 40, int64_t{1} << 40}, 11, "Tensor element count overflows size_t\n"},
      {{int64_t{1} << 62}, 1, "Tensor byte size overflows size_t\n"},
      {{(int64_t{1} << 31) + 1}, 1, "Tensor byte size 8589934596 exceeds maximum 8589934592\n"},
  };
  for (const auto& c : cases) {
    std::string err = stderr_of([&] {
      SottoTensorView view(c.shape, c.code, nullptr, "x");
      EXPECT_FALSE(view.valid());
    });
    // Comparing the whole output also proves that a refusal prints one message and nothing else.
    EXPECT_EQ(err, c.message);
  }
}

TEST(SottoTensorRecord, ZeroDimensionAndMaximumSize) {
  // A dimension of zero is a valid tensor without elements, unlike an empty shape, which is
  // refused.
  SottoTensorView empty({0, 5}, SOTTO_TENSOR_FLOAT32, nullptr, "empty");
  ASSERT_TRUE(empty.valid());
  EXPECT_EQ(empty.element_count(), 0u);
  EXPECT_EQ(empty.bytes_count(), 0u);
  // Exactly 2^33 bytes is accepted (the zero pages are never touched here).
  SottoTensorView max({int64_t{1} << 33}, SOTTO_TENSOR_BOOL, nullptr, "max");
  EXPECT_TRUE(max.valid());
  EXPECT_EQ(max.bytes_count(), uint64_t{1} << 33);
}

TEST(SottoTensorView, ElementCountIsSixtyFourBit) {
  SottoTensorView view({65536, 65537}, SOTTO_TENSOR_BOOL, nullptr, "big");
  ASSERT_TRUE(view.valid());
  // The product is 4295032832. In 32 bits it would wrap to 65536.
  EXPECT_EQ(view.element_count(), 65536ull * 65537ull);
}

TEST(SottoTensorView, Argmax) {
  const float a[] = {0.5f, 2.0f, 2.0f, 1.0f};
  // Of equal maxima the first wins, so index 1 is expected and not 2.
  EXPECT_EQ(SottoTensorView({1, 4}, SOTTO_TENSOR_FLOAT32, a, "a").argmax(), 1u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparisons with NaN are false, so a NaN never displaces the best value so far, and a NaN in
  // first place is never displaced: both cases give index 0.
  const float b[] = {3.0f, nan};
  EXPECT_EQ(SottoTensorView({2}, SOTTO_TENSOR_FLOAT32, b, "b").argmax(), 0u);
  const float c[] = {nan, 1.0f, 5.0f};
  EXPECT_EQ(SottoTensorView({3}, SOTTO_TENSOR_FLOAT32, c, "c").argmax(), 0u);
  const float d[] = {-1.0f, -3.0f, -0.5f, -0.5f};
  // The index counts through the flat data, not within a row: -0.5 at row 1, column 0 is index 2.
  EXPECT_EQ(SottoTensorView({2, 2}, SOTTO_TENSOR_FLOAT32, d, "d").argmax(), 2u);
  const float e[] = {7.0f};
  EXPECT_EQ(SottoTensorView({1}, SOTTO_TENSOR_FLOAT32, e, "e").argmax(), 0u);
  const int64_t ids[] = {1, 2};
  try {
    SottoTensorView({2}, SOTTO_TENSOR_INT64, ids, "ids").argmax();
    ADD_FAILURE();
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Tensor is not float32");
  }
}

TEST(SottoTensorView, CopyIsDeep) {
  const float values[] = {1, 2, 3};
  SottoTensorView logits({3}, SOTTO_TENSOR_FLOAT32, values, "logits");
  SottoTensorView copy(logits);
  EXPECT_EQ(copy.name(), "constructor copy of logits");
  EXPECT_THAT(copy.shape(), ElementsAre(3));
  ASSERT_NE(copy.data(), logits.data());
  // Writing to the original after the copy shows that the two buffers are separate.
  logits.data_as<float>()[0] = 9;
  EXPECT_EQ(copy.data_as<float>()[0], 1.0f);
}

class ValueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tensor_api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_), nullptr); }
  void TearDown() override { tensor_api()->ReleaseMemoryInfo(mem_); }
  OrtMemoryInfo* mem_ = nullptr;
};

TEST_F(ValueTest, RoundTripThroughAValueSharesThenCopies) {
  const int64_t ids[] = {4, 5, 6, 7, 8, 9};
  SottoTensorView view({2, 3}, SOTTO_TENSOR_INT64, ids, "input_ids");
  OrtValue* value = view.create_ort_value(tensor_api(), mem_);
  ASSERT_NE(value, nullptr);
  int64_t* shared = nullptr;
  ASSERT_EQ(tensor_api()->GetTensorMutableData(value, reinterpret_cast<void**>(&shared)), nullptr);
  EXPECT_EQ(shared, view.data());  // no copy

  SottoTensorView back(tensor_api(), value, "back");
  // The value is released before back is inspected, so the checks below hold only if back made its
  // own copy of shape and data.
  tensor_api()->ReleaseValue(value);
  EXPECT_EQ(back.dtype(), SOTTO_TENSOR_INT64);
  EXPECT_THAT(back.shape(), ElementsAre(2, 3));
  EXPECT_EQ(back.name(), "back");
  EXPECT_NE(back.data(), view.data());
  EXPECT_EQ(std::memcmp(back.data(), ids, sizeof ids), 0);
}

TEST_F(ValueTest, ValueTypesMapToCodes) {
  const struct {
    ONNXTensorElementDataType onnx;
    uint32_t code;
  } ok[] = {{ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1},   {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, 5},
            {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 6},   {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, 11},
            {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, 0}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, 2},
            {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32, 9},  {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64, 10}};
  // 64 bytes cover two elements of the widest type (2 x 8 = 16). The values borrow this buffer, so
  // it has to outlive them.
  std::vector<unsigned char> bytes(64, 1);
  const int64_t shape[] = {2};
  for (const auto& c : ok) {
    OrtValue* value = nullptr;
    ASSERT_EQ(tensor_api()->CreateTensorWithDataAsOrtValue(mem_, bytes.data(), bytes.size(), shape, 1, c.onnx, &value),
              nullptr);
    SottoTensorView view(tensor_api(), value, "v");
    EXPECT_EQ(view.dtype(), c.code);
    tensor_api()->ReleaseValue(value);
  }
  for (ONNXTensorElementDataType t : {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16}) {
    OrtValue* value = nullptr;
    ASSERT_EQ(tensor_api()->CreateTensorWithDataAsOrtValue(mem_, bytes.data(), bytes.size(), shape, 1, t, &value), nullptr);
    // The exception ends inside expect_unsupported, so the value is still released on the next
    // line.
    expect_unsupported([&] { SottoTensorView view(tensor_api(), value, "v"); });
    tensor_api()->ReleaseValue(value);
  }
}

TEST_F(ValueTest, ScalarValueCannotBeCopied) {
  float x = 1.0f;
  OrtValue* value = nullptr;
  // A null shape with rank 0 makes a scalar. Its shape is empty, which the tensor record refuses.
  ASSERT_EQ(tensor_api()->CreateTensorWithDataAsOrtValue(mem_, &x, sizeof x, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                  &value),
            nullptr);
  std::string err = stderr_of([&] {
    // Catching inside the lambda lets stderr_of finish its capture. The constructor throws here
    // instead of leaving an invalid view, as it does for a shape given directly.
    try {
      SottoTensorView view(tensor_api(), value, "scalar");
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create sotto tensor 'scalar' from ort tensor");
    }
  });
  EXPECT_EQ(err, "Shape is empty\n");
  tensor_api()->ReleaseValue(value);

  // A missing output value fails the same way instead of crashing.
  err = stderr_of([&] {
    EXPECT_THROW(SottoTensorView(tensor_api(), nullptr, "missing"), std::runtime_error);
  });
  EXPECT_EQ(err, "Shape is empty\n");
}

}  // namespace
