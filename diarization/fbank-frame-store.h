// The embedding filter banks of one audio stream, shared by overlapping
// chunks. A frame depends on its own samples only, so the features of a chunk
// that starts on the frame grid are a run of the stream's frames with the
// chunk's bin means removed: each frame is computed once however many chunks
// cover it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "diarization/fbank.h"

namespace diarization {
namespace fbank {

class FbankFrameStore {
 public:
  // The options of wespeaker_like_fbank with these values. Nothing is
  // computed (and the options are not checked) before the first chunk.
  FbankFrameStore(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms);
  ~FbankFrameStore();
  FbankFrameStore(const FbankFrameStore&) = delete;
  FbankFrameStore& operator=(const FbankFrameStore&) = delete;

  // Whether the store was made with these values.
  bool computes(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms) const;

  // The features of `count` stream samples from absolute sample `start`,
  // given as `samples`: exactly what wespeaker_like_fbank gives for them.
  // Chunks are expected in increasing start order; frames before this
  // chunk's first are dropped. A chunk that does not start on the frame grid
  // (or starts before the frames held) is computed without the store's
  // frames. Throws what wespeaker_like_fbank throws.
  void chunk_features(int64_t start, const float* samples, int32_t count, std::vector<float>& out, int32_t& frames,
                      int32_t& bins);

  // Forgets every frame (a new stream starts at sample 0).
  void clear();

  // Frames computed since construction (statistics and tests).
  int64_t frames_computed() const { return frames_computed_; }
  // Frames held now.
  int64_t frames_held() const { return held_; }

 private:
  float sample_rate_;
  int32_t num_mel_bins_;
  float frame_length_ms_;
  float frame_shift_ms_;
  std::unique_ptr<OnlineFbank> computer_;  // made on first use
  std::vector<float> frames_;              // frames base_ .. base_ + held_ - 1 from index skip_
  int64_t base_ = 0;                       // absolute index of the first frame held
  int64_t held_ = 0;
  size_t skip_ = 0;                        // frames dropped from the front of frames_ but not yet erased
  std::vector<float> scaled_;              // one frame of samples in 16-bit range
  int64_t frames_computed_ = 0;
};

}  // namespace fbank
}  // namespace diarization
