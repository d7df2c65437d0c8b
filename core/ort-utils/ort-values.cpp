/*
 * Turns raw ONNX Runtime handles into owned values, reusable input tensors and checked output
 * views. Before a run, caller memory is wrapped as tensors, either afresh or through a reused
 * tensor that is kept while its description stays the same. After a run, outputs are inspected
 * first, which fills a view with dimensions, element count and data, and the coverage checks then
 * compare that count with what the reader needs. Most helpers log a failing status and release it
 * on the spot, while reading session names and fetching float data hand the status back to the
 * caller.
 */
#include "core/ort-utils/ort-values.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/string-utils.h"

namespace {

// A non-null address for tensors without elements.
float g_empty_tensor_storage[1] = {0.0f};

// With `symbolic` on, {1, -1, 4} and "," give "[1,?,4]"; with it off, the -1 stays visible, which
// is what a log line about a bad output shape needs. Rank 0 gives "[]".
std::string shape_text(const int64_t* dims, size_t rank, const char* separator, bool symbolic) {
  std::string text = "[";
  for (size_t i = 0; i < rank; ++i) {
    if (i > 0) text += separator;
    text += symbolic && dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return text + "]";
}

}  // namespace

bool ort_log_status(const OrtApi* api, OrtStatus* status, const char* file, int line, const char* function) {
  if (status == nullptr) return false;
  // The message belongs to the status, so it has to be logged before the release.
  sotto_log_message(file, line, function, "ORT Error: %s", api->GetErrorMessage(status));
  api->ReleaseStatus(status);
  return true;
}

// ------------------------------------------------------------------ values

OrtValueList::OrtValueList(const OrtApi* api, size_t count) : api_(api), count_(count) {
  // `values_` already points at the inline slots, so 16 values need no allocation and 17 move to
  // the heap. The vector is never resized afterwards, which keeps `values_` valid.
  if (count > kInline) {
    heap_.assign(count, nullptr);
    values_ = heap_.data();
  }
}

void OrtValueList::clear() {
  for (size_t i = 0; i < count_; ++i) {
    if (values_[i] != nullptr && api_ != nullptr) api_->ReleaseValue(values_[i]);
    // Emptying the slot makes a second call harmless, such as the destructor running after an
    // explicit clear.
    values_[i] = nullptr;
  }
}

OrtValuePtr OrtValueList::take(size_t i) {
  OrtValuePtr taken = ort_own_value(api_, values_[i]);
  // The returned pointer owns the value now; leaving it in the slot would make clear() release it
  // a second time.
  values_[i] = nullptr;
  return taken;
}

// ------------------------------------------------------------------ names

int64_t ort_find_name(const char* const* names, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    // The null test must come first because strcmp cannot take null. With duplicate names the
    // lowest index wins.
    if (names[i] != nullptr && std::strcmp(names[i], name) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

OrtNameList::~OrtNameList() {
  for (char* name : names_) {
    // The names go back to the allocator they came from, so that allocator must outlive the list.
    if (name != nullptr) allocator_->Free(allocator_, name);
  }
}

OrtStatus* OrtNameList::read(const OrtApi* api, const OrtSession* session, bool inputs) {
  size_t count = 0;
  OrtStatus* status =
      inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count);
  if (status != nullptr) return status;
  // Names are appended to those already held. Reserving up front means push_back cannot
  // reallocate, and so cannot throw, while a freshly allocated name has no owner yet.
  names_.reserve(names_.size() + count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    status = inputs ? api->SessionGetInputName(session, i, allocator_, &name)
                    : api->SessionGetOutputName(session, i, allocator_, &name);
    // Names read before the failure stay in the list, and the destructor frees them.
    if (status != nullptr) return status;
    names_.push_back(name);
  }
  return nullptr;
}

std::map<std::string, size_t> OrtNameList::index() const {
  return name_to_index(names_.data(), names_.size());
}

// ------------------------------------------------------------------ shapes

std::string ort_shape_text(const int64_t* dims, size_t rank) { return shape_text(dims, rank, ", ", false); }

std::string ort_declared_shape_text(const std::vector<int64_t>& dims) {
  return shape_text(dims.data(), dims.size(), ",", true);
}

// ------------------------------------------------------------------ tensors

bool ort_wrap_tensor(const OrtApi* api, const OrtMemoryInfo* info, void* data, size_t bytes,
                     const int64_t* shape, size_t rank, ONNXTensorElementDataType type, OrtValue** out,
                     const char* function) {
  if (info == nullptr) {
    SOTTO_LOG_AS(function, "ORT Error: %s", "no CPU memory information");
    return false;
  }
  // Either condition makes the tensor empty: a null pointer with a nonzero byte count is also
  // passed on as zero bytes, so the placeholder is never presented as larger storage.
  if (data == nullptr || bytes == 0) {
    data = g_empty_tensor_storage;
    bytes = 0;
  }
  return !SOTTO_ORT_FAILED(
      api, api->CreateTensorWithDataAsOrtValue(info, data, bytes, shape, rank, type, out), function);
}

bool ort_wrap_floats(const OrtApi* api, const OrtMemoryInfo* info, float* data, size_t count,
                     std::initializer_list<int64_t> shape, OrtValue** out, const char* function) {
  // `count` is in elements while the runtime is given bytes: 16000 floats become 64000 bytes.
  return ort_wrap_tensor(api, info, data, count * sizeof(float), shape.begin(), shape.size(), kOrtFloat, out,
                         function);
}

bool ort_wrap_int64s(const OrtApi* api, const OrtMemoryInfo* info, int64_t* data, size_t count,
                     std::initializer_list<int64_t> shape, OrtValue** out, const char* function) {
  return ort_wrap_tensor(api, info, data, count * sizeof(int64_t), shape.begin(), shape.size(), kOrtInt64,
                         out, function);
}

// The member initialisers run first, so `value_` is null and the reset inside the assignment has
// nothing to release.
OrtReusedTensor::OrtReusedTensor(OrtReusedTensor&& other) noexcept { *this = std::move(other); }

OrtReusedTensor& OrtReusedTensor::operator=(OrtReusedTensor&& other) noexcept {
  if (this != &other) {
    // Must precede the copy of `made_`, since reset() releases the old tensor through the API
    // table stored there.
    reset();
    made_ = other.made_;
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

const OrtValue* OrtReusedTensor::wrap(const OrtApi* api, const OrtMemoryInfo* info, void* data, size_t bytes,
                                      const int64_t* shape, size_t rank, ONNXTensorElementDataType type,
                                      const char* function) {
  // Compares the address and description, not the contents, so new samples written into the same
  // buffer reuse the tensor. The rank limit is tested before std::equal because only kMaxRank
  // dimensions are stored.
  if (value_ != nullptr && api == made_.api && info == made_.info && data == made_.data &&
      bytes == made_.bytes && type == made_.type && rank == made_.rank && rank <= kMaxRank &&
      std::equal(shape, shape + rank, made_.shape)) {
    return value_;
  }
  // Invalidates the pointer an earlier call returned. If making the new tensor then fails, the
  // object is left empty rather than holding a stale one.
  reset();
  OrtValue* made = nullptr;
  if (!ort_wrap_tensor(api, info, data, bytes, shape, rank, type, &made, function)) return nullptr;
  made_ = Made{api, info, data, bytes, type, {}, rank};
  // A rank of 9 stores only 8 dimensions but records rank 9, so the reuse test above rejects it
  // next time.
  std::copy_n(shape, std::min(rank, kMaxRank), made_.shape);
  value_ = made;
  return value_;
}

void OrtReusedTensor::reset() {
  if (value_ != nullptr && made_.api != nullptr) made_.api->ReleaseValue(value_);
  value_ = nullptr;
}

bool ort_wrap_bindings(const OrtApi* api, const OrtMemoryInfo* info, const OrtTensorBinding* bindings,
                       size_t count, OrtReusedTensor* tensors, const OrtValue** values,
                       const char* function) {
  for (size_t i = 0; i < count; ++i) {
    // `values` only borrows: the tensors stay owned by `tensors`, which must outlive the run.
    // After a failure, later entries of `values` are untouched.
    values[i] = tensors[i].wrap(api, info, bindings[i], function);
    if (values[i] == nullptr) return false;
  }
  return true;
}

// ------------------------------------------------------------------ outputs

OrtStatus* ort_float_data(const OrtApi* api, OrtValue* value, const float** data) {
  void* raw = nullptr;
  OrtStatus* status = api->GetTensorMutableData(value, &raw);
  *data = status == nullptr ? static_cast<const float*>(raw) : nullptr;
  return status;
}

uint64_t ort_element_count(const std::vector<int64_t>& shape, size_t from, size_t to) {
  uint64_t count = 1;
  // For {2, 3, 4}, from 1 to 3 gives 12, and so does any larger `to`. An empty range gives 1.
  for (size_t d = from; d < to && d < shape.size(); ++d)
    count *= static_cast<uint64_t>(shape[d] < 0 ? 0 : shape[d]);
  return count;
}

// The view is filled step by step, so after -1 it may hold new dimensions beside an older count
// and data; use it only after 0.
int32_t ort_inspect_output(const OrtApi* api, const OrtValue* value, const char* name,
                           ONNXTensorElementDataType expected_type, OrtOutputView* view,
                           const char* function) {
  if (value == nullptr) {
    SOTTO_LOG_AS(function, "Model output %s is missing", name);
    return -1;
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (SOTTO_ORT_FAILED(api, api->GetTensorTypeAndShape(value, &info), function)) return -1;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  size_t count = 0;
  bool ok = !SOTTO_ORT_FAILED(api, api->GetTensorElementType(info, &type), function) &&
            !SOTTO_ORT_FAILED(api, api->GetDimensionsCount(info, &rank), function);
  // Checked before GetDimensions, which writes `rank` entries into the fixed array of the view.
  if (ok && rank > OrtDims::kMax) {
    api->ReleaseTensorTypeAndShapeInfo(info);
    SOTTO_LOG_AS(function, "Model output %s has %zu dimensions", name, rank);
    return -1;
  }
  if (ok) {
    view->dims.rank = rank;
    ok = !SOTTO_ORT_FAILED(api, api->GetDimensions(info, view->dims.values, rank), function);
  }
  // Released before `ok` is tested, so success and failure both pass through here.
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!ok) return -1;
  count = 1;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t dim = view->dims.values[i];
    // Dividing tests for overflow without causing it: with a 64-bit size_t, count 2^40 and
    // dimension 2^30 are rejected because the quotient is 2^34 - 1. The `dim > 0` test prevents
    // division by zero.
    if (dim < 0 || (dim > 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(dim))) {
      SOTTO_LOG_AS(function, "Model output %s has shape %s", name, ort_shape_text(view->dims).c_str());
      return -1;
    }
    count *= static_cast<size_t>(dim);
  }
  if (type != expected_type) {
    SOTTO_LOG_AS(function, "Model output %s has element type %d, expected %d", name, static_cast<int>(type),
                 static_cast<int>(expected_type));
    return -1;
  }
  view->count = count;
  view->data = nullptr;
  // An output shaped {1, 0, 5} succeeds with count 0 and null data, so callers must look at the
  // count before reading. A scalar has rank 0 and count 1.
  if (count > 0) {
    if (SOTTO_ORT_FAILED(api, api->GetTensorMutableData(const_cast<OrtValue*>(value), &view->data), function))
      return -1;
    if (view->data == nullptr) {
      SOTTO_LOG_AS(function, "Model output %s has no data", name);
      return -1;
    }
  }
  return 0;
}

bool ort_output_covers(const OrtOutputView& view, uint64_t needed, const char* name, const char* function) {
  // Having more elements than needed is accepted; 400 held against 401 needed fails.
  if (view.count >= needed) return true;
  SOTTO_LOG_AS(function, "Model output %s holds %zu values, %llu needed", name, view.count,
               static_cast<unsigned long long>(needed));
  return false;
}

int32_t ort_inspect_outputs(const OrtApi* api, std::initializer_list<OrtOutputCheck> outputs,
                            const char* function) {
  for (const OrtOutputCheck& output : outputs) {
    // Stopping here leaves the views of later outputs unfilled, so none should be relied on unless
    // the result is 0.
    if (ort_inspect_output(api, output.value, output.name, output.type, output.view, function) != 0)
      return -1;
  }
  return 0;
}

bool ort_outputs_cover(std::initializer_list<OrtOutputNeed> needs, const char* function) {
  // Reads the counts that ort_inspect_outputs stored, so the inspection must have succeeded first.
  for (const OrtOutputNeed& need : needs) {
    if (!ort_output_covers(*need.view, need.needed, need.name, function)) return false;
  }
  return true;
}
