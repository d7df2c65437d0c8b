// Audio formats and PCM buffers the capture and speech helpers use (the converter
// between formats is in audio-converter.h).
//
// A PCM buffer holds frames of one format: either one interleaved area (all channels of
// a frame side by side) or, for a non-interleaved format, one area per channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper_io {

enum class SampleType { kInt16, kFloat32 };

struct AudioFormat {
  SampleType type = SampleType::kFloat32;
  double sampleRate = 0.0;
  std::uint32_t channels = 0;
  bool interleaved = true;

  static AudioFormat int16(double rate, std::uint32_t channels, bool interleaved = true) {
    return {SampleType::kInt16, rate, channels, interleaved};
  }
  static AudioFormat float32(double rate, std::uint32_t channels, bool interleaved = false) {
    return {SampleType::kFloat32, rate, channels, interleaved};
  }

  // A finite rate above 0 and at least one channel.
  bool valid() const;
  std::uint32_t bytesPerSample() const { return type == SampleType::kInt16 ? 2 : 4; }
  // Number of separate areas a buffer of this format has: 1 when interleaved.
  std::uint32_t bufferCount() const { return interleaved ? 1 : channels; }
  // Bytes one frame takes in each area.
  std::uint32_t bytesPerFrame() const { return bytesPerSample() * (interleaved ? channels : 1); }
  // E.g. "2 ch, 48000 Hz, Float32, deinterleaved".
  std::string description() const;

  bool operator==(const AudioFormat& other) const;
  bool operator!=(const AudioFormat& other) const { return !(*this == other); }
};

class AudioBuffer {
 public:
  // A zeroed buffer of `frameCapacity` frames with frame length 0; nullopt when the
  // format is not valid, the capacity is 0 or the memory cannot be had.
  static std::optional<AudioBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

  std::uint32_t bufferCount() const { return format_.bufferCount(); }
  // Bytes of the frames in each area (frame length times bytes per frame).
  std::size_t byteSize() const { return std::size_t{length_} * format_.bytesPerFrame(); }
  // Bytes each area can hold.
  std::size_t byteCapacity() const { return std::size_t{capacity_} * format_.bytesPerFrame(); }

  // Start of area `index` (below bufferCount()).
  std::uint8_t* data(std::uint32_t index) { return storage_.data() + index * byteCapacity(); }
  const std::uint8_t* data(std::uint32_t index) const { return storage_.data() + index * byteCapacity(); }
  // The same area typed; nullptr when the sample type differs.
  std::int16_t* int16Data(std::uint32_t index);
  const std::int16_t* int16Data(std::uint32_t index) const;
  float* floatData(std::uint32_t index);
  const float* floatData(std::uint32_t index) const;

 private:
  AudioBuffer(const AudioFormat& format, std::uint32_t capacity);

  AudioFormat format_;
  std::uint32_t capacity_ = 0;
  std::uint32_t length_ = 0;
  std::vector<std::uint8_t> storage_;
};

// Expected output capacity for `frames` input frames converted between the two rates:
// frames * to / from truncated toward zero, plus `headroom`; nullopt when that is not a
// finite number that fits in 32 bits.
std::optional<std::uint32_t> convertedCapacity(std::uint64_t frames, double fromRate, double toRate,
                                               std::uint32_t headroom = 64);

}  // namespace helper_io
