#include "diarization/ort-api.h"

#include <mutex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace diarization {

// The API version the library is built against (the runtime in use offers it).
constexpr uint32_t kOrtApiVersion = 23;

void ensure_ort_api() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    if (api != nullptr) {
      Ort::InitApi(api);
      ok = true;
    }
  });
  if (!ok) throw std::runtime_error("ONNX Runtime does not offer API version " + std::to_string(kOrtApiVersion));
}

}  // namespace diarization
