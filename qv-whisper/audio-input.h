// pcm16 payloads to the 16 kHz mono float samples whisper.cpp takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv_whisper {

constexpr std::int32_t kSampleRate = 16000;
// Audio shorter than 1.1 s is padded with zeros up to this many samples.
constexpr std::size_t kMinSamples = 17600;
// The most samples one request may hand to whisper.cpp: four hours at 16 kHz. It stays
// well inside whisper.cpp's signed 32-bit sample count and keeps the memory of one
// request (the samples, whisper.cpp's own padded copy and its spectrogram) to a few
// gigabytes.
constexpr std::size_t kMaxSamples = std::size_t{4} * 3600 * kSampleRate;

// Mono samples in a payload of `bytes` bytes: two bytes a sample with one channel (a
// last odd byte dropped), four bytes a frame with two (a partial frame dropped).
std::size_t pcm16_sample_count(std::size_t bytes, int channels);

// Signed 16-bit little-endian samples to floats v / 32768. With two channels each frame
// becomes (left + right) / 2 in integer arithmetic, truncated toward zero. `out` is
// replaced; channels must be 1 or 2.
void pcm16_to_samples(const std::uint8_t* bytes, std::size_t count, int channels, std::vector<float>& out);

// Whether `sample_rate` asks for resampling: positive and not 16000.
bool needs_resampling(std::int32_t sample_rate);

// The number of samples that resampling `count` samples at `sample_rate` gives (count
// itself when no resampling is needed). Values past kMaxSamples come back as
// kMaxSamples + 1, so the caller can refuse them before allocating anything.
std::size_t resampled_count(std::size_t count, std::int32_t sample_rate);

// Linear resampling to 16 kHz: output i takes the input at position i * ratio (ratio =
// sample_rate / 16000), interpolating between its two neighbours, both clamped to the
// last input sample. `out` is replaced. For rates where needs_resampling is true.
void resample_to_16k(const std::vector<float>& in, std::int32_t sample_rate, std::vector<float>& out);

// Appends zeros up to kMinSamples.
void pad_to_minimum(std::vector<float>& samples);

}  // namespace qv_whisper
