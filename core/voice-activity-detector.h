// Voice-activity detection: cuts mono float audio at any sample rate into
// speech segments at 16000 Hz, scoring every hop with the shared Silero model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/silero-vad.h"

// One speech segment. Its audio is the run's 16 kHz audio from start_sample
// to end_sample: the pre-roll, then every hop of the segment.
struct VoiceActivitySegment {
  std::vector<float> audio_data;  // that audio, when the detector keeps audio (else empty)
  uint64_t start_sample = 0;      // 16 kHz samples from the start of the run to the segment's first sample
  uint64_t end_sample = 0;        // ... to just past its last sample
  float start_time = 0.0f;        // seconds from the start of the run to audio_data[0]
  float end_time = 0.0f;          // seconds from the start of the run to the end of the last hop
  bool is_complete = false;       // speech has stopped
  bool just_updated = false;      // created or changed by the last process_audio call
};

// Lowest and highest input sample rates accepted (Hz).
constexpr int kVadMinSampleRate = 1000;
constexpr int kVadMaxSampleRate = 384000;

// Resamples mono audio from `from_rate` to `to_rate` Hz: equal rates copy;
// downsampling averages each output's span of inputs; upsampling interpolates
// linearly. Positions (and the output length) are computed in double
// precision so that long buffers keep every input; the samples themselves in
// single precision. Throws std::invalid_argument for a rate outside
// [1000, 384000] Hz.
std::vector<float> resample_audio(const float* samples, size_t count, float from_rate, float to_rate);
std::vector<float> resample_audio(const std::vector<float>& samples, float from_rate, float to_rate);

class VoiceActivityDetector {
 public:
  // `model` is the Silero model to score hops with; nullptr uses the shared
  // instance over the compiled-in model, created on first use (thread-safe)
  // and kept until the process ends. A model that is given must outlive the
  // detector. Throws std::runtime_error when the model's session could not
  // be created (the next detector tries again), std::invalid_argument for
  // hop_size < 1, window_size < 1, or (with a threshold above 0, when the
  // model runs) a hop_size other than the model's 512.
  VoiceActivityDetector(float threshold, int32_t window_size, int32_t hop_size, uint64_t look_behind_sample_count,
                        uint64_t max_segment_samples, SileroVad* model = nullptr);

  // Begins a run: active, sample 0, no segments, no pending samples, and a
  // fresh model state, probability history and look-behind.
  void start();
  // Consumes `count` samples at `sample_rate` Hz and updates `segments`.
  // Ignored while inactive. Throws std::invalid_argument for a sample rate
  // outside [1000, 384000] Hz and std::runtime_error when the model fails.
  void process_audio(const float* samples, size_t count, int sample_rate);
  // Ends the run (an open segment stays open).
  void deactivate() { is_active = false; }

  // Opens a segment with the pre-roll from the look-behind window.
  void on_voice_start();

  // The shared model over the compiled-in model (nullptr until the first
  // detector without a model of its own is built).
  static SileroVad* silero_vad;

  float threshold;
  int32_t window_size;
  int32_t hop_size;
  uint64_t look_behind_sample_count;
  uint64_t max_segment_samples;  // 0: no length damping
  // Whether segments carry a copy of their audio. A caller that holds the
  // whole run's 16 kHz audio (the batch pipeline) turns it off and reads each
  // segment's samples from its own buffer by start_sample and end_sample:
  // then no audio is copied and no look-behind is kept. Takes effect at the
  // next start().
  bool keep_audio = true;
  bool is_active = false;
  std::vector<float> probabilities;  // ring of window_size hop probabilities
  int32_t probability_index = 0;
  std::vector<VoiceActivitySegment> segments;
  uint64_t samples_processed = 0;            // 16 kHz samples consumed in whole hops since start
  // Audio of the open segment while process_audio works on it; between calls
  // it is in the open segment's audio_data (each sample is stored once).
  std::vector<float> current_segment_audio;
  // Ring of the latest look_behind_sample_count samples (zeros before any);
  // the oldest is at look_behind_next, where the next sample goes.
  std::vector<float> look_behind_audio;
  size_t look_behind_next = 0;
  std::vector<float> pending_samples;        // fewer than hop_size samples waiting for a whole hop
  bool in_speech = false;

  SileroVad* model;          // the model this detector scores with
  SileroVadState vad_state;  // this detector's model state and context

 private:
  class OpenSegmentAudio;
  void process_hop(const float* hop);

  bool keeping_audio_ = true;  // keep_audio as of the last start()
};
