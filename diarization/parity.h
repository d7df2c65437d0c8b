// Opt-in diagnostic lines for comparing clustering runs as text. The
// environment variable DIARIZATION_PARITY switches them on: its first
// character "1" or "2" gives that level, anything else (or unset) gives 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace diarization {
namespace parity {

// 0, 1 or 2, read from the environment on every call.
int32_t env_parity_level();

// Writes "[DIARIZATION_PARITY] " + message + "\n" to standard error as one
// write when the level is 1 or 2; nothing otherwise.
void log_light(const std::string& message);

// 64-bit FNV-1a over the 32-bit patterns of data[0], data[step], ... (i <
// count, step = stride when above 1, else 1), closed by XOR with count; 16
// lower-case hexadecimal digits.
std::string fingerprint_float32(const float* data, size_t count, size_t stride);

}  // namespace parity
}  // namespace diarization
