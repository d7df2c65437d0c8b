/*
 * Turns a mono waveform into log-mel filter-bank features, frame by frame. The OnlineFbank
 * constructor validates the options and builds the window, the mel triangles and the FFT plan
 * once; AcceptWaveform then queues samples, runs compute_frame on each whole frame and appends the
 * rows to one flat float array. compute_frame works in scratch buffers held by Impl, so one object
 * must not compute two frames at the same time. wespeaker_like_fbank drives the whole sequence for
 * one chunk: adopt the caller's buffer, reserve, feed scaled pieces, read the counts, take the
 * features, subtract the bin means.
 */
#include "diarization/fbank.h"

#include <kissfft.hh>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace diarization {
namespace fbank {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Smallest power of two not below n: 400 gives 512, 512 stays 512, and anything up to 1 gives 1.
int32_t round_up_to_power_of_two(int32_t n) {
  int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

std::vector<double> make_window(const std::string& type, int32_t size, float blackman_coeff) {
  std::vector<double> window(static_cast<size_t>(size));
  // Dividing by size - 1 makes the window symmetric, with x running from 0 to 2 pi inclusive; a
  // Hamming window therefore starts and ends at 0.08. A size of 1 would divide by zero, hence the
  // 0.
  const double a = size > 1 ? 2.0 * kPi / (size - 1) : 0.0;
  for (int32_t i = 0; i < size; ++i) {
    const double x = a * i;
    double w;
    if (type == "hamming") {
      w = 0.54 - 0.46 * std::cos(x);
    } else if (type == "hanning") {
      w = 0.5 - 0.5 * std::cos(x);
    } else if (type == "povey") {
      w = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
    } else if (type == "rectangular") {
      w = 1.0;
    } else if (type == "blackman") {
      w = blackman_coeff - 0.5 * std::cos(x) + (0.5 - blackman_coeff) * std::cos(2.0 * x);
    } else {
      throw std::invalid_argument("fbank: unknown window type " + type);
    }
    window[static_cast<size_t>(i)] = w;
  }
  return window;
}

// One triangular bin: its first FFT bin and its weights.
struct MelBin {
  // Stays 0 with empty weights when no FFT bin falls inside the triangle.
  int32_t offset = 0;
  std::vector<double> weights;
};

float mel_scale(float freq) { return 1127.0f * std::log(1.0f + freq / 700.0f); }

// The triangular weights are computed in single precision, as Kaldi computes
// them: they are constants of the filter bank, and weights computed in double
// shift every feature off Kaldi's by more than single-precision rounding. The
// arithmetic of each frame stays in double.
std::vector<MelBin> make_mel_banks(const MelOptions& opts, float samp_freq, int32_t padded_size) {
  // The Nyquist bin is left out: a padded size of 512 gives bins 0 to 255, although the power
  // spectrum holds 257 values.
  const int32_t num_fft_bins = padded_size / 2;
  const float nyquist = 0.5f * samp_freq;
  const float low = opts.low_freq;
  // At 16 kHz, 0 gives an upper edge of 8000 Hz and -500 gives 7500 Hz.
  const float high = opts.high_freq > 0.0f ? opts.high_freq : nyquist + opts.high_freq;
  if (opts.num_bins < 3) throw std::invalid_argument("fbank: at least 3 mel bins are needed");
  if (low < 0.0f || low >= nyquist || high <= 0.0f || high > nyquist || high <= low) {
    throw std::invalid_argument("fbank: bad mel frequency range");
  }
  const float bin_width = samp_freq / static_cast<float>(padded_size);
  const float mel_low = mel_scale(low);
  const float mel_high = mel_scale(high);
  // The triangles share their edges, so num_bins of them need num_bins + 2 equally spaced points,
  // which is num_bins + 1 steps: 80 bins take 81 steps. The right edge of bin b is the centre of
  // bin b + 1.
  const float delta = (mel_high - mel_low) / static_cast<float>(opts.num_bins + 1);

  std::vector<MelBin> banks(static_cast<size_t>(opts.num_bins));
  for (int32_t b = 0; b < opts.num_bins; ++b) {
    const float left = mel_low + static_cast<float>(b) * delta;
    const float center = mel_low + static_cast<float>(b + 1) * delta;
    const float right = mel_low + static_cast<float>(b + 2) * delta;
    int32_t first = -1;
    int32_t last = -1;
    std::vector<double> full(static_cast<size_t>(num_fft_bins), 0.0);
    for (int32_t i = 0; i < num_fft_bins; ++i) {
      const float mel = mel_scale(bin_width * static_cast<float>(i));
      // Both comparisons are strict, so a bin lying exactly on an edge, whose weight would be 0,
      // is not stored.
      if (mel > left && mel < right) {
        const float w = mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        full[static_cast<size_t>(i)] = w;
        if (first < 0) first = i;
        last = i;
      }
    }
    MelBin& bank = banks[static_cast<size_t>(b)];
    // A triangle narrower than the FFT spacing can fall between two bins and keep no weights. Its
    // energy is then 0 in every frame, which the log floor turns into about -15.94.
    if (first >= 0) {
      bank.offset = first;
      bank.weights.assign(full.begin() + first, full.begin() + last + 1);
    }
  }
  return banks;
}

}  // namespace

struct OnlineFbank::Impl {
  FbankOptions opts;
  int32_t window_size = 0;
  int32_t window_shift = 0;
  int32_t padded_size = 0;
  std::vector<double> window;
  std::vector<MelBin> banks;
  std::unique_ptr<kissfft<double>> fft;  // complex FFT of half the padded length

