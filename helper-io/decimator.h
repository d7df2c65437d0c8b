// Downsampling by a whole factor to one channel, the converter's path for the common
// capture case (48 kHz to 16 kHz): the channels' average goes through a linear-phase
// low-pass filter (a Kaiser-windowed sinc) that is evaluated only where an output sample
// falls, so a 20 ms buffer costs a few thousand multiply-adds.
//
// Output sample k is the filtered input at input frame k * factor (frames 0, factor,
// 2 * factor, ... since the last reset), so n input frames give ceil(n / factor) output
// frames in all, however they are split into calls. The filter is causal: the output
// lags the input by half its length (32 input frames at factor 3, 0.66 ms at 48 kHz).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "helper-io/audio.h"

namespace helper_io {

class Decimator {
 public:
  // Whether converting `from` to `to` is this path's: one output channel, a whole input
  // rate that is 2 to 16 times the output rate.
  static bool handles(const AudioFormat& from, const AudioFormat& to);

  Decimator(const AudioFormat& from, const AudioFormat& to);

  // Mixes and filters the frames of `input` (of the `from` format) and writes up to
  // `room` output frames at `out` (of the `to` format). Returns the frames written;
  // input frames that would give output beyond `room` are kept for the next call.
  std::uint32_t process(const AudioBuffer& input, std::uint8_t* out, std::uint32_t room);

  // Forgets the filter's history and the kept input.
  void reset();

 private:
  // Appends the input, mixed to one channel, to mono_ (which grows as needed).
  void appendMono(const AudioBuffer& input);

  AudioFormat from_;
  AudioFormat to_;
  std::uint32_t factor_ = 0;
  std::vector<float> taps_;  // in reverse order: taps_[0] weighs the oldest frame
  // Mono input: taps_.size() - 1 frames of history, then the frames not yet used up.
  // Kept without std::vector, whose growth would zero what is overwritten at once.
  std::unique_ptr<float[]> mono_;
  std::size_t monoSize_ = 0;
  std::size_t monoCapacity_ = 0;
  std::size_t next_ = 0;  // index in mono_ of the frame where the next output falls
};

}  // namespace helper_io
