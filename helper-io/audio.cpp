/*
 * Checks and describes PCM formats, allocates buffers for them and sizes the output of a rate
 * conversion. Buffers are created through make(), which turns a bad format or a failed allocation
 * into nullopt. The areas of a buffer share one byte vector, and the typed accessors reinterpret
 * an area only when the sample type matches.
 */
#include "helper-io/audio.h"

#include <cmath>
#include <limits>
#include <new>
#include <sstream>

namespace helper_io {

bool AudioFormat::valid() const { return std::isfinite(sampleRate) && sampleRate > 0.0 && channels >= 1; }

std::string AudioFormat::description() const {
  std::ostringstream text;
  text << channels << " ch, " << sampleRate << " Hz, " << (type == SampleType::kInt16 ? "Int16" : "Float32") << ", "
       << (interleaved ? "interleaved" : "deinterleaved");
  return text.str();
}

bool AudioFormat::operator==(const AudioFormat& other) const {
  // One channel is laid out the same way either way.
  return type == other.type && sampleRate == other.sampleRate && channels == other.channels &&
         (interleaved == other.interleaved || channels == 1);
}

// Both layouts need the same total: 480 stereo float frames take two areas of 1920 bytes or one of
// 3840.
AudioBuffer::AudioBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity), storage_(std::size_t{format.bufferCount()} * capacity * format.bytesPerFrame()) {}

std::optional<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.valid() || frameCapacity == 0) return std::nullopt;
  try {
    return AudioBuffer(format, frameCapacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    // The vector throws this instead of bad_alloc when the byte count exceeds its max_size().
    return std::nullopt;
  }
}

std::int16_t* AudioBuffer::int16Data(std::uint32_t index) {
  return format_.type == SampleType::kInt16 ? reinterpret_cast<std::int16_t*>(data(index)) : nullptr;
}
const std::int16_t* AudioBuffer::int16Data(std::uint32_t index) const {
  return format_.type == SampleType::kInt16 ? reinterpret_cast<const std::int16_t*>(data(index)) : nullptr;
}
float* AudioBuffer::floatData(std::uint32_t index) {
  return format_.type == SampleType::kFloat32 ? reinterpret_cast<float*>(data(index)) : nullptr;
}
const float* AudioBuffer::floatData(std::uint32_t index) const {
  return format_.type == SampleType::kFloat32 ? reinterpret_cast<const float*>(data(index)) : nullptr;
}

std::optional<std::uint32_t> convertedCapacity(std::uint64_t frames, double fromRate, double toRate,
                                               std::uint32_t headroom) {
  const double exact = static_cast<double>(frames) * (toRate / fromRate);
  // A source rate of zero ends here, as the result is then infinity or NaN.
  if (!std::isfinite(exact) || exact < 0.0) return std::nullopt;
  const double whole = std::trunc(exact);
  // Taking the headroom off the limit first keeps the sum below from wrapping. With a headroom of
  // 64, 100 frames from 48000 to 16000 Hz give 33 + 64 = 97.
  if (whole > static_cast<double>(std::numeric_limits<std::uint32_t>::max() - headroom)) return std::nullopt;
  return static_cast<std::uint32_t>(whole) + headroom;
}

}  // namespace helper_io
