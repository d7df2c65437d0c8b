// Audio files named by "audioPath": WAV with 8, 16, 24 or 32-bit integer or 32-bit float
// samples (plain or extensible format chunk).
//
// Opening reads the header alone, so a file in another format is refused at once whatever
// its size; the samples are then read in pieces of the caller's size, so memory does not
// grow with the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper-io/audio.h"

namespace qv_speech {

class AudioFile {
 public:
  // Throws HelperError when the file cannot be opened (a path holding a NUL names no
  // file), is not a regular file or is not in a supported format.
  explicit AudioFile(const std::string& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // Interleaved 16-bit integers at the file's rate and channel count.
  const helper_io::AudioFormat& format() const { return format_; }
  // Frames of the file (those of a cut last frame not counted).
  std::uint64_t length() const { return frames_; }
  double sampleRate() const { return format_.sampleRate; }

  // Reads the next frames, as many as `buffer` holds (its format must be format()), as
  // 16-bit samples, and sets the buffer's frame length to their number: 0 after the last
  // frame. Throws HelperError when reading fails.
  std::uint32_t read(helper_io::AudioBuffer& buffer);

 private:
  // Reads `size` bytes at `offset`; fewer only at the end of the file.
  std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
  void walkHeader();

  std::string name_;  // the file as messages name it
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
  helper_io::AudioFormat format_;
  unsigned bits_ = 0;       // bits per stored sample
  bool floating_ = false;   // 32-bit float samples
  std::uint64_t dataOffset_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t next_ = 0;  // the next frame read() gives
  std::vector<std::uint8_t> stored_;  // one piece as the file stores it
};

}  // namespace qv_speech