  std::vector<float> pending;      // samples not yet consumed by a frame
  // Frame f starts at absolute sample f * window_shift, so subtracting this gives its place in
  // pending. It must advance by exactly the number of samples erased from the front.
  int64_t pending_start = 0;       // absolute index of pending[0]
  int64_t frames_done = 0;
  std::vector<float> features;     // frames x dim
  std::vector<double> frame;  // padded frame buffer
  std::vector<std::complex<double>> spectrum;
  // padded_size / 2 + 1 values, DC to Nyquist.
  std::vector<double> power;
  std::vector<float> row;  // one frame's features

  int32_t dim() const { return opts.mel_opts.num_bins + (opts.use_energy ? 1 : 0); }

  // Reads window_size samples and writes dim() floats. It overwrites frame, spectrum and power but
  // leaves pending, features and frames_done alone, which is why ComputeFrame can be called
  // between online frames.
  void compute_frame(const float* samples, float* out) {
    // frame[window_size..] stays 0 from construction: nothing writes there.
    const FrameOptions& fo = opts.frame_opts;
    double sum = 0.0;
    for (int32_t i = 0; i < window_size; ++i) {
      const double v = samples[i];
      frame[static_cast<size_t>(i)] = v;
      sum += v;
    }
    if (fo.remove_dc_offset) {
      const double mean = sum / window_size;
      for (int32_t i = 0; i < window_size; ++i) frame[static_cast<size_t>(i)] -= mean;
    }
    float raw_log_energy = 0.0f;
    // Raw energy is measured here, after DC removal but before pre-emphasis and the window; the
    // other setting measures it after both. log_energy reads whatever frame holds at the moment,
    // so these two places cannot be swapped.
    if (opts.use_energy && opts.raw_energy) raw_log_energy = log_energy();
    double* x = frame.data();
    const double* w = window.data();
    if (fo.preemph_coeff != 0.0f) {
      // Pre-emphasis and window in one backward pass: x[i - 1] is still the
      // value before pre-emphasis when x[i] is computed.
      for (int32_t i = window_size - 1; i > 0; --i) x[i] = (x[i] - fo.preemph_coeff * x[i - 1]) * w[i];
      // The first sample has no predecessor and stands in for its own, leaving 0.03 of it at a
      // coefficient of 0.97. This must follow the loop, because x[1] needs the unmodified x[0].
      x[0] = (x[0] - fo.preemph_coeff * x[0]) * w[0];
    } else {
      for (int32_t i = 0; i < window_size; ++i) x[i] *= w[i];
    }
    if (opts.use_energy && !opts.raw_energy) raw_log_energy = log_energy();

    // Real FFT: bin 0 carries the DC value in its real part and the Nyquist
    // value in its imaginary part.
    fft->transform_real(frame.data(), spectrum.data());
    const int32_t half = padded_size / 2;
    // Bin 0 packs two separate real values, so each is squared by itself; std::norm would add them
    // together. The loop below therefore starts at 1.
    power[0] = spectrum[0].real() * spectrum[0].real();
    power[static_cast<size_t>(half)] = spectrum[0].imag() * spectrum[0].imag();
    for (int32_t k = 1; k < half; ++k) power[static_cast<size_t>(k)] = std::norm(spectrum[static_cast<size_t>(k)]);
    if (!opts.use_power) {
      for (double& p : power) p = std::sqrt(p);
    }

    // With the energy in front, the mel values move up by one place; in HTK order they start at 0
    // and the energy takes the last place.
    const int32_t offset = opts.use_energy && !opts.htk_compat ? 1 : 0;
    const float floor = std::numeric_limits<float>::epsilon();
    for (size_t b = 0; b < banks.size(); ++b) {
      const MelBin& bank = banks[b];
      const double* p = power.data() + bank.offset;
      double energy = 0.0;
      for (size_t i = 0; i < bank.weights.size(); ++i) energy += bank.weights[i] * p[i];
      // Without the floor, digital silence would give log(0), minus infinity, and spoil the bin
      // means taken later.
      if (opts.use_log_fbank) energy = std::log(std::max(energy, static_cast<double>(floor)));
      out[static_cast<size_t>(offset) + b] = static_cast<float>(energy);
    }
    if (opts.use_energy) {
      float e = raw_log_energy;
      // A floor of 0 or less is skipped, since its logarithm is not finite; log_energy has already
      // applied the epsilon floor.
      if (opts.energy_floor > 0.0f) e = std::max(e, std::log(opts.energy_floor));
      out[opts.htk_compat ? dim() - 1 : 0] = e;  // HTK order puts the energy last
    }
  }

