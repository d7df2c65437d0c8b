// The ONNX Runtime C++ API as the diarization library uses it. The build
// defines ORT_API_MANUAL_INIT, so the API table is fetched explicitly.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace diarization {

// Fetches the runtime's API table for the C++ wrappers (once; thread-safe).
void ensure_ort_api();

}  // namespace diarization
