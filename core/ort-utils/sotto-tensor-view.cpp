/*
 * Builds, copies and frees heap-allocated tensor records and passes them to and from ONNX Runtime.
 * The view's constructors funnel into one builder, which checks the shape, the overflow limits and
 * the size cap before it copies the data. The view keeps its own copy of the dimensions in shape_,
 * and its element and byte counts are computed from that copy. A value made by create_ort_value
 * borrows the record's data, so it must be released before the view is destroyed.
 */
#include "core/ort-utils/sotto-tensor-view.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/ort-utils/ort-utils.h"
#include "core/sotto-utils/debug-utils.h"

namespace {

// The noreturn mark lets the switches below end in this call without a return value for unknown
// codes.
[[noreturn]] void unsupported() { throw std::runtime_error("Unsupported tensor type"); }

// Code of an ONNX element type; throws for types without one.
uint32_t code_of_onnx_type(int32_t onnx_type) {
  switch (onnx_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return SOTTO_TENSOR_FLOAT32;
    // Uint8 and uint16 get a code here although they have no element size, so their refusal comes
    // later, when the record builder calls sotto_tensor_element_size.
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return SOTTO_TENSOR_UINT8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return SOTTO_TENSOR_UINT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return SOTTO_TENSOR_INT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return SOTTO_TENSOR_INT64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return SOTTO_TENSOR_BOOL;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return SOTTO_TENSOR_FLOAT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return SOTTO_TENSOR_FLOAT64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return SOTTO_TENSOR_UINT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return SOTTO_TENSOR_UINT64;
    default: unsupported();
  }
}

// A new record, or nullptr after writing the reason on standard error.
sotto_tensor_t* sotto_tensor_from_shape_and_dtype(const std::vector<int64_t>& shape, uint32_t dtype,
                                                  const void* source) {
  if (shape.empty()) {
    std::fprintf(stderr, "Shape is empty\n");
    return nullptr;
  }
  // Looked up before the first allocation, so the exception for an unsupported code leaves nothing
  // to free.
  const size_t element_size = sotto_tensor_element_size(dtype);
  // calloc leaves dims and data null, which lets sotto_free_tensor release a half-built record on
  // the failure paths below.
  auto* tensor = static_cast<sotto_tensor_t*>(std::calloc(1, sizeof(sotto_tensor_t)));
  if (tensor == nullptr) throw std::bad_alloc();
  tensor->dtype = dtype;
  tensor->dims = static_cast<int64_t*>(std::calloc(shape.size(), sizeof(int64_t)));
  if (tensor->dims == nullptr) {
    sotto_free_tensor(tensor);
    throw std::bad_alloc();
  }
  std::memcpy(tensor->dims, shape.data(), shape.size() * sizeof(int64_t));
  tensor->ndims = shape.size();

  uint64_t count = 1;
  for (int64_t dim : shape) {
    if (dim < 0) {
      std::fprintf(stderr, "Negative tensor dimension %lld\n", static_cast<long long>(dim));
      sotto_free_tensor(tensor);
      return nullptr;
    }
    // Tests by division because the product itself could wrap around; a zero dimension skips the
    // test, since it would divide by zero. For {2, 3, 4} the count goes 1, 2, 6, 24, and a 0 among
    // them makes it 0 from there on.
    if (dim != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(dim)) {
      std::fprintf(stderr, "Tensor element count overflows size_t\n");
      sotto_free_tensor(tensor);
      return nullptr;
    }
    count *= static_cast<uint64_t>(dim);
  }
  if (count > std::numeric_limits<uint64_t>::max() / element_size) {
    std::fprintf(stderr, "Tensor byte size overflows size_t\n");
    sotto_free_tensor(tensor);
    return nullptr;
  }
  const uint64_t bytes = count * element_size;
  // The cap itself is allowed: 2^31 float32 elements take 2^31 * 4 = 2^33 bytes and pass, one
  // element more is refused.
  if (bytes > kSottoTensorMaxBytes) {
    std::fprintf(stderr, "Tensor byte size %zu exceeds maximum %llu\n", static_cast<size_t>(bytes),
                 static_cast<unsigned long long>(kSottoTensorMaxBytes));
    sotto_free_tensor(tensor);
    return nullptr;
  }
  // calloc(0) may give nullptr; a record with no data bytes is still valid.
  tensor->data = std::calloc(1, bytes == 0 ? 1 : static_cast<size_t>(bytes));
  if (tensor->data == nullptr) {
    std::fprintf(stderr, "Failed to allocate %zu bytes for tensor data\n", static_cast<size_t>(bytes));
    sotto_free_tensor(tensor);
    return nullptr;
  }
  if (source != nullptr && bytes != 0) std::memcpy(tensor->data, source, static_cast<size_t>(bytes));
  return tensor;
}

// Has no overflow test: for a view with a record, the builder has already multiplied the same
// dimensions and found that they fit.
uint64_t product(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t dim : shape) count *= static_cast<uint64_t>(dim);
  return count;
}

}  // namespace

// The members go first because their addresses are read from the record. They may still be null,
// as in a half-built record, since free ignores null.
extern "C" void sotto_free_tensor(sotto_tensor_t* tensor) {
  if (tensor == nullptr) return;
  std::free(tensor->dims);
  std::free(tensor->data);
  std::free(tensor);
}