  float log_energy() const {
    double sum = 0.0;
    for (int32_t i = 0; i < window_size; ++i) {
      sum += static_cast<double>(frame[static_cast<size_t>(i)]) * frame[static_cast<size_t>(i)];
    }
    return std::log(std::max(static_cast<float>(sum), std::numeric_limits<float>::epsilon()));
  }
};

OnlineFbank::OnlineFbank(const FbankOptions& opts) : impl(std::make_unique<Impl>()) {
  Impl& m = *impl;
  m.opts = opts;
  const FrameOptions& fo = opts.frame_opts;
  if (fo.dither != 0.0f) throw std::invalid_argument("fbank: dithering is not supported");
  if (!fo.snip_edges) throw std::invalid_argument("fbank: only whole frames (snip_edges) are supported");
  if (opts.mel_opts.is_librosa) throw std::invalid_argument("fbank: librosa mel banks are not supported");
  // Written as negated comparisons so that NaN is rejected too.
  if (!(fo.samp_freq > 0.0f) || !(fo.frame_shift_ms > 0.0f) || !(fo.frame_length_ms > 0.0f)) {
    throw std::invalid_argument("fbank: bad frame options");
  }
  // Both lengths are truncated to whole samples: 16000 Hz with 10 and 25 ms gives 160 and 400,
  // while 11025 Hz gives 110 and 275. wespeaker_like_fbank repeats these expressions to predict
  // the frame count, so they have to change together.
  m.window_shift = static_cast<int32_t>(fo.samp_freq * 0.001f * fo.frame_shift_ms);
  m.window_size = static_cast<int32_t>(fo.samp_freq * 0.001f * fo.frame_length_ms);
  if (m.window_shift < 1 || m.window_size < 2) throw std::invalid_argument("fbank: frames too short");
  m.padded_size = fo.round_to_power_of_two ? round_up_to_power_of_two(m.window_size) : m.window_size;
  // Only reached with an odd size when rounding is off: 275 becomes 276, with one zero of padding.
  if (m.padded_size % 2 != 0) m.padded_size += 1;  // the real FFT needs an even length
  m.window = make_window(fo.window_type, m.window_size, fo.blackman_coeff);
  m.banks = make_mel_banks(opts.mel_opts, fo.samp_freq, m.padded_size);
  // A real transform of padded_size values runs as a complex one of half that length, 256 for 512;
  // false selects the forward direction.
  m.fft = std::make_unique<kissfft<double>>(static_cast<size_t>(m.padded_size / 2), false);
  // resize zero-fills, and the part past window_size is the zero padding compute_frame relies on:
  // 112 zeros for 400 samples in 512.
  m.frame.resize(static_cast<size_t>(m.padded_size));
  m.spectrum.resize(static_cast<size_t>(m.padded_size / 2));
  m.power.resize(static_cast<size_t>(m.padded_size / 2 + 1));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
OnlineFbank::~OnlineFbank() = default;

// With 400-sample frames every 160, a first piece of 16000 samples completes frames 0 to 97. Frame
// 98 starts at 15680, so 15680 samples are dropped and 320 wait for the next piece. The features
// therefore do not depend on how the waveform is cut.
void OnlineFbank::AcceptWaveform(float sampling_rate, const float* waveform, int32_t n) {
  Impl& m = *impl;
  if (sampling_rate != m.opts.frame_opts.samp_freq) {
    throw std::invalid_argument("fbank: waveform sample rate differs from the options");
  }
  if (waveform == nullptr || n <= 0) return;
  m.pending.insert(m.pending.end(), waveform, waveform + n);
  const int64_t available_end = m.pending_start + static_cast<int64_t>(m.pending.size());
  const int32_t d = m.dim();
  int64_t f = m.frames_done;
  while (f * m.window_shift + m.window_size <= available_end) ++f;
  if (f > m.frames_done) {
    // Each frame goes through a scratch row and is appended: the features
    // are never zero-filled first.
    m.row.resize(static_cast<size_t>(d));
    for (int64_t i = m.frames_done; i < f; ++i) {
      const int64_t start = i * m.window_shift - m.pending_start;
      m.compute_frame(m.pending.data() + start, m.row.data());
      m.features.insert(m.features.end(), m.row.begin(), m.row.end());
    }
    m.frames_done = f;
  }
  // Drop the samples that no later frame reads.
  const int64_t next_start = m.frames_done * m.window_shift;
  // When the shift is longer than the window, the next frame can start beyond the samples
  // received. The minimum then drops all there are, and later calls drop the rest of the gap.
  const int64_t drop = std::min<int64_t>(next_start - m.pending_start, static_cast<int64_t>(m.pending.size()));
  if (drop > 0) {
    m.pending.erase(m.pending.begin(), m.pending.begin() + drop);
    m.pending_start += drop;
  }
}

// What is left is too short for another frame, so no feature is lost.
void OnlineFbank::InputFinished() { impl->pending.clear(); }

int32_t OnlineFbank::NumFramesReady() const { return static_cast<int32_t>(impl->frames_done); }

// The pointer goes into the features array and is invalid once that array grows or is taken.
const float* OnlineFbank::GetFrame(int32_t i) const {
  if (i < 0 || i >= NumFramesReady()) throw std::out_of_range("fbank: frame index out of range");
  return impl->features.data() + static_cast<size_t>(i) * static_cast<size_t>(impl->dim());
}

int32_t OnlineFbank::Dim() const { return impl->dim(); }

void OnlineFbank::ReserveFrames(int32_t frames) {
  if (frames > 0) impl->features.reserve(static_cast<size_t>(frames) * static_cast<size_t>(impl->dim()));
}

// Ignored once a frame exists, since replacing the array would lose it; storage is then left
// unmoved. clear() keeps the capacity. Call this before ReserveFrames, whose reservation would
// otherwise be replaced along with the old array.
void OnlineFbank::AdoptStorage(std::vector<float>&& storage) {
  if (impl->frames_done != 0) return;
  impl->features = std::move(storage);
  impl->features.clear();
}

int32_t OnlineFbank::WindowShift() const { return impl->window_shift; }

int32_t OnlineFbank::WindowSize() const { return impl->window_size; }

void OnlineFbank::ComputeFrame(const float* samples, float* out) { impl->compute_frame(samples, out); }

// Resets the frame count as well, so NumFramesReady must be read before this call.
std::vector<float> OnlineFbank::TakeFeatures() {
  std::vector<float> out = std::move(impl->features);
  impl->features.clear();
  impl->frames_done = 0;
  impl->pending.clear();
  return out;
}

FbankOptions wespeaker_options(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms) {
  FbankOptions opts;
  opts.frame_opts.samp_freq = sample_rate;
  opts.frame_opts.frame_shift_ms = frame_shift_ms;
  opts.frame_opts.frame_length_ms = frame_length_ms;
  opts.frame_opts.dither = 0.0f;
  opts.frame_opts.preemph_coeff = 0.97f;
  opts.frame_opts.remove_dc_offset = true;
  opts.frame_opts.window_type = "hamming";
  opts.frame_opts.round_to_power_of_two = true;
  opts.frame_opts.blackman_coeff = 0.42f;
  opts.frame_opts.snip_edges = true;
  opts.mel_opts.num_bins = num_mel_bins;
  opts.mel_opts.low_freq = 20.0f;
  opts.mel_opts.high_freq = 0.0f;
  opts.mel_opts.vtln_low = 100.0f;
  opts.mel_opts.vtln_high = -500.0f;
  opts.mel_opts.debug_mel = false;
  opts.mel_opts.htk_mode = false;
  opts.mel_opts.is_librosa = false;
  opts.mel_opts.norm = "slaney";
  opts.mel_opts.use_slaney_mel_scale = true;
  opts.mel_opts.floor_to_int_bin = false;
  opts.use_energy = false;
  opts.energy_floor = 0.0f;
  opts.raw_energy = true;
  opts.htk_compat = false;
  opts.use_log_fbank = true;
  opts.use_power = true;
  return opts;
}

// Works in place with two passes over the rows. Values -2 and 4 in a bin have mean 1 and become -3
// and 3; a single frame of finite values becomes all zeros.
void remove_bin_means(float* features, int32_t frames, int32_t bins) {
  if (frames < 1 || bins < 1) return;
  // Every bin's mean over the frames, accumulated row by row.
  std::vector<double> sums(static_cast<size_t>(bins), 0.0);
  for (int32_t f = 0; f < frames; ++f) {
    const float* row = features + static_cast<size_t>(f) * bins;
    for (int32_t j = 0; j < bins; ++j) sums[static_cast<size_t>(j)] += row[j];
  }
  std::vector<float> means(static_cast<size_t>(bins));
  for (int32_t j = 0; j < bins; ++j) {
    means[static_cast<size_t>(j)] = static_cast<float>(sums[static_cast<size_t>(j)] / std::max(frames, 1));
  }
  for (int32_t f = 0; f < frames; ++f) {
    float* row = features + static_cast<size_t>(f) * bins;
    for (int32_t j = 0; j < bins; ++j) row[j] -= means[static_cast<size_t>(j)];
  }
}

void wespeaker_like_fbank(float sample_rate, int32_t num_mel_bins, float frame_length_ms, float frame_shift_ms,
                          const float* samples, int32_t count, std::vector<float>& out, int32_t& frames,
                          int32_t& bins) {
  const FbankOptions opts = wespeaker_options(sample_rate, num_mel_bins, frame_length_ms, frame_shift_ms);
  OnlineFbank computer(opts);
  computer.AdoptStorage(std::move(out));  // the caller's buffer is reused
  if (count > 0) {
    const int64_t window = static_cast<int64_t>(sample_rate * 0.001f * frame_length_ms);
    const int64_t shift = static_cast<int64_t>(sample_rate * 0.001f * frame_shift_ms);
    // The shift test also guards the division below. For 32000 samples, 400 and 160 give 1 + 31600
    // / 160 = 198 frames, the number AcceptWaveform will produce, so the array does not move while
    // it grows.
    if (shift > 0 && count >= window) {
      computer.ReserveFrames(static_cast<int32_t>(std::min<int64_t>(1 + (count - window) / shift, INT32_MAX)));
    }
    // Scaled to 16-bit range piecewise, so no second copy of the audio exists.
    constexpr int32_t kPiece = 16000;
    std::vector<float> scaled(static_cast<size_t>(std::min(count, kPiece)));
    for (int32_t begin = 0; begin < count; begin += kPiece) {
      const int32_t n = std::min(kPiece, count - begin);
      // The piece buffer is reused in each round, which works because AcceptWaveform copies the
      // samples into pending. A sample of 0.5 becomes 16384.
      for (int32_t i = 0; i < n; ++i) scaled[static_cast<size_t>(i)] = samples[begin + i] * 32768.0f;
      computer.AcceptWaveform(sample_rate, scaled.data(), n);
    }
  }
  computer.InputFinished();

  frames = computer.NumFramesReady();
  bins = computer.Dim();
  if (frames < 1 || bins < 1) {
    // out was moved into the computer above, so it is emptied explicitly.
    out.clear();
    frames = 0;
    bins = 0;
    return;
  }
  out = computer.TakeFeatures();
  out.resize(static_cast<size_t>(frames) * static_cast<size_t>(bins));
  remove_bin_means(out.data(), frames, bins);
}

}  // namespace fbank
}  // namespace diarization
