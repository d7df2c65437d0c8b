/*
 * Makes a synthetic test signal and loads WAV files for comparison, leaving the parsing of the
 * header and the sample conversion to the protocol library.
 */
#include "tests/support/audio.h"

#include <stdexcept>

#include "protocol/line-protocol.h"
#include "protocol/wav-reader.h"
#include "tests/support/temp-dir.h"

namespace qvtest {

std::vector<float> tone(double seconds, float level) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000.0));
  // The sign flips with every sample, so the mean is near zero while the mean absolute value stays
  // at level.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

std::vector<float> read_wav_mono16(const std::string& path, int32_t* sample_rate) {
  const std::string bytes = read_file(path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const protocol::WavLayout wav = protocol::walk_wav(data, bytes.size());
  if (wav.status == protocol::WavStatus::kNotWav) throw std::runtime_error("not a WAV file: " + path);
  // Stored before the format check, so a caller may have the rate even when the next line throws.
  if (sample_rate != nullptr && wav.has_format) *sample_rate = static_cast<int32_t>(wav.sample_rate);
  if (wav.channels != 1 || wav.bits != 16) throw std::runtime_error("expected 16-bit mono: " + path);
  std::vector<float> samples;
  // With any other status the result is an empty vector, not an exception.
  if (wav.status == protocol::WavStatus::kOk) {
    protocol::pcm16_to_mono(data + wav.data_offset, static_cast<size_t>(wav.data_size), 1, samples);
  }
  return samples;
}

}  // namespace qvtest
