// The streaming model's fixed tensor names and the size helper its runs
// share (frontend and encoder, decoder, state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace streaming_tensors {

// Fixed tensor names of the streaming model; `kNames[kFeatures]` starts the
// frontend's six outputs.
inline const char* const kNames[] = {
    "audio_chunk",    "sample_buffer",    "sample_len",       "conv1_buffer",
    "conv2_buffer",   "frame_count",      "features",         "sample_buffer_out",
    "sample_len_out", "conv1_buffer_out", "conv2_buffer_out", "frame_count_out",
    "encoded",        "pos_offset",       "k_cross",          "v_cross",
    "token",          "k_self",           "v_self",           "out_k_cross",
    "out_v_cross"};
enum Name {
  kAudioChunk,
  kSampleBuffer,
  kSampleLen,
  kConv1Buffer,
  kConv2Buffer,
  kFrameCount,
  kFeatures,
  kSampleBufferOut,
  kSampleLenOut,
  kConv1BufferOut,
  kConv2BufferOut,
  kFrameCountOut,
  kEncoded,
  kPosOffset,
  kKCross,
  kVCross,
  kToken,
  kKSelf,
  kVSelf,
  kOutKCross,
  kOutVCross,
};

// A configuration value as an element count: negative values count as 0.
inline size_t nonnegative(int64_t v) { return v > 0 ? static_cast<size_t>(v) : 0; }

}  // namespace streaming_tensors
