/*
 * Reads the steady clock in seconds, unaffected by wall-clock changes.
 */
#include "qv-tap/capture.h"

#include <chrono>

namespace qv_tap {

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace qv_tap
