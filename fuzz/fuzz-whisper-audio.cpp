// Audio files as qv-whisper reads them from "audioPath": WAV, FLAC, MP3 and Ogg Vorbis
// through miniaudio, mixed to mono and converted to 16 kHz.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-whisper/audio-file.h"

namespace {

// The decoder reads a path: each input is written to one file in memory-backed storage.
const std::string& input_path() {
  static const std::string path = [] {
    std::string p = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/qv-fuzz-audio-") +
                    std::to_string(::getpid());
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = input_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool whole = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!whole) return 0;
  std::vector<float> samples;
  // Two minutes at most, as a bound on the memory of one input.
  if (qv_whisper::read_audio_file(path, 16000 * 120, samples)) {
    for (const float s : samples) {
      if (!std::isfinite(s)) __builtin_trap();
    }
  }
  ::unlink(path.c_str());
  return 0;
}
