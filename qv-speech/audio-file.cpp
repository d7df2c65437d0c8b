// WAV reading for AudioFile.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "qv-speech/speech-services.h"

namespace qv_speech {

namespace {

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::int16_t clampSample(double value) {
  const double scaled = std::round(value * 32768.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

AudioFile::AudioFile(const std::string& path) {
  const std::string name = "The file \"" + path + "\"";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw HelperError(name + " couldn't be opened: " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw HelperError(name + " couldn't be opened: it is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HelperError(name + " couldn't be opened: " + std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const std::string notAudio = name + " couldn't be opened because it isn't in a supported audio format (WAV).";
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    throw HelperError(notAudio);
  }
  std::uint16_t formatTag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* samples = nullptr;
  std::size_t sampleBytes = 0;
  std::size_t pos = 12;
  while (pos + 8 <= size) {
    const std::uint32_t chunkSize = le32(data + pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = size - body;
    if (std::memcmp(data + pos, "fmt ", 4) == 0 && chunkSize >= 16 && available >= 16) {
      formatTag = le16(data + body);
      channels = le16(data + body + 2);
      rate = le32(data + body + 4);
      bits = le16(data + body + 14);
      if (formatTag == 0xFFFE && chunkSize >= 26 && available >= 26) formatTag = le16(data + body + 24);
    } else if (std::memcmp(data + pos, "data", 4) == 0) {
      samples = data + body;
      sampleBytes = chunkSize < available ? chunkSize : available;
      break;
    }
    pos = body + chunkSize + (chunkSize & 1);
  }
  const bool integer = formatTag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = formatTag == 3 && bits == 32;
  if (!samples || channels == 0 || rate == 0 || !(integer || floating)) throw HelperError(notAudio);
  const std::size_t bytesPerSample = bits / 8;
  const std::size_t frames = sampleBytes / (bytesPerSample * channels);
  if (frames > 0xFFFFFFFFu) throw HelperError(name + " is too long.");
  const AudioFormat format = AudioFormat::int16(rate, channels);
  // A file without frames still opens: a buffer of one frame with length 0.
  buffer_ = AudioBuffer::make(format, frames > 0 ? static_cast<std::uint32_t>(frames) : 1u);
  if (!buffer_) throw HelperError(name + " couldn't be read: out of memory.");
  std::int16_t* out = buffer_->int16Data(0);
  const std::size_t count = frames * channels;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = samples + i * bytesPerSample;
    if (floating) {
      float value;
      std::memcpy(&value, p, 4);
      out[i] = clampSample(std::isfinite(value) ? value : 0.0f);
    } else if (bits == 8) {
      out[i] = static_cast<std::int16_t>((p[0] - 128) * 256);
    } else if (bits == 16) {
      out[i] = static_cast<std::int16_t>(le16(p));
    } else {
      // The two most significant bytes of a 24 or 32-bit sample.
      out[i] = static_cast<std::int16_t>(p[bytesPerSample - 2] | p[bytesPerSample - 1] << 8);
    }
  }
  buffer_->setFrameLength(static_cast<std::uint32_t>(frames));
}

}  // namespace qv_speech
