// Runtime statuses, values and names as the speech models handle them:
// statuses logged, owned values and value slots released on every path,
// session name lists, tensors over the caller's memory, checked views of run
// outputs and shapes as text.
//
// Failures are logged as library log lines under the `function` the caller
// names (the operation that failed, not the helper that noticed it).
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/sotto-utils/debug-utils.h"

// Logs `status` as the library log line "ORT Error: <message>" under the
// given source file, line and function, and releases it. Returns whether
// there was a status (false for nullptr, which logs nothing).
bool ort_log_status(const OrtApi* api, OrtStatus* status, const char* file, int line, const char* function);

// ort_log_status with the caller's file, line and function.
#define SOTTO_LOG_ORT_STATUS(api, status) \
  ((void)ort_log_status((api), (status), _sotto_filename_without_path(__FILE__), __LINE__, __func__))

// The same under the name of the operation that called a helper; true when
// there was a status (the step failed).
#define SOTTO_ORT_FAILED(api, status, function) \
  ort_log_status((api), (status), _sotto_filename_without_path(__FILE__), __LINE__, (function))

// Releases a value through the API table it was made with.
struct OrtValueDeleter {
  const OrtApi* api = nullptr;
  void operator()(OrtValue* value) const {
    if (value != nullptr && api != nullptr) api->ReleaseValue(value);
  }
};

// One owned value.
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueDeleter>;

// Takes ownership of `value` (may be null).
inline OrtValuePtr ort_own_value(const OrtApi* api, OrtValue* value) {
  return OrtValuePtr(value, OrtValueDeleter{api});
}

// A fixed number of value slots, the inputs or outputs of one run, released
// together when the list goes. Small lists live inline.
class OrtValueList {
 public:
  OrtValueList(const OrtApi* api, size_t count);
  ~OrtValueList() { clear(); }
  OrtValueList(const OrtValueList&) = delete;
  OrtValueList& operator=(const OrtValueList&) = delete;

  OrtValue*& operator[](size_t i) { return values_[i]; }
  OrtValue* operator[](size_t i) const { return values_[i]; }
  OrtValue** data() { return values_; }
  const OrtValue* const* inputs() const { return values_; }
  size_t size() const { return count_; }
  // Releases every value; the slots stay, empty.
  void clear();
  // Hands slot `i` over to the caller; the slot is left empty.
  OrtValuePtr take(size_t i);

 private:
  static constexpr size_t kInline = 16;
  const OrtApi* api_;
  size_t count_;
  OrtValue* inline_[kInline] = {};
  std::vector<OrtValue*> heap_;
  OrtValue** values_ = inline_;
};

// Index of `name` among `count` names (null entries never match), or -1.
int64_t ort_find_name(const char* const* names, size_t count, const char* name);

// The input or output names of a session, allocated from `allocator` and
// returned to it when the list goes.
class OrtNameList {
 public:
  explicit OrtNameList(OrtAllocator* allocator) : allocator_(allocator) {}
  ~OrtNameList();
  OrtNameList(const OrtNameList&) = delete;
  OrtNameList& operator=(const OrtNameList&) = delete;

  // Reads the session's input names (or its output names). Returns the
  // runtime's status of the first call that fails (the caller logs and
  // releases it), nullptr when all names were read.
  OrtStatus* read(const OrtApi* api, const OrtSession* session, bool inputs);

  size_t size() const { return names_.size(); }
  const char* operator[](size_t i) const { return names_[i]; }
  const char* const* data() const { return names_.data(); }
  // Index of `name`, or -1.
  int64_t find(const char* name) const { return ort_find_name(names_.data(), names_.size(), name); }
  // Each name mapped to its index.
  std::map<std::string, size_t> index() const;

 private:
  OrtAllocator* allocator_;
  std::vector<char*> names_;
};

// "[1, 16000]": the dimensions of a value, as numbers.
std::string ort_shape_text(const int64_t* dims, size_t rank);
inline std::string ort_shape_text(const std::vector<int64_t>& dims) {
  return ort_shape_text(dims.data(), dims.size());
}
// "[1,?,4]": a shape as a model declares it, symbolic (negative) dimensions
// written as "?".
std::string ort_declared_shape_text(const std::vector<int64_t>& dims);

// A tensor over the caller's memory (not copied; it must outlive the value).
// An empty buffer is given a valid address. False after logging when the
// runtime refuses it or `info` is null.
bool ort_wrap_tensor(const OrtApi* api, const OrtMemoryInfo* info, void* data, size_t bytes,
                     const int64_t* shape, size_t rank, ONNXTensorElementDataType type, OrtValue** out,
                     const char* function);
bool ort_wrap_floats(const OrtApi* api, const OrtMemoryInfo* info, float* data, size_t count,
                     std::initializer_list<int64_t> shape, OrtValue** out, const char* function);
bool ort_wrap_int64s(const OrtApi* api, const OrtMemoryInfo* info, int64_t* data, size_t count,
                     std::initializer_list<int64_t> shape, OrtValue** out, const char* function);

// One input of a run over the caller's memory: what ort_wrap_tensor and
// OrtReusedTensor::wrap take.
struct OrtTensorBinding {
  void* data;
  size_t bytes;
  const int64_t* shape;
  size_t rank;
  ONNXTensorElementDataType type;
};

