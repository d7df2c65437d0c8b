#include "qv-tap/capture.h"

#include <chrono>
#include <cstdlib>

#include "qv-tap/fake-capture.h"

namespace qv_tap {

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<CaptureBackend> makeCaptureBackend(std::string& error) {
  const char* wav = std::getenv("QV_TAP_FAKE_CAPTURE");
  if (wav == nullptr) return makePulseBackend();
  FakeSettings settings;
  const char* faults = std::getenv("QV_TAP_FAKE_FAULTS");
  if (faults != nullptr && !parseFakeFaults(faults, settings, error)) return nullptr;
  std::optional<helper_io::AudioBuffer> audio;
  if (!readWav(wav, audio, error)) return nullptr;
  return std::make_unique<FakeCapture>(settings, *audio);
}

}  // namespace qv_tap
