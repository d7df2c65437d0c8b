// Audio formats, PCM buffers and the format converter the capture and speech helpers use.
//
// A PCM buffer holds frames of one format: either one interleaved area (all channels of
// a frame side by side) or, for a non-interleaved format, one area per channel. The
// converter changes sample type, channel count and rate in one step. Downsampling by a
// whole factor to one channel (48 kHz stereo to 16 kHz mono, what the capture helpers
// do all the time) goes through a windowed-sinc decimator (decimator.h); everything else
// through the data converter of the miniaudio library (linear resampler with an
// 8th-order low-pass filter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

class AudioConverter {
 public:
  // How the input of one convert() call ends.
  enum class InputEnd {
    kNoDataNow,    // more input follows in later calls: filter state is kept
    kEndOfStream,  // the input ends here: the tail is drained and the converter starts afresh
  };

  // A converter between the two formats, or nullptr when there is none: a format that is
  // not valid, or a sample rate that is not a whole number of Hz.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Converts the frames of `input` into `output`, whose frame length is set to the frames
  // written (at most its capacity). Input frames that do not fit are kept and converted
  // first by the next call; with kEndOfStream they are dropped after the output is full.
  // False, with `error` set and `output` untouched, when a buffer's format is not the
  // converter's or the conversion fails.
  bool convert(const AudioBuffer& input, AudioBuffer& output, InputEnd end, std::string& error);

  // Forgets filter state and kept input.
  void reset();

 private:
  struct Impl;
  AudioConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Impl> impl);

  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Impl> impl_;
};

// Expected output capacity for `frames` input frames converted between the two rates:
// frames * to / from truncated toward zero, plus `headroom`; nullopt when that is not a
// finite number that fits in 32 bits.
std::optional<std::uint32_t> convertedCapacity(std::uint64_t frames, double fromRate, double toRate,
                                               std::uint32_t headroom = 64);

}  // namespace helper_io
