// The format converter the capture and speech helpers use: it changes sample type,
// channel count and rate in one step. Downsampling by a whole factor to one channel
// (48 kHz stereo to 16 kHz mono, what the capture helpers do all the time) goes through
// a windowed-sinc decimator (decimator.h); everything else through the data converter of
// the miniaudio library (linear resampler with an 8th-order low-pass filter).
#pragma once

#include <memory>
#include <string>

#include "helper-io/audio.h"

namespace helper_io {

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

}  // namespace helper_io
