/*
 * Decodes a request's base64 audio into one 16-bit buffer and converts it to the format a
 * transcriber takes. The channel count read from the request goes into the decoding, where an
 * unusable count is refused. Each step either returns a complete buffer or throws a HelperError,
 * and none keeps state between calls.
 */
#include "qv-speech/pcm-audio.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/base64.h"
#include "protocol/request-fields.h"
#include "helper-io/audio-converter.h"
#include "helper-io/lines.h"

namespace qv_speech {

std::int64_t channelCount(const json& request) {
  std::int64_t channels = 1;
  if (protocol::integer_field(request, "channels", channels)) return channels;
  double fractional = 0.0;
  // A number that is not a usable integer, such as 1.5, becomes 0 so that pcm16Buffer refuses it;
  // defaulting to 1 would misread the samples as mono.
  return protocol::number_field(request, "channels", fractional) ? 0 : 1;
}

AudioBuffer pcm16Buffer(const std::string& base64, double sampleRate, std::int64_t channels) {
  std::vector<std::uint8_t> bytes;
  if (!protocol::base64_decode_strict(base64, bytes)) throw HelperError("pcm16 is not base64");
  // The upper bound protects the cast to 32 bits, where 4294967297 would become 1.
  if (channels <= 0 || channels > std::numeric_limits<std::uint32_t>::max()) throw HelperError("bad pcm format");
  const AudioFormat format = AudioFormat::int16(sampleRate, static_cast<std::uint32_t>(channels));
  if (!format.valid()) throw HelperError("bad pcm format");
  const std::uint64_t frameBytes = 2 * static_cast<std::uint64_t>(channels);
  // Bytes after the last whole frame are ignored; a payload shorter than one frame counts as
  // empty.
  const std::uint64_t frames = bytes.size() / frameBytes;
  if (frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()) throw HelperError("pcm16 is empty");
  std::optional<AudioBuffer> buffer = AudioBuffer::make(format, static_cast<std::uint32_t>(frames));
  if (!buffer) throw HelperError("pcm16 is empty");
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  std::memcpy(buffer->data(0), bytes.data(), frames * frameBytes);
  return std::move(*buffer);
}

AudioBuffer convertBuffer(AudioBuffer buffer, const AudioFormat& target) {
  // A reference into the buffer, which must therefore stay in place until the conversion is done.
  const AudioFormat& source = buffer.format();
  if (source == target) return buffer;
  std::unique_ptr<helper_io::AudioConverter> converter = helper_io::AudioConverter::make(source, target);
  if (!converter) throw HelperError("no converter " + source.description() + " -> " + target.description());
  const std::optional<std::uint32_t> capacity =
      helper_io::convertedCapacity(buffer.frameLength(), source.sampleRate, target.sampleRate);
  // A payload whose rate is far below the target's would ask for an enormous buffer:
  // more than four hours of output is refused like a buffer that cannot be made.
  if (!capacity || static_cast<double>(*capacity) > target.sampleRate * kMaxConvertedSeconds) {
    throw HelperError("no output buffer");
  }
  std::optional<AudioBuffer> out = AudioBuffer::make(target, *capacity);
  if (!out) throw HelperError("no output buffer");
  std::string error;
  if (!converter->convert(buffer, *out, helper_io::AudioConverter::InputEnd::kEndOfStream, error)) {
    throw HelperError(error.empty() ? "audio conversion failed" : error);
  }
  return std::move(*out);
}

}  // namespace qv_speech
