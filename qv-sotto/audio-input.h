// Audio of a transcription request: WAV files and pcm16 payloads to mono samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv_sotto {

// Mono 32-bit float samples at an integer rate.
struct SampleBuffer {
  std::vector<float> samples;
  std::int32_t sample_rate = 0;
};

// An error reply's code and detail.
struct RequestError {
  std::string code;
  std::string detail;
  bool operator==(const RequestError& o) const { return code == o.code && detail == o.detail; }
};

// Sample rates accepted for transcription (a rate outside makes the library's resampler
// allocate without bound).
constexpr std::int32_t kMinSampleRate = 1000;
constexpr std::int32_t kMaxSampleRate = 384000;
// Sample rate of a pcm16 payload whose request does not give "sampleRate".
constexpr std::int32_t SAMPLE_RATE = 16000;

// Decodes a WAV image (16-bit PCM or 32-bit float, 1 or 2 channels, plain or extensible
// format). Errors have code "audio-unreadable". Non-finite float samples become 0.
std::optional<RequestError> decode_wav(const std::uint8_t* bytes, std::size_t size, SampleBuffer& out);

// Reads and decodes a WAV file. Only regular files are opened; anything else (a
// folder, a FIFO, a device) is "cannot open <path>".
std::optional<RequestError> read_wav_file(const std::string& path, SampleBuffer& out);

// Decodes the "pcm16" text of `request` with its "sampleRate" and "channels".
std::optional<RequestError> decode_pcm16_request(const nlohmann::json& request, const std::string& pcm16,
                                                 SampleBuffer& out);

// Reads the audio of a request: "audioPath" when it is a text, else "pcm16" when it is a
// text, else "request needs audioPath or pcm16". Also rejects empty audio and sample
// rates outside [kMinSampleRate, kMaxSampleRate].
std::optional<RequestError> read_request_audio(const nlohmann::json& request, SampleBuffer& out);

}  // namespace qv_sotto
