/*
 * Feeds filter banks and frame weights to the speaker-embedding model through ONNX Runtime, and
 * finds by bisection how short its audio may be. The flag read from the model card decides which
 * of the session's two input slots gets which tensor. The length search sends synthetic audio
 * through the same run function as real chunks, with all weights at one. Nothing is kept between
 * calls: session, allocator and input buffers belong to the caller.
 */
#include "diarization/embedding-ort.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "diarization/fbank.h"

namespace diarization {
namespace embedding_ort {

// Both names are looked up from the position of "input_names" onwards, so earlier mentions in the
// card don't count. For ["weights", "fbank"] the weights position is the smaller one and the
// result is false.
bool embedding_json_inputs_fbank_first(const std::string& card) {
  const size_t at = card.find("\"input_names\"");
  if (at == std::string::npos) return true;
  const size_t fbank = card.find("\"fbank\"", at);
  const size_t weights = card.find("\"weights\"", at);
  if (fbank == std::string::npos || weights == std::string::npos) return true;
  return !(weights < fbank);
}

void run_embedding_ort(Ort::Session& session, const Ort::MemoryInfo& memory_info, OrtAllocator* allocator,
                       bool fbank_first, const float* fbank, int32_t frames, int32_t bins, const float* weights,
                       int32_t num_weights, float* out, int32_t dim) {
  if (session.GetInputCount() < 2 || session.GetOutputCount() < 1) {
    throw std::runtime_error("embedding model: expected two inputs and one output");
  }
  // These owners must live until Run returns, because the name arrays below hold only their raw
  // pointers.
  Ort::AllocatedStringPtr input0 = session.GetInputNameAllocated(0, allocator);
  Ort::AllocatedStringPtr input1 = session.GetInputNameAllocated(1, allocator);
  Ort::AllocatedStringPtr output0 = session.GetOutputNameAllocated(0, allocator);

  const std::array<int64_t, 3> fbank_shape{1, frames, bins};
  const std::array<int64_t, 2> weights_shape{1, num_weights};
  Ort::Value fbank_value = Ort::Value::CreateTensor<float>(
      memory_info, const_cast<float*>(fbank), static_cast<size_t>(frames) * static_cast<size_t>(bins),
      fbank_shape.data(), fbank_shape.size());
  Ort::Value weights_value = Ort::Value::CreateTensor<float>(
      memory_info, const_cast<float*>(weights), static_cast<size_t>(num_weights), weights_shape.data(),
      weights_shape.size());

  const char* input_names[2] = {input0.get(), input1.get()};
  // Names stay in the session's own order; only the values swap. One flag drives both choices, so
  // each tensor is moved from exactly once.
  Ort::Value inputs[2] = {fbank_first ? std::move(fbank_value) : std::move(weights_value),
                          fbank_first ? std::move(weights_value) : std::move(fbank_value)};
  const char* output_names[1] = {output0.get()};
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs, 2, output_names, 1);
  if (outputs.size() != 1 || !outputs[0].IsTensor()) {
    throw std::runtime_error("embedding model: output 0 is not a tensor");
  }
  Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("embedding model: output 0 is not a float tensor");
  }
  // The sign is tested first, since a negative dim cast to size_t would become a huge count.
  if (dim < 0 || info.GetElementCount() < static_cast<size_t>(dim)) {
    throw std::runtime_error("embedding model: output has fewer values than the embedding dimension");
  }
  const float* values = outputs[0].GetTensorData<float>();
  for (int32_t i = 0; i < dim; ++i) out[i] = values[i];
}

int32_t discover_min_num_samples_embedding(Ort::Session& session, const Ort::MemoryInfo& memory_info,
                                           OrtAllocator* allocator, bool fbank_first, int32_t sample_rate,
                                           int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms,
                                           int32_t dim) {
  int32_t hi = std::max(sample_rate / 2, 3);
  if (sample_rate < 8) return hi;
  int32_t lo = 2;
  std::vector<float> probe;
  std::vector<float> features;
  std::vector<float> weights;
  std::vector<float> out(static_cast<size_t>(std::max(dim, 0)));
  // Bisection: lo is 2 or a length that failed, hi is the starting bound or a length that passed.
  // This relies on longer audio passing once a shorter one does. At 16000 Hz the bounds start at 2
  // and 8000, the first probe has 4001 samples, and at most 13 passes follow.
  while (lo + 1 < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    probe.resize(static_cast<size_t>(mid));
    for (int32_t i = 0; i < mid; ++i) {
      // A repeatable, non-constant signal between -0.06 and 0.06: i = 0 gives -0.06 and i = 1
      // gives 7919 % 13 = 2, so -0.04. Unsigned arithmetic wraps where a signed product could
      // overflow.
      const uint32_t v = static_cast<uint32_t>(i) * 7919u;
      probe[static_cast<size_t>(i)] = static_cast<float>(static_cast<int32_t>(v % 13u) - 6) * 0.01f;
    }
    int32_t frames = 0;
    int32_t bins = 0;
    fbank::wespeaker_like_fbank(static_cast<float>(sample_rate), num_mel_bins, frame_length_ms, frame_shift_ms,
                                probe.data(), mid, features, frames, bins);
    // Too short for even one frame counts as a failure, without running the model.
    if (frames < 1 || bins < 1) {
      lo = mid;
      continue;
    }
    weights.assign(static_cast<size_t>(frames), 1.0f);
    std::fill(out.begin(), out.end(), 0.0f);
    run_embedding_ort(session, memory_info, allocator, fbank_first, features.data(), frames, bins, weights.data(),
                      frames, out.data(), dim);
    bool finite = true;
    for (float v : out) {
      // Written as a negated comparison so that NaN, which compares false, is rejected along with
      // infinity.
      if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
        finite = false;
        break;
      }
    }
    if (finite) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

}  // namespace embedding_ort
}  // namespace diarization
