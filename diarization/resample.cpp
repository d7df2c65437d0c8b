/*
 * Converts audio between sample rates by placing each output sample's centre on the input's time
 * axis and interpolating between the two nearest input samples.
 */
#include "diarization/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace wav_pcm {

std::vector<float> linear_resample(const float* in, size_t count, int32_t from_rate, int32_t to_rate) {
  if (from_rate == to_rate) return std::vector<float>(in, in + count);
  if (count == 0) return {};
  if (from_rate < 1 || to_rate < 1) throw std::runtime_error("resample: bad sample rate");
  const double length = static_cast<double>(count);
  const double scaled = static_cast<double>(to_rate) / static_cast<double>(from_rate) * length;
  const double rounded = std::max(std::round(scaled), 1.0);
  // The limit is tested on the double, before the conversion to size_t could go out of range.
  if (rounded > static_cast<double>(std::vector<float>().max_size() / 2)) {
    throw std::runtime_error("resample: output too long");
  }
  const size_t n = static_cast<size_t>(rounded);
  std::vector<float> out(n);
  const double last = length - 1.0;
  for (size_t i = 0; i < n; ++i) {
    // Four samples reduced to two are read at 0.5 and 2.5; two stretched to four start at -0.25,
    // which the clamp below moves to 0.
    double p = ((static_cast<double>(i) + 0.5) / static_cast<double>(n)) * length - 0.5;
    p = std::min(std::max(p, 0.0), last);
    const double k = std::floor(p);
    const double t = p - k;
    const size_t a = static_cast<size_t>(k);
    // At the last sample there is no right neighbour, so it is paired with itself.
    const size_t b = std::min(a + 1, count - 1);
    out[i] = static_cast<float>((1.0 - t) * in[a] + t * in[b]);
  }
  return out;
}

std::vector<float> linear_resample(const std::vector<float>& in, int32_t from_rate, int32_t to_rate) {
  return linear_resample(in.data(), in.size(), from_rate, to_rate);
}

}  // namespace wav_pcm
