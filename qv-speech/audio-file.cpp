#include "qv-speech/audio-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "protocol/wav-reader.h"
#include "qv-speech/helper-error.h"

namespace qv_speech {

namespace {

// The header walk reads the file through a window of this size, so that many small chunks
// before the samples do not take one read each.
constexpr std::size_t kHeaderWindow = 1 << 16;

std::int16_t clampSample(double value) {
  const double scaled = std::round(value * 32768.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

// One sample of `bytes` bytes as a 16-bit sample.
std::int16_t sampleAt(const std::uint8_t* p, unsigned bytes, bool floating) {
  if (floating) {
    const float value = protocol::wav_f32(p);
    return clampSample(std::isfinite(value) ? value : 0.0f);
  }
  if (bytes == 1) return static_cast<std::int16_t>((p[0] - 128) * 256);
  // The two most significant bytes of a 16, 24 or 32-bit sample.
  return protocol::wav_i16(p + bytes - 2);
}

constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

AudioFile::AudioFile(const std::string& path) : name_("The file \"" + path + "\"") {
  const auto cannotOpen = [&](const std::string& why) { return HelperError(name_ + " couldn't be opened: " + why); };
  // A path holding a NUL names no file (the system would read it only up to the NUL).
  if (path.find('\0') != std::string::npos) throw cannotOpen(std::strerror(ENOENT));
  struct stat info {};
  // Checked before opening: opening a pipe or a device could wait or have effects.
  if (::stat(path.c_str(), &info) != 0) throw cannotOpen(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw cannotOpen("it is not a regular file");
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw cannotOpen(std::strerror(errno));
  try {
    if (::fstat(fd_, &info) != 0) throw cannotOpen(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw cannotOpen("it is not a regular file");
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
    walkHeader();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

AudioFile::~AudioFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t AudioFile::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperError(name_ + " couldn't be read: " + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void AudioFile::walkHeader() {
  const HelperError notAudio(name_ + " couldn't be opened because it isn't in a supported audio format (WAV).");
  std::vector<std::uint8_t> window(kHeaderWindow);
  std::uint64_t windowStart = 0;
  std::size_t windowSize = 0;
  // The `size` bytes at `offset` (at most a window), or nullptr past the end of the file.
  const auto bytesAt = [&](std::uint64_t offset, std::size_t size) -> const std::uint8_t* {
    if (offset < windowStart || offset + size > windowStart + windowSize) {
      windowStart = offset;
      windowSize = readAt(offset, window.data(), window.size());
    }
    return offset + size <= windowStart + windowSize ? window.data() + (offset - windowStart) : nullptr;
  };

  const protocol::WavLayout wav = protocol::walk_wav(fileSize_, bytesAt);
  const std::uint16_t bits = wav.bits;
  const bool integer =
      wav.format_tag == protocol::kWavPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  floating_ = wav.format_tag == protocol::kWavFloat && bits == 32;
  const bool usable = wav.channels != 0 && wav.sample_rate != 0 && (integer || floating_);
  if (wav.status != protocol::WavStatus::kOk || !usable) throw notAudio;
  bits_ = bits;
  dataOffset_ = wav.data_offset;
  format_ = helper_io::AudioFormat::int16(wav.sample_rate, wav.channels);
  frames_ = wav.data_size / (std::uint64_t{bits_ / 8} * wav.channels);
}

std::uint32_t AudioFile::read(helper_io::AudioBuffer& buffer) {
  if (buffer.format() != format_) throw HelperError(name_ + " couldn't be read into a buffer of another format.");
  const unsigned bytes = bits_ / 8;
  const std::size_t storedFrame = std::size_t{bytes} * format_.channels;
  std::uint64_t frames = std::min<std::uint64_t>(buffer.frameCapacity(), frames_ - next_);
  const std::uint64_t offset = dataOffset_ + next_ * storedFrame;
  const std::size_t size = static_cast<std::size_t>(frames) * storedFrame;
  std::int16_t* out = buffer.int16Data(0);
  if (bytes == 2 && kLittleEndianHost) {
    // Stored as the buffer holds them: read in place.
    frames = readAt(offset, reinterpret_cast<std::uint8_t*>(out), size) / storedFrame;
  } else {
    stored_.resize(size);
    frames = readAt(offset, stored_.data(), size) / storedFrame;
    const std::size_t count = static_cast<std::size_t>(frames) * format_.channels;
    for (std::size_t i = 0; i < count; ++i) out[i] = sampleAt(stored_.data() + i * bytes, bytes, floating_);
  }
  // A file cut while it is read ends where its bytes end.
  if (frames * storedFrame < size) frames_ = next_ + frames;
  next_ += frames;
  buffer.setFrameLength(static_cast<std::uint32_t>(frames));
  return static_cast<std::uint32_t>(frames);
}

}  // namespace qv_speech