// A tensor over the caller's memory, as ort_wrap_tensor makes it, kept for
// the next run: asked again for the same memory, byte count, shape and type
// (and memory information), it hands back the tensor it holds; asked for
// anything else, it releases that one and makes the new one. The tensor only
// points at the memory, so using it again is the same as making it again.
// Released with the object.
class OrtReusedTensor {
 public:
  OrtReusedTensor() = default;
  ~OrtReusedTensor() { reset(); }
  OrtReusedTensor(const OrtReusedTensor&) = delete;
  OrtReusedTensor& operator=(const OrtReusedTensor&) = delete;
  OrtReusedTensor(OrtReusedTensor&& other) noexcept;
  OrtReusedTensor& operator=(OrtReusedTensor&& other) noexcept;

  // The tensor over `data`; null after logging (as ort_wrap_tensor) when the
  // runtime refuses it.
  const OrtValue* wrap(const OrtApi* api, const OrtMemoryInfo* info, void* data, size_t bytes,
                       const int64_t* shape, size_t rank, ONNXTensorElementDataType type,
                       const char* function);
  const OrtValue* wrap(const OrtApi* api, const OrtMemoryInfo* info, const OrtTensorBinding& binding,
                       const char* function) {
    return wrap(api, info, binding.data, binding.bytes, binding.shape, binding.rank, binding.type, function);
  }
  const OrtValue* wrap_floats(const OrtApi* api, const OrtMemoryInfo* info, float* data, size_t count,
                              std::initializer_list<int64_t> shape, const char* function) {
    return wrap(api, info, data, count * sizeof(float), shape.begin(), shape.size(), kOrtFloat, function);
  }
  const OrtValue* wrap_int64s(const OrtApi* api, const OrtMemoryInfo* info, int64_t* data, size_t count,
                              std::initializer_list<int64_t> shape, const char* function) {
    return wrap(api, info, data, count * sizeof(int64_t), shape.begin(), shape.size(), kOrtInt64, function);
  }
  // The tensor held, or null.
  const OrtValue* get() const { return value_; }
  // Releases the tensor held.
  void reset();

 private:
  static constexpr size_t kMaxRank = 8;  // longer shapes are made anew every time
  // What the tensor held was made for (the API table also releases it).
  struct Made {
    const OrtApi* api = nullptr;
    const OrtMemoryInfo* info = nullptr;
    const void* data = nullptr;
    size_t bytes = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    int64_t shape[kMaxRank] = {};
    size_t rank = 0;
  };
  Made made_;
  OrtValue* value_ = nullptr;
};

// Wraps each binding in its reused tensor (tensors[i].wrap(bindings[i])) and
// hands the tensor to values[i], in order. False after logging at the first
// the runtime refuses.
bool ort_wrap_bindings(const OrtApi* api, const OrtMemoryInfo* info, const OrtTensorBinding* bindings,
                       size_t count, OrtReusedTensor* tensors, const OrtValue** values, const char* function);

// The float data of a tensor value (null on failure, whose status the caller
// logs and releases).
OrtStatus* ort_float_data(const OrtApi* api, OrtValue* value, const float** data);

// Product of the dimensions from `from` up to (not including) `to` (at most
// the rank); negative dimensions count as 0.
uint64_t ort_element_count(const std::vector<int64_t>& shape, size_t from, size_t to);

// Dimensions of a run output, kept inline (outputs have few).
struct OrtDims {
  static constexpr size_t kMax = 8;
  int64_t values[kMax] = {};
  size_t rank = 0;
  size_t size() const { return rank; }
  int64_t operator[](size_t i) const { return values[i]; }
  const int64_t* begin() const { return values; }
  const int64_t* end() const { return values + rank; }
};
inline std::string ort_shape_text(const OrtDims& dims) { return ort_shape_text(dims.values, dims.rank); }

// What a run output holds: its dimensions, element count and data.
struct OrtOutputView {
  OrtDims dims;
  size_t count = 0;
  void* data = nullptr;

  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

// Reads type, shape and data of the output `name` and checks its element
// type. 0 on success; -1 after logging (runtime failure, missing output,
// more than OrtDims::kMax dimensions, a negative or overflowing shape, wrong
// element type, no data).
int32_t ort_inspect_output(const OrtApi* api, const OrtValue* value, const char* name,
                           ONNXTensorElementDataType expected_type, OrtOutputView* view,
                           const char* function);

// Whether an output holds at least `needed` elements; logs when not.
bool ort_output_covers(const OrtOutputView& view, uint64_t needed, const char* name, const char* function);

// One run output to read: its value, its name, the element type it must have
// and the view to fill.
struct OrtOutputCheck {
  const OrtValue* value;
  const char* name;
  ONNXTensorElementDataType type;
  OrtOutputView* view;
};

// ort_inspect_output on each output in order; -1 at the first that fails.
int32_t ort_inspect_outputs(const OrtApi* api, std::initializer_list<OrtOutputCheck> outputs,
                            const char* function);

// How many elements a run output must hold.
struct OrtOutputNeed {
  const OrtOutputView* view;
  uint64_t needed;
  const char* name;
};

// ort_output_covers on each output in order; false at the first that holds
// too few.
bool ort_outputs_cover(std::initializer_list<OrtOutputNeed> needs, const char* function);
