// Reused input tensors: the same tensor while the memory, byte count, shape,
// type and memory information stay; a tensor over the new ones otherwise.
// Lists of inputs wrapped and of run outputs checked, in order, up to the
// first failure.
#include "core/ort-utils/ort-values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// GetApi hands back a table of function pointers, or null when the linked runtime does not support
// kOrtApiVersion, so the first call made through it would then crash.
const OrtApi* values_api() { return OrtGetApiBase()->GetApi(kOrtApiVersion); }

// Two CPU memory descriptions and buffers to wrap.
class ReusedTensor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two descriptions differ only in allocator type, so the same buffer can be wrapped under
    // either one. The C API reports success as a null status, which is why these calls are
    // compared with nullptr.
    ASSERT_EQ(values_api()->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info_), nullptr);
    ASSERT_EQ(values_api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &other_info_), nullptr);
  }
  // GoogleTest runs this even after a failed assertion in SetUp, so either pointer may still be
  // null. Tensors local to a test body are destroyed before this point, so the descriptions
  // outlive them.
  void TearDown() override {
    for (OrtMemoryInfo* info : {info_, other_info_}) {
      if (info != nullptr) values_api()->ReleaseMemoryInfo(info);
    }
  }

  // What a tensor wraps.
  struct Wrapped {
    const OrtMemoryInfo* info;
    void* data;
    // Counts bytes, not elements: 24 floats are 96 bytes.
    size_t bytes;
    std::vector<int64_t> shape;
    ONNXTensorElementDataType type;
  };

  // The fixed name "test" is what puts the "test(): " prefix on the log messages checked below.
  const OrtValue* wrap(OrtReusedTensor& tensor, const Wrapped& w) {
    return tensor.wrap(values_api(), w.info, w.data, w.bytes, w.shape.data(), w.shape.size(), w.type, "test");
  }

  // The tensor holds `w`'s memory, shape and type.
  static void expect_wraps(const OrtValue* value, const Wrapped& w) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
    ASSERT_NE(value, nullptr);
    void* data = nullptr;
    ASSERT_EQ(values_api()->GetTensorMutableData(const_cast<OrtValue*>(value), &data), nullptr);
    // Equal addresses show that the tensor sits on the caller's buffer and did not copy it.
    EXPECT_EQ(data, w.data);
    EXPECT_THAT(ort_get_value_shape(values_api(), value), ElementsAreArray(w.shape));
    EXPECT_EQ(ort_get_value_type(values_api(), value), w.type);
  }

  OrtMemoryInfo* info_ = nullptr;
  OrtMemoryInfo* other_info_ = nullptr;
  // The buffers are never resized, so data() stays valid for a whole test. 24 elements allow
  // several shapes of equal size, such as 2x3x4 and 2x4x3.
  std::vector<float> floats_ = std::vector<float>(24, 1.0f);
  std::vector<float> other_floats_ = std::vector<float>(24, 2.0f);
  std::vector<int64_t> ints_ = std::vector<int64_t>(12, 3);
};

