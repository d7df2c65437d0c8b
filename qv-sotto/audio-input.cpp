/*
 * Turns the audio named or carried by a transcription request into mono float samples with a rate.
 * read_request_audio picks the source: a file path goes through read_wav_file, which loads the
 * bytes and hands them to decode_wav, while base64 text goes through decode_pcm16_request. Both
 * routes fill the same SampleBuffer, and the emptiness and rate limits are checked after they meet
 * again. The buffer is meaningful only when no error is returned, since some failures leave old or
 * rejected samples in it.
 */
#include "qv-sotto/audio-input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "protocol/base64.h"
#include "protocol/line-protocol.h"
#include "protocol/request-fields.h"
#include "protocol/wav-reader.h"

namespace qv_sotto {

namespace {

using json = nlohmann::json;

RequestError unreadable(const std::string& detail) { return {"audio-unreadable", detail}; }
RequestError bad_request(const std::string& detail) { return {"bad-request", detail}; }

// Averages interleaved 32-bit float channels into one. A trailing piece shorter than a frame is
// dropped: 20 bytes of stereo hold 20 / 8 = 2 frames, and the last 4 bytes are ignored.
void float_frames_to_mono(const std::uint8_t* bytes, std::size_t count, int channels,
                          std::vector<float>& out) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = count / (4 * ch);
  out.assign(frames, 0.0f);
  const float divisor = static_cast<float>(channels);
  const std::uint8_t* p = bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c, p += 4) {
      const float v = protocol::wav_f32(p);
      if (std::isfinite(v)) sum += v;  // NaN and infinities must not reach the models
    }
    // The divisor stays the channel count even when a sample was skipped, so a stereo frame of 0.5
    // and NaN gives 0.25. Finite samples can still overflow when added, as 3e38 + 3e38 does in a
    // float, hence the second check.
    const float mono = sum / divisor;
    out[f] = std::isfinite(mono) ? mono : 0.0f;
  }
}

// "sampleRate" / "channels": an integer as it is, a floating-point number truncated
// toward zero, a boolean as 1 or 0; values outside the 32-bit range saturate.
bool read_int32(const json& value, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    // Tested before is_number_integer, which is also true for unsigned values: read as int64_t, a
    // number above that range would turn negative and saturate at the wrong end.
    const auto v = value.get<std::uint64_t>();
    out = v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    out = v > kMax ? kMax : v < kMin ? kMin : static_cast<std::int32_t>(v);
  } else if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // NaN fails both range comparisons and would reach the cast, which is undefined for it, so it
    // is handled first.
    if (std::isnan(v))
      out = 0;
    else
      out = v > kMax ? kMax : v < kMin ? kMin : static_cast<std::int32_t>(v);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<RequestError> decode_wav(const std::uint8_t* bytes, std::size_t size, SampleBuffer& out) {
  out.samples.clear();
  out.sample_rate = 0;
  const protocol::WavLayout wav = protocol::walk_wav(bytes, size);
  if (wav.status == protocol::WavStatus::kNotWav) return unreadable("not a wav file");
  if (wav.status == protocol::WavStatus::kNoData) return unreadable("wav has no data chunk");
  const auto sample_rate = static_cast<std::int32_t>(wav.sample_rate);
  if (!wav.has_format || (wav.channels != 1 && wav.channels != 2) || sample_rate <= 0) {
    return unreadable("wav has no usable fmt chunk before its data");
  }
  const std::uint8_t* data = bytes + wav.data_offset;
  const auto count = static_cast<std::size_t>(wav.data_size);
  // The tag and the bit width must match as a pair, so 24-bit PCM or 64-bit float is refused.
  if (wav.format_tag == protocol::kWavPcm && wav.bits == 16) {
    protocol::pcm16_to_mono(data, count, wav.channels, out.samples);
  } else if (wav.format_tag == protocol::kWavFloat && wav.bits == 32) {
    float_frames_to_mono(data, count, wav.channels, out.samples);
  } else {
    return unreadable("wav must be 16 bit PCM or 32 bit float");
  }
  out.sample_rate = sample_rate;
  return std::nullopt;
}

std::optional<RequestError> read_wav_file(const std::string& path, SampleBuffer& out) {
  const RequestError cannot_open = unreadable("cannot open " + path);
  // A path holding a NUL byte names no file: the system would read only the part before it.
  if (path.find('\0') != std::string::npos) return cannot_open;
  // Only regular files: a FIFO or a device could block or never end, a folder has no bytes.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return cannot_open;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot_open;
  // Checked again on the open descriptor, because the path may have come to name something else
  // since stat; O_NONBLOCK keeps the open itself from waiting if that is now a FIFO.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return cannot_open;
  }

  // One byte more than the file's size, so the end of the file is seen without growing
  // (and so copying) the buffer; it grows only when the file grew since fstat.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before reading, because a read of zero bytes returns 0 and would
    // pass for the end of the file.
    if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return cannot_open;
    }
  }
  ::close(fd);
  bytes.resize(got);
  return decode_wav(bytes.data(), bytes.size(), out);
}

std::optional<RequestError> decode_pcm16_request(const json& request, const std::string& pcm16,
                                                 SampleBuffer& out) {
  out.samples.clear();
  out.sample_rate = 0;
  std::vector<std::uint8_t> bytes;
  if (!protocol::base64_decode(pcm16, bytes)) return bad_request("pcm16 is not base64");

  // These defaults hold only when a field is absent; a null or a text is refused by read_int32.
  std::int32_t sample_rate = SAMPLE_RATE;
  std::int32_t channels = 1;
  if (request.is_object()) {
    const auto rate = request.find("sampleRate");
    if (rate != request.end() && !read_int32(*rate, sample_rate)) {
      return bad_request("sampleRate must be a number");
    }
    const auto ch = request.find("channels");
    if (ch != request.end() && !read_int32(*ch, channels)) {
      return bad_request("channels must be a number");
    }
  }
  if (channels != 1 && channels != 2) return bad_request("channels must be 1 or 2");

  protocol::pcm16_to_mono(bytes.data(), bytes.size(), channels, out.samples);
  out.sample_rate = sample_rate;
  return std::nullopt;
}

std::optional<RequestError> read_request_audio(const json& request, SampleBuffer& out) {
  std::optional<RequestError> error;
  bool from_file = false;
  const std::string* path = protocol::string_field(request, "audioPath");
  const std::string* pcm16 = protocol::string_field(request, "pcm16");
  if (path != nullptr) {
    from_file = true;
    error = read_wav_file(*path, out);
  } else if (pcm16 != nullptr) {
    error = decode_pcm16_request(request, *pcm16, out);
  } else {
    return bad_request("request needs audioPath or pcm16");
  }
  if (error) return error;

  // A rate of 0 or below, which a pcm16 request can give, is reported as empty audio; a rate of
  // 500 passes here and gets the range message instead.
  if (out.samples.empty() || out.sample_rate < 1) return bad_request("empty audio");
  if (out.sample_rate < kMinSampleRate || out.sample_rate > kMaxSampleRate) {
    return bad_request(std::string(from_file ? "wav sample rate" : "sampleRate") +
                       " must be between 1000 and 384000");
  }
  return std::nullopt;
}

}  // namespace qv_sotto