size_t sotto_tensor_element_size(uint32_t dtype) {
  switch (dtype) {
    case SOTTO_TENSOR_FLOAT16: return 2;
    case SOTTO_TENSOR_FLOAT32: return 4;
    case SOTTO_TENSOR_FLOAT64: return 8;
    case SOTTO_TENSOR_INT32: return 4;
    case SOTTO_TENSOR_INT64: return 8;
    case SOTTO_TENSOR_UINT32: return 4;
    case SOTTO_TENSOR_UINT64: return 8;
    case SOTTO_TENSOR_BOOL: return 1;
    default: unsupported();
  }
}

// For codes with an element size this is the inverse of code_of_onnx_type, so a new type has to be
// added to both switches and to sotto_tensor_element_size.
int32_t sotto_tensor_onnx_type(uint32_t dtype) {
  switch (dtype) {
    case SOTTO_TENSOR_FLOAT16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case SOTTO_TENSOR_FLOAT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case SOTTO_TENSOR_FLOAT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case SOTTO_TENSOR_INT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case SOTTO_TENSOR_INT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case SOTTO_TENSOR_UINT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
    case SOTTO_TENSOR_UINT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
    case SOTTO_TENSOR_BOOL: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    default: unsupported();
  }
}

SottoTensorView::SottoTensorView(const std::vector<int64_t>& shape, uint32_t dtype, const void* data,
                                 const std::string& name)
    : shape_(shape), name_(name) {
  // A null result is kept rather than thrown, and shape_ then still holds the requested
  // dimensions, so a filled shape does not prove that there is a record.
  tensor_ = sotto_tensor_from_shape_and_dtype(shape_, dtype, data);
}

SottoTensorView::SottoTensorView(const OrtApi* api, const OrtValue* value, const std::string& name) {
  std::vector<int64_t> shape = ort_get_value_shape(api, value);
  // An empty shape skips the type and data calls, leaves tensor_ null and so ends in the exception
  // further down.
  if (shape.empty()) {
    std::fprintf(stderr, "Shape is empty\n");
  } else {
    const uint32_t dtype = code_of_onnx_type(ort_get_value_type(api, value));
    void* bytes = nullptr;
    // The runtime takes a non-const value here, though the bytes are just read; they stay with the
    // value and are copied into the record.
    OrtStatus* status = api->GetTensorMutableData(const_cast<OrtValue*>(value), &bytes);
    if (status != nullptr) {
      sotto_log_message(_sotto_filename_without_path(__FILE__), __LINE__, "sotto_tensor_from_ort_tensor",
                        "ORT Error: %s", api->GetErrorMessage(status));
      api->ReleaseStatus(status);
      bytes = nullptr;
    }
    tensor_ = sotto_tensor_from_shape_and_dtype(shape, dtype, bytes);
  }
  name_ = name;
  // Thrown while tensor_ is null, so no record leaks even though a failed constructor runs no
  // destructor.
  if (tensor_ == nullptr) throw std::runtime_error("Failed to create sotto tensor '" + name + "' from ort tensor");
  shape_.assign(tensor_->dims, tensor_->dims + tensor_->ndims);
}

SottoTensorView::SottoTensorView(const SottoTensorView& other)
    : shape_(other.shape_), name_("constructor copy of " + other.name_) {
  if (other.tensor_ != nullptr) {
    // These dimensions passed the builder's checks once already, so a failed data allocation is
    // what can still leave the copy without a record.
    const std::vector<int64_t> dims(other.tensor_->dims, other.tensor_->dims + other.tensor_->ndims);
    tensor_ = sotto_tensor_from_shape_and_dtype(dims, other.tensor_->dtype, other.tensor_->data);
  }
}

SottoTensorView::~SottoTensorView() { sotto_free_tensor(tensor_); }

uint64_t SottoTensorView::element_count() const { return product(shape_); }

uint64_t SottoTensorView::bytes_count() const {
  if (tensor_ == nullptr) return 0;
  return element_count() * sotto_tensor_element_size(tensor_->dtype);
}

size_t SottoTensorView::argmax() const {
  if (tensor_ == nullptr || tensor_->dtype != SOTTO_TENSOR_FLOAT32) throw std::runtime_error("Tensor is not float32");
  if (shape_.empty()) return 0;
  uint64_t count = 1;
  for (uint64_t d = 0; d < tensor_->ndims; ++d) count *= static_cast<uint64_t>(tensor_->dims[d]);
  // Covers zero elements as well, where values[0] must not be read.
  if (count < 2) return 0;
  const auto* values = static_cast<const float*>(tensor_->data);
  size_t best = 0;
  float max = values[0];
  for (size_t i = 1; i < count; ++i) {
    // The strict comparison keeps the earliest of equal values: {1, 3, 3} gives index 1.
    if (max < values[i]) {
      max = values[i];
      best = i;
    }
  }
  return best;
}

OrtValue* SottoTensorView::create_ort_value(const OrtApi* api, const OrtMemoryInfo* memory_info) const {
  if (tensor_ == nullptr) unsupported();
  const auto onnx_type = static_cast<ONNXTensorElementDataType>(sotto_tensor_onnx_type(tensor_->dtype));
  OrtValue* value = nullptr;
  // Although the method is const, a write through the new value changes this view's data.
  OrtStatus* status = api->CreateTensorWithDataAsOrtValue(memory_info, tensor_->data, bytes_count(), tensor_->dims,
                                                          tensor_->ndims, onnx_type, &value);
  if (status != nullptr) {
    sotto_log_message(_sotto_filename_without_path(__FILE__), __LINE__, "create_ort_value", "ORT Error: %s",
                      api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return nullptr;
  }
  return value;
}