TEST_F(ReusedTensor, SameArgumentsGiveTheSameTensor) {
  OrtReusedTensor tensor;
  EXPECT_EQ(tensor.get(), nullptr);
  const Wrapped w{info_, floats_.data(), 24 * sizeof(float), {2, 3, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  const OrtValue* first = wrap(tensor, w);
  expect_wraps(first, w);
  EXPECT_EQ(tensor.get(), first);
  floats_[5] = 9.0f;  // the tensor reads the memory, not a copy
  // The contents changed but none of the arguments did, so the held tensor must come back.
  EXPECT_EQ(wrap(tensor, w), first);
  const float* data = nullptr;
  ASSERT_EQ(ort_float_data(values_api(), const_cast<OrtValue*>(first), &data), nullptr);
  EXPECT_EQ(data[5], 9.0f);
}

TEST_F(ReusedTensor, AnyChangeGivesATensorOverTheNewArguments) {
  const Wrapped base{
      info_, floats_.data(), 24 * sizeof(float), {2, 3, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  struct Case {
    const char* what;
    Wrapped changed;
  };
  // Each case must itself be a valid tensor. The byte count case therefore also shrinks the shape:
  // 2x3x2 is 12 floats, or 48 bytes. INT32 elements are 4 bytes like floats, so the type case can
  // keep all 96 bytes.
  const Case cases[] = {
      {"memory",
       {info_, other_floats_.data(), 24 * sizeof(float), {2, 3, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}},
      {"byte count",
       {info_, floats_.data(), 12 * sizeof(float), {2, 3, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}},
      {"one dimension",
       {info_, floats_.data(), 24 * sizeof(float), {2, 4, 3}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}},
      {"rank",
       {info_, floats_.data(), 24 * sizeof(float), {2, 3, 4, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}},
      {"type", {info_, floats_.data(), 24 * sizeof(float), {2, 3, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32}},
      {"memory information",
       {other_info_, floats_.data(), 24 * sizeof(float), {2, 3, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}},
      {"int64 memory",
       {info_, ints_.data(), 12 * sizeof(int64_t), {12}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tensor per case, so each change is made against the base arguments alone.
    OrtReusedTensor tensor;
    expect_wraps(wrap(tensor, base), base);
    // The result is judged by what it wraps, not by differing from the earlier pointer, because a
    // new tensor may be allocated at the address of a released one.
    const OrtValue* changed = wrap(tensor, c.changed);
    expect_wraps(changed, c.changed);
    EXPECT_EQ(tensor.get(), changed);
    // After a change the new arguments are the ones compared against, so repeating them reuses the
    // tensor.
    EXPECT_EQ(wrap(tensor, c.changed), changed);
    expect_wraps(wrap(tensor, base), base);  // and back
  }
}

TEST_F(ReusedTensor, ShapesLongerThanEightDimensionsAreMadeEachTime) {
  // Nine dimensions, 24 followed by eight ones, still multiply to 24 elements and fit the buffer.
  std::vector<int64_t> shape(9, 1);
  shape[0] = 24;
  const Wrapped w{info_, floats_.data(), 24 * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  OrtReusedTensor tensor;
  expect_wraps(wrap(tensor, w), w);
  // Only the contents are checked here; pointer equality would say nothing, since a remade tensor
  // may or may not land at the same address.
  expect_wraps(wrap(tensor, w), w);
}

TEST_F(ReusedTensor, EmptyBufferIsWrapped) {
  // 2 x 0 x 4 is zero elements, so zero bytes and a null buffer are enough.
  const Wrapped w{info_, nullptr, 0, {2, 0, 4}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  OrtReusedTensor tensor;
  const OrtValue* value = wrap(tensor, w);
  ASSERT_NE(value, nullptr);
  EXPECT_THAT(ort_get_value_shape(values_api(), value), ElementsAreArray(w.shape));
  EXPECT_EQ(wrap(tensor, w), value);
}

TEST_F(ReusedTensor, RefusedTensorIsLoggedAndNothingIsHeld) {
  OrtReusedTensor tensor;
  const Wrapped good{info_, floats_.data(), 24 * sizeof(float), {24}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  // A tensor is held before the first refusal, so the null get() below shows that the refusal
  // dropped it.
  ASSERT_NE(wrap(tensor, good), nullptr);
  struct Case {
    const char* what;
    Wrapped bad;
    const char* message;
  };
  // 25 floats need 100 bytes and 96 are given. That case matches the prefix only, as the rest of
  // the text is the runtime's own.
  const Case cases[] = {
      {"no memory information",
       {nullptr, floats_.data(), 24 * sizeof(float), {24}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
       "test(): ORT Error: no CPU memory information"},
      {"more elements than bytes",
       {info_, floats_.data(), 24 * sizeof(float), {25}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
       "test(): ORT Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wrap(tensor, c.bad), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.message));
    EXPECT_EQ(tensor.get(), nullptr);
    // Wrapping works again after a refusal, and this also leaves a held tensor for the next case
    // to drop.
    expect_wraps(wrap(tensor, good), good);
  }
}

TEST_F(ReusedTensor, MovedTensorKeepsItsValue) {
  const Wrapped w{info_, floats_.data(), 24 * sizeof(float), {24}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  OrtReusedTensor first;
  const OrtValue* value = wrap(first, w);
  // The move takes the remembered arguments along with the value; otherwise the wrap below would
  // build a new tensor.
  OrtReusedTensor second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.get(), value);
  EXPECT_EQ(wrap(second, w), value);
  std::vector<OrtReusedTensor> grown(1);
  grown[0] = std::move(second);
  grown.resize(8);  // moves the held tensor along
  EXPECT_EQ(grown[0].get(), value);
  EXPECT_EQ(wrap(grown[0], w), value);
  grown[0].reset();
  EXPECT_EQ(grown[0].get(), nullptr);
}

TEST_F(ReusedTensor, BindingsAreWrappedInOrderUpToTheFirstRefusal) {
  const int64_t whole[] = {24};
  const int64_t too_many[] = {25};
  const int64_t ints_shape[] = {12};
  const OrtTensorBinding good[] = {{floats_.data(), 24 * sizeof(float), whole, 1, kOrtFloat},
                                   {ints_.data(), 12 * sizeof(int64_t), ints_shape, 1, kOrtInt64}};
  // Two slots serve the first list; the third is for the longer list further down.
  OrtReusedTensor tensors[3];
  const OrtValue* values[3] = {};
  ASSERT_TRUE(ort_wrap_bindings(values_api(), info_, good, 2, tensors, values, "test"));
  expect_wraps(values[0], {info_, floats_.data(), 24 * sizeof(float), {24}, kOrtFloat});
  expect_wraps(values[1], {info_, ints_.data(), 12 * sizeof(int64_t), {12}, kOrtInt64});
  EXPECT_EQ(values[0], tensors[0].get());
  EXPECT_EQ(values[1], tensors[1].get());

  // The middle binding asks for 25 floats from 96 bytes, so the refusal falls between two valid
  // bindings.
  const OrtTensorBinding second_refused[] = {
      good[0], {floats_.data(), 24 * sizeof(float), too_many, 1, kOrtFloat}, good[1]};
  const OrtValue* kept = values[0];
  values[2] = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ort_wrap_bindings(values_api(), info_, second_refused, 3, tensors, values, "test"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("test(): ORT Error: "));
  EXPECT_EQ(values[0], kept);  // the same arguments: the same tensor
  // Slot 1 held the int64 tensor from the first call; the refusal clears both the value and the
  // tensor behind it.
  EXPECT_EQ(values[1], nullptr);
  EXPECT_EQ(tensors[1].get(), nullptr);
  EXPECT_EQ(values[2], nullptr);  // never reached
  EXPECT_EQ(tensors[2].get(), nullptr);
}

TEST_F(ReusedTensor, OutputListsAreCheckedInOrderUpToTheFirstFailure) {
  OrtReusedTensor float_tensor, int_tensor;
  // This wrapper takes a count of elements rather than bytes: 24 for the 2x12 shape.
  const OrtValue* floats = float_tensor.wrap_floats(values_api(), info_, floats_.data(), 24, {2, 12}, "test");
  const OrtValue* ints = int_tensor.wrap_int64s(values_api(), info_, ints_.data(), 12, {12}, "test");
  ASSERT_NE(floats, nullptr);
  ASSERT_NE(ints, nullptr);

  OrtOutputView a, b, c;
  ASSERT_EQ(
      ort_inspect_outputs(values_api(), {{floats, "a", kOrtFloat, &a}, {ints, "b", kOrtInt64, &b}}, "test"),
      0);
  EXPECT_EQ(a.count, 24u);
  EXPECT_EQ(ort_shape_text(a.dims), "[2, 12]");
  // The view points into the wrapped buffer, so it is usable only while that memory lives.
  EXPECT_EQ(a.as<float>(), floats_.data());
  EXPECT_EQ(b.count, 12u);
  EXPECT_EQ(b.as<int64_t>(), ints_.data());

  c.count = 99;  // left alone when an earlier output fails
  ::testing::internal::CaptureStderr();
  // The int64 output is declared as float here, so the check fails at the second entry and never
  // gets to c.
  EXPECT_EQ(
      ort_inspect_outputs(
          values_api(),
          {{floats, "a", kOrtFloat, &a}, {ints, "b", kOrtFloat, &b}, {floats, "c", kOrtFloat, &c}}, "test"),
      -1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("test(): Model output b has element type 7, expected 1"));
  EXPECT_EQ(c.count, 99u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ort_inspect_outputs(values_api(), {{nullptr, "missing", kOrtFloat, &c}}, "test"), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("test(): Model output missing is missing"));

  // Both views hold exactly the count asked for, 24 and 12, so an equal count is enough.
  EXPECT_TRUE(ort_outputs_cover({{&a, 24, "a"}, {&b, 12, "b"}}, "test"));
  ::testing::internal::CaptureStderr();
  // The third entry would fail too, 24 values against 25, so the absence of its message shows that
  // checking stopped at b.
  EXPECT_FALSE(ort_outputs_cover({{&a, 24, "a"}, {&b, 13, "b"}, {&a, 25, "a"}}, "test"));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("test(): Model output b holds 12 values, 13 needed"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("25 needed")));
}

}  // namespace
