// Segmentation scores of a run of analysed chunks, num_frames x
// num_local_speakers values per chunk (frame after frame), as the clustering
// reads them: floats one chunk after the other, or, where every score is
// exactly 0 or 1 (a multilabel model's output), one bit per score with each
// chunk in whole 64-bit words, 32 times smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace diarization {

class ChunkScores {
 public:
  static ChunkScores floats(const float* values, size_t per_chunk) {
    return ChunkScores(values, nullptr, per_chunk);
  }
  static ChunkScores bits(const uint64_t* words, size_t per_chunk) {
    return ChunkScores(nullptr, words, per_chunk);
  }

  static size_t words_per_chunk(size_t per_chunk) { return (per_chunk + 63) / 64; }
  // Whether `count` scores are all +0 or 1, so that bits hold them exactly.
  static bool all_bits(const float* scores, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t pattern;
      std::memcpy(&pattern, &scores[i], sizeof pattern);
      if (pattern != 0u && pattern != 0x3f800000u) return false;
    }
    return true;
  }
  // Writes `count` scores that all_bits accepts as bits to `words`.
  static void to_bits(const float* scores, size_t count, uint64_t* words) {
    for (size_t w = 0; w < words_per_chunk(count); ++w) words[w] = 0;
    for (size_t i = 0; i < count; ++i) {
      if (scores[i] != 0.0f) words[i >> 6] |= uint64_t{1} << (i & 63);
    }
  }

  size_t per_chunk() const { return per_chunk_; }

  // The scores of chunk c: where they lie, or written to `scratch` (room for
  // per_chunk() values).
  const float* chunk(size_t c, float* scratch) const {
    if (floats_ != nullptr) return floats_ + c * per_chunk_;
    const uint64_t* words = words_ + c * words_per_chunk(per_chunk_);
    for (size_t i = 0; i < per_chunk_; ++i)
      scratch[i] = ((words[i >> 6] >> (i & 63)) & 1u) != 0 ? 1.0f : 0.0f;
    return scratch;
  }

 private:
  ChunkScores(const float* floats, const uint64_t* words, size_t per_chunk)
      : floats_(floats), words_(words), per_chunk_(per_chunk) {}

  const float* floats_;
  const uint64_t* words_;
  size_t per_chunk_;
};

}  // namespace diarization
