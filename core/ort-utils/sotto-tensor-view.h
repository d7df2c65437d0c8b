// SottoTensorView: an owned tensor (element type code, shape, bytes) that
// converts to and from ONNX Runtime values.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Element type codes of sotto_tensor_t::dtype. Codes 3 and 4 are reserved;
// 7 (uint8) and 8 (uint16) have no element size and are refused like codes
// above 11 ("Unsupported tensor type").
enum SottoTensorType : uint32_t {
  SOTTO_TENSOR_FLOAT16 = 0,
  SOTTO_TENSOR_FLOAT32 = 1,
  SOTTO_TENSOR_FLOAT64 = 2,
  SOTTO_TENSOR_INT32 = 5,
  SOTTO_TENSOR_INT64 = 6,
  SOTTO_TENSOR_UINT8 = 7,
  SOTTO_TENSOR_UINT16 = 8,
  SOTTO_TENSOR_UINT32 = 9,
  SOTTO_TENSOR_UINT64 = 10,
  SOTTO_TENSOR_BOOL = 11,
};

// Largest data size of a tensor record, in bytes (2^33).
constexpr uint64_t kSottoTensorMaxBytes = 8589934592ULL;

// A flat tensor record. All members are owned.
struct sotto_tensor_t {
  uint32_t dtype;  // SottoTensorType
  int64_t* dims;
  uint64_t ndims;
  void* data;  // element count x element size bytes, zero-filled when built
};

// Frees the dimensions, the data and the record; nullptr is accepted.
extern "C" void sotto_free_tensor(sotto_tensor_t* tensor);

// Element size in bytes of a type code; throws std::runtime_error
// "Unsupported tensor type" for codes without one.
size_t sotto_tensor_element_size(uint32_t dtype);

// ONNX tensor element type (ONNXTensorElementDataType) of a type code; throws
// std::runtime_error "Unsupported tensor type" for codes without one.
int32_t sotto_tensor_onnx_type(uint32_t dtype);

class SottoTensorView {
 public:
  // Builds the record from `shape` and `dtype`, copying the element data from
  // `data` when given (zeros otherwise). Throws "Unsupported tensor type" for
  // an unsupported code; other failures (empty shape, negative dimension,
  // overflow, more than 2^33 bytes) are reported on standard error and leave
  // the view without a record (valid() is false).
  SottoTensorView(const std::vector<int64_t>& shape, uint32_t dtype, const void* data, const std::string& name);
  // Copies an ONNX Runtime tensor value. Throws std::runtime_error
  // "Unsupported tensor type" or "Failed to create sotto tensor '<name>' from
  // ort tensor" when no record can be built.
  SottoTensorView(const OrtApi* api, const OrtValue* value, const std::string& name);
  // Deep copy named "constructor copy of <name>".
  SottoTensorView(const SottoTensorView& other);
  SottoTensorView& operator=(const SottoTensorView&) = delete;
  ~SottoTensorView();

  // Whether the view holds a record; a view without one supports only
  // destruction.
  bool valid() const { return tensor_ != nullptr; }
  const sotto_tensor_t* tensor() const { return tensor_; }
  uint32_t dtype() const { return tensor_->dtype; }
  const std::string& name() const { return name_; }
  void* data() { return tensor_->data; }
  const void* data() const { return tensor_->data; }
  template <typename T>
  T* data_as() {
    return static_cast<T*>(tensor_->data);
  }
  template <typename T>
  const T* data_as() const {
    return static_cast<const T*>(tensor_->data);
  }

  const std::vector<int64_t>& shape() const { return shape_; }
  // Product of the dimensions (1 for an empty shape).
  uint64_t element_count() const;
  // element_count() x element size.
  uint64_t bytes_count() const;
  // Index of the first largest element of a 32-bit float tensor (NaN never
  // wins); throws std::runtime_error "Tensor is not float32" otherwise.
  size_t argmax() const;
  // A new value over the view's own data (no copy: the view must outlive it),
  // or nullptr (the failure is logged). Throws "Unsupported tensor type".
  OrtValue* create_ort_value(const OrtApi* api, const OrtMemoryInfo* memory_info) const;

 private:
  sotto_tensor_t* tensor_ = nullptr;
  std::vector<int64_t> shape_;
  std::string name_;
};
