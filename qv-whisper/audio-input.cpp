/*
 * Turns interleaved 16-bit PCM into mono floats at 16 kHz and pads short audio. The counting
 * functions use the same arithmetic as the converters, so a caller can check a length before a
 * buffer is allocated. Nothing is kept between calls.
 */
#include "qv-whisper/audio-input.h"

#include <algorithm>

namespace qv_whisper {

namespace {

// A power of two, so the product is exact: -32768 becomes -1.0 and 32767 stays just below 1.0.
constexpr float kScale = 1.0f / 32768.0f;

inline int read_sample(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

std::size_t pcm16_sample_count(std::size_t bytes, int channels) {
  if (channels == 1) return bytes / 2;
  if (channels == 2) return bytes / 4;
  return 0;
}

void pcm16_to_samples(const std::uint8_t* bytes, std::size_t count, int channels, std::vector<float>& out) {
  const std::size_t n = pcm16_sample_count(count, channels);
  out.resize(n);
  if (channels == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(read_sample(bytes + 2 * i)) * kScale;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const int mono = (read_sample(bytes + 4 * i) + read_sample(bytes + 4 * i + 2)) / 2;
      out[i] = static_cast<float>(mono) * kScale;
    }
  }
}

bool needs_resampling(std::int32_t sample_rate) { return sample_rate > 0 && sample_rate != kSampleRate; }

std::size_t resampled_count(std::size_t count, std::int32_t sample_rate) {
  double out = static_cast<double>(count);
  if (needs_resampling(sample_rate)) out /= static_cast<double>(sample_rate) / static_cast<double>(kSampleRate);
  // Checked before the cast, because converting a double beyond the range of size_t is undefined.
  if (out > static_cast<double>(kMaxSamples)) return kMaxSamples + 1;
  return static_cast<std::size_t>(out);
}

void resample_to_16k(const std::vector<float>& in, std::int32_t sample_rate, std::vector<float>& out) {
  const double ratio = static_cast<double>(sample_rate) / static_cast<double>(kSampleRate);
  const std::size_t n = in.size();
  const std::size_t count = static_cast<std::size_t>(static_cast<double>(n) / ratio);
  out.resize(count);
  // Also covers empty input, for which n - 1 would wrap around.
  if (count == 0) return;
  const std::size_t last = n - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const std::size_t i0 = static_cast<std::size_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    const float a = in[std::min(i0, last)];
    // At 8000 Hz the ratio is 0.5, so 4 inputs give 8 outputs; the last sits at 3.5 and, with
    // index 4 clamped to 3, repeats the final sample.
    const float b = in[std::min(i0 + 1, last)];
    out[i] = a + (b - a) * f;
  }
}

void pad_to_minimum(std::vector<float>& samples) {
  if (samples.size() < kMinSamples) samples.resize(kMinSamples, 0.0f);
}

}  // namespace qv_whisper
