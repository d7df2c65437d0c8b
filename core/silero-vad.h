// SileroVad: the Silero voice-activity model on ONNX Runtime.
//
// The model takes "input" float [1, 576] (64 context samples, then 512 new
// samples), "state" float [2, 1, 128] and "sr" int64 scalar, and yields
// "output" (first float: speech probability of the new samples) and "stateN"
// (the next recurrent state).
#pragma once

#include <onnxruntime_c_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The Silero model compiled into the library, in ONNX Runtime format.
extern "C" {
extern const unsigned char silero_vad_onnx[];
extern const unsigned int silero_vad_onnx_len;
}

class SileroVad;

// The per-stream part of the model's inputs: the recurrent state and the last
// 64 samples of the previous model input. Each detector owns one, so that
// nothing of one audio stream leaks into another.
//
// A stream also holds the buffers that the model reads and writes and the
// runtime values over them, made by the first call of SileroVad::predict and
// kept for later calls on the same model, so that a chunk costs one run and
// no allocation.
struct SileroVadState {
  static constexpr size_t kContextSize = 64;
  static constexpr size_t kStateSize = 2 * 1 * 128;
  std::array<float, kContextSize> context{};
  std::array<float, kStateSize> state{};

  SileroVadState() = default;
  // Copies take the context and the state; the runtime values point into
  // their owner's buffers, so a copy makes its own on first use.
  SileroVadState(const SileroVadState& other) : context(other.context), state(other.state) {}
  SileroVadState& operator=(const SileroVadState& other) {
    context = other.context;
    state = other.state;
    return *this;
  }
  ~SileroVadState() { unbind(); }

  // Back to zeros, as before the first chunk of a stream.
  void reset() {
    context.fill(0.0f);
    state.fill(0.0f);
  }

 private:
  friend class SileroVad;
  enum Value { kInput, kState, kRate, kOutput, kNextState, kValueCount };
  void unbind();

  const OrtApi* api = nullptr;
  uint64_t model_id = 0;               // the model the values were made for; 0: none
  std::vector<float> input;            // context, then the chunk
  std::array<float, kStateSize> next_state{};
  std::vector<float> output;           // "output" as the model yields it
  int64_t sample_rate = 0;
  OrtValue* values[kValueCount] = {};  // outputs only once the model's outputs were checked
};

class SileroVad {
 public:
  // A session over the compiled-in model.
  SileroVad(int sample_rate, int window_ms, float threshold);
  // A session over `model` (ONNX Runtime format, `size` bytes), which is read
  // in place and must outlive this object.
  SileroVad(const void* model, size_t size, int sample_rate, int window_ms, float threshold);
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // Whether the session was created.
  bool ok() const { return session != nullptr; }

  // Scores one chunk of `window_size_samples` samples (512 at 16 kHz) against
  // `stream`: writes the speech probability and, when `is_speech_out` is
  // given, 1 when it is at least `threshold`, else 0; then advances the
  // stream's state and context. Throws std::runtime_error when the model
  // cannot be run or gives outputs of the wrong size; `stream` is then
  // unchanged. The first call on a stream checks the model's outputs and
  // binds them to the stream's buffers; later calls run into them directly.
  // Calls with different streams may run on several threads at once (the
  // runtime's sessions allow concurrent runs); one stream is used by one
  // thread at a time.
  void predict(SileroVadState& stream, const float* chunk, float* probability_out, int* is_speech_out) const;

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtSession* session = nullptr;
  OrtAllocator* allocator = nullptr;  // the runtime's default allocator (not owned)
  OrtMemoryInfo* memory_info = nullptr;
  int window_size_samples = 0;    // sample rate / 1000 x window ms (512)
  int effective_window_size = 0;  // window_size_samples + 64 (576); the streams hold the input buffers
  int64_t sample_rate = 16000;
  float threshold = 0.5f;

 private:
  void init(const void* model, size_t size, int sample_rate, int window_ms, float threshold);
  // Makes the stream's input values for this model (outputs come later).
  void bind_inputs(SileroVadState& stream) const;
  // Runs with the runtime's own outputs, checks them and binds outputs of the
  // same shapes to the stream's buffers; then finishes the chunk.
  float first_run(SileroVadState& stream) const;

  uint64_t id_ = 0;  // unique in the process, never 0
};
