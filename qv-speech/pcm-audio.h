// The audio of a request: pcm16 payloads as buffers, and buffers in the format a
// transcriber takes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "qv-speech/speech-services.h"

namespace qv_speech {

using json = nlohmann::json;

// The channel count of a request's pcm16 audio ("channels"): 1 when the key is absent or
// holds no number, a whole number as it is (2.0 is 2), and 0, which every format refuses
// ("bad pcm format"), for a number with a fraction or one that no 64-bit integer holds.
std::int64_t channelCount(const json& request);

// A pcm16 payload (strict base64 of 16-bit little-endian samples, channels interleaved)
// as one buffer. Throws HelperError: "pcm16 is not base64", "bad pcm format",
// "pcm16 is empty".
AudioBuffer pcm16Buffer(const std::string& base64, double sampleRate, std::int64_t channels);

// `buffer` in `target`'s format, converted in one call (the same buffer when the formats
// are equal). Throws HelperError.
AudioBuffer convertBuffer(AudioBuffer buffer, const AudioFormat& target);

}  // namespace qv_speech
