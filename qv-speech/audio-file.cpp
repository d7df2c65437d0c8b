#include "qv-speech/audio-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "qv-speech/speech-services.h"

namespace qv_speech {

namespace {

// The header walk reads the file through a window of this size, so that many small chunks
// before the samples do not take one read each.
constexpr std::size_t kHeaderWindow = 1 << 16;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::int16_t clampSample(double value) {
  const double scaled = std::round(value * 32768.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

// One sample of `bytes` bytes as a 16-bit sample.
std::int16_t sampleAt(const std::uint8_t* p, unsigned bytes, bool floating) {
  if (floating) {
    float value;
    std::memcpy(&value, p, 4);
    return clampSample(std::isfinite(value) ? value : 0.0f);
  }
  if (bytes == 1) return static_cast<std::int16_t>((p[0] - 128) * 256);
  // The two most significant bytes of a 16, 24 or 32-bit sample.
  return static_cast<std::int16_t>(le16(p + bytes - 2));
}

constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

AudioFile::AudioFile(const std::string& path) : name_("The file \"" + path + "\"") {
  const auto cannotOpen = [&](const std::string& why) { return HelperError(name_ + " couldn't be opened: " + why); };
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

  const std::uint8_t* riff = bytesAt(0, 12);
  if (!riff || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) throw notAudio;
  std::uint16_t formatTag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool haveData = false;
  std::uint64_t dataBytes = 0;
  for (std::uint64_t pos = 12; pos + 8 <= fileSize_;) {
    const std::uint8_t* chunk = bytesAt(pos, 8);
    if (!chunk) break;
    const std::uint32_t chunkSize = le32(chunk + 4);
    const std::uint64_t body = pos + 8;
    const std::uint64_t available = fileSize_ - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && chunkSize >= 16 && available >= 16) {
      const bool extensible = chunkSize >= 26 && available >= 26;
      const std::uint8_t* fmt = bytesAt(body, extensible ? 26 : 16);
      if (!fmt) break;
      formatTag = le16(fmt);
      channels = le16(fmt + 2);
      rate = le32(fmt + 4);
      bits = le16(fmt + 14);
      if (formatTag == 0xFFFE && extensible) formatTag = le16(fmt + 24);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      haveData = true;
      dataOffset_ = body;
      dataBytes = std::min<std::uint64_t>(chunkSize, available);
      break;
    }
    pos = body + chunkSize + (chunkSize & 1);
  }
  const bool integer = formatTag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  floating_ = formatTag == 3 && bits == 32;
  if (!haveData || channels == 0 || rate == 0 || !(integer || floating_)) throw notAudio;
  bits_ = bits;
  format_ = helper_io::AudioFormat::int16(rate, channels);
  frames_ = dataBytes / (std::uint64_t{bits_ / 8} * channels);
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
