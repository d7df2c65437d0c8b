// Linear resampling of mono float audio with aligned sample centres.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wav_pcm {

// Resamples `in` from `from_rate` to `to_rate` Hz: equal rates copy, empty
// input gives empty output; the output has round(in.size() * to / from)
// samples (at least 1), the first and last reproducing the edge samples.
// Throws std::runtime_error "resample: bad sample rate" for a rate below 1.
std::vector<float> linear_resample(const std::vector<float>& in, int32_t from_rate, int32_t to_rate);

// The same over a raw array of `count` samples.
std::vector<float> linear_resample(const float* in, size_t count, int32_t from_rate, int32_t to_rate);

}  // namespace wav_pcm
