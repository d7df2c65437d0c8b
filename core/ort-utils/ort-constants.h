// The ONNX Runtime API version the speech library asks for, and the element
// types of its tensors.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>

// The API table every model and allocator of the library is written against
// (OrtGetApiBase()->GetApi(kOrtApiVersion), OrtAllocator::version).
constexpr uint32_t kOrtApiVersion = 23;

// Element types of the models' tensors.
constexpr ONNXTensorElementDataType kOrtFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kOrtInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
