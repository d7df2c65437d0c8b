// Running the speaker-embedding model: which input takes the filter banks,
// one embedding from filter banks and frame weights, and the shortest audio
// the model can embed.
#pragma once

#include <cstdint>
#include <string>

#include "diarization/ort-api.h"

namespace diarization {
namespace embedding_ort {

// Whether the model card lists "fbank" before "weights" under "input_names"
// (true when the card has no "input_names" or lacks either name).
bool embedding_json_inputs_fbank_first(const std::string& card);

// Runs the model once on features {1, frames, bins} and weights
// {1, num_weights} (both wrapped without copying) and writes the first `dim`
// values of output 0 to `out`. Throws std::runtime_error when the output is
// not a float tensor of at least `dim` values, and on runtime failures.
void run_embedding_ort(Ort::Session& session, const Ort::MemoryInfo& memory_info, OrtAllocator* allocator,
                       bool fbank_first, const float* fbank, int32_t frames, int32_t bins, const float* weights,
                       int32_t num_weights, float* out, int32_t dim);

// Smallest probe length in samples (searched over (2, sample_rate / 2]) for
// which the model gives only finite values.
int32_t discover_min_num_samples_embedding(Ort::Session& session, const Ort::MemoryInfo& memory_info,
                                           OrtAllocator* allocator, bool fbank_first, int32_t sample_rate,
                                           int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms,
                                           int32_t dim);

}  // namespace embedding_ort
}  // namespace diarization
