// Log-mel filter banks in the form speaker-embedding models are trained on:
// Kaldi's filter-bank computation (povey frames of 25 ms every 10 ms with
// edge snipping, DC removal, pre-emphasis, a window, the power spectrum of a
// real FFT, triangular mel bins and a floored log), behind an online computer
// that takes the waveform in pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace diarization {
namespace fbank {

struct FrameOptions {
  float samp_freq = 16000.0f;
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  float dither = 0.0f;  // only 0 is supported: no noise is added
  float preemph_coeff = 0.97f;
  bool remove_dc_offset = true;
  std::string window_type = "hamming";  // "hamming", "hanning", "povey", "rectangular", "blackman"
  bool round_to_power_of_two = true;
  float blackman_coeff = 0.42f;
  bool snip_edges = true;  // only true is supported: whole frames only
};

struct MelOptions {
  int32_t num_bins = 80;
  float low_freq = 20.0f;
  float high_freq = 0.0f;  // 0 or less: counted down from the Nyquist frequency
  float vtln_low = 100.0f;
  float vtln_high = -500.0f;
  bool debug_mel = false;
  bool htk_mode = false;
  bool is_librosa = false;  // only false is supported
  std::string norm = "slaney";
  bool use_slaney_mel_scale = true;
  bool floor_to_int_bin = false;
};

struct FbankOptions {
  FrameOptions frame_opts;
  MelOptions mel_opts;
  bool use_energy = false;
  float energy_floor = 0.0f;
  bool raw_energy = true;
  bool htk_compat = false;
  bool use_log_fbank = true;
  bool use_power = true;
};

// Computes the features of a waveform handed over in pieces. Frames are
// ready as soon as their samples have arrived; samples no later frame needs
// are dropped, so memory stays bounded by the frames produced.
class OnlineFbank {
 public:
  // Throws std::invalid_argument for options it cannot honour.
  explicit OnlineFbank(const FbankOptions& opts);
  ~OnlineFbank();
  OnlineFbank(const OnlineFbank&) = delete;
  OnlineFbank& operator=(const OnlineFbank&) = delete;

  // Appends `n` samples at `sampling_rate` Hz, which must be the options'
  // sample frequency (throws otherwise).
  void AcceptWaveform(float sampling_rate, const float* waveform, int32_t n);
  // No more input will come (with whole frames only, no frame changes).
  void InputFinished();
  int32_t NumFramesReady() const;
  // Frame i (0 <= i < NumFramesReady()): Dim() floats.
  const float* GetFrame(int32_t i) const;
  int32_t Dim() const;

  // Capacity hint: room for `frames` frames in all, so a long waveform's
  // features are not moved while they grow.
  void ReserveFrames(int32_t frames);
  // Before the first frame: the features are written into `storage`'s
  // memory (its values are dropped), so a caller's buffer is reused.
  void AdoptStorage(std::vector<float>&& storage);
  // Hands over all ready frames (frames x Dim() floats) without a copy; the
  // computer then holds no frames and must not be fed again.
  std::vector<float> TakeFeatures();

  // Samples between frame starts, and samples per frame.
  int32_t WindowShift() const;
  int32_t WindowSize() const;
  // The features of one frame of WindowSize() samples, written to Dim()
  // floats of `out`, exactly as the online computation gives them; the
  // frames already held are not touched.
  void ComputeFrame(const float* samples, float* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The filter banks the speaker-embedding model takes: `count` samples in
// [-1, 1] (scaled to 16-bit range) at `sample_rate`, Hamming frames, 20 Hz to
// Nyquist, log energies with a float-epsilon floor, then the mean of every bin
// over all frames removed. `out` gets frames x bins floats; with no whole
// frame it is emptied and both counts are 0.
// The options the embedding model's filter banks use (see
// wespeaker_like_fbank).
FbankOptions wespeaker_options(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms);

// Removes every bin's mean over the frames (accumulated in double precision)
// from frames x bins features.
void remove_bin_means(float* features, int32_t frames, int32_t bins);

void wespeaker_like_fbank(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms,
                          const float* samples, int32_t count, std::vector<float>& out, int32_t& frames,
                          int32_t& bins);

}  // namespace fbank
}  // namespace diarization
