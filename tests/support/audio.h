// Audio for tests: synthetic signals and 16-bit mono WAV files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A square wave at 16 kHz whose mean absolute level is `level`.
std::vector<float> tone(double seconds, float level);

// Reads a 16-bit PCM mono WAV file as float samples in [-1, 1); stores its
// sample rate in `sample_rate` when that is not null. Throws on other files.
std::vector<float> read_wav_mono16(const std::string& path, int32_t* sample_rate = nullptr);

}  // namespace qvtest
