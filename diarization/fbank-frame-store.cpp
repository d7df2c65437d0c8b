/*
 * Reuses filter-bank frames between overlapping chunks of one stream, so only frames not yet held
 * are computed. Frames are kept without mean removal, from frame number base_ on, behind skip_
 * dropped ones still in the buffer. Chunks should arrive in ascending order. Held frames are
 * matched by position alone, so clear() must come before another stream's audio.
 */
#include "diarization/fbank-frame-store.h"

#include <algorithm>

namespace diarization {
namespace fbank {

FbankFrameStore::FbankFrameStore(float sample_rate, int32_t num_mel_bins, float frame_length_ms,
                                 float frame_shift_ms)
    : sample_rate_(sample_rate),
      num_mel_bins_(num_mel_bins),
      frame_length_ms_(frame_length_ms),
      frame_shift_ms_(frame_shift_ms) {}

FbankFrameStore::~FbankFrameStore() = default;

// Exact float comparison is intended: even slightly different settings would give different
// frames.
bool FbankFrameStore::computes(float sample_rate, int32_t num_mel_bins, float frame_length_ms,
                               float frame_shift_ms) const {
  return sample_rate == sample_rate_ && num_mel_bins == num_mel_bins_ && frame_length_ms == frame_length_ms_ &&
         frame_shift_ms == frame_shift_ms_;
}

void FbankFrameStore::clear() {
  frames_.clear();
  base_ = 0;
  held_ = 0;
  skip_ = 0;
}

void FbankFrameStore::chunk_features(int64_t start, const float* samples, int32_t count, std::vector<float>& out,
                                     int32_t& frames, int32_t& bins) {
  if (!computer_) {
    computer_ = std::make_unique<OnlineFbank>(
        wespeaker_options(sample_rate_, num_mel_bins_, frame_length_ms_, frame_shift_ms_));
  }
  OnlineFbank& computer = *computer_;
  const int32_t shift = computer.WindowShift();
  const int32_t size = computer.WindowSize();
  const size_t dim = static_cast<size_t>(computer.Dim());
  // Frames can be shared only if the chunk starts on the stream's frame grid. Other chunks are
  // computed alone and leave the store unchanged.
  if (samples == nullptr || start < 0 || start % shift != 0 || count < size) {
    wespeaker_like_fbank(sample_rate_, num_mel_bins_, frame_length_ms_, frame_shift_ms_, samples, count, out, frames,
                         bins);
    return;
  }
  const int64_t first = start / shift;
  // Only whole windows count: 160000 samples with size 400 and shift 160 give 1 + 159600 / 160 =
  // 998.
  const int64_t count_frames = 1 + (count - size) / shift;
  // A step back or a gap makes the held frames useless. Starting exactly at their end is still
  // contiguous.
  if (first < base_ || first > base_ + held_) {
    clear();
    base_ = first;
  } else {
    // Frames before this chunk are not needed again: drop them, and move the
    // rest to the front only once the dropped part outgrows it.
    const int64_t drop = first - base_;
    skip_ += static_cast<size_t>(drop);
    held_ -= drop;
    base_ = first;
    if (skip_ > static_cast<size_t>(held_)) {
      frames_.erase(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(skip_ * dim));
      skip_ = 0;
    }
  }
  if (held_ < count_frames) {
    frames_.resize((skip_ + static_cast<size_t>(count_frames)) * dim);
    scaled_.resize(static_cast<size_t>(size));
    // If 998 frames are held from 100 and the chunk starts at 200, 898 remain and only 100 are
    // computed.
    for (int64_t f = held_; f < count_frames; ++f) {
      const float* in = samples + f * shift;
      for (int32_t i = 0; i < size; ++i) scaled_[static_cast<size_t>(i)] = in[i] * 32768.0f;
      computer.ComputeFrame(scaled_.data(), frames_.data() + (skip_ + static_cast<size_t>(f)) * dim);
    }
    frames_computed_ += count_frames - held_;
    held_ = count_frames;
  }
  const auto begin = frames_.begin() + static_cast<ptrdiff_t>(skip_ * dim);
  out.assign(begin, begin + static_cast<ptrdiff_t>(static_cast<size_t>(count_frames) * dim));
  frames = static_cast<int32_t>(count_frames);
  bins = static_cast<int32_t>(dim);
  // Applied to the copy, because the means depend on the chunk and stored frames must suit later
  // ones.
  remove_bin_means(out.data(), frames, bins);
}

}  // namespace fbank
}  // namespace diarization
