#include "helper-io/decimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/sotto-utils/cpu.h"

namespace helper_io {

namespace {

constexpr std::uint32_t kMaxFactor = 16;
// Filter length per unit of the factor (plus one): the transition band keeps the same
// width relative to the output rate whatever the factor.
constexpr std::uint32_t kTapsPerFactor = 21;
// Cutoff (half amplitude) as a share of the output rate: 7.2 kHz for 16 kHz output.
constexpr double kCutoff = 0.45;
// Kaiser window shape: about 70 dB of stop-band attenuation.
constexpr double kKaiserBeta = 7.0;

// Eight floats that arithmetic works on at once: one AVX register, or two SSE ones.
typedef float Lanes __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;
// Four floats: one SSE register.
typedef float Quad __attribute__((vector_size(16)));
typedef int QuadIndex __attribute__((vector_size(16)));
// The filter's length is a multiple of this (zeros in front).
constexpr std::size_t kTapBlock = kLanes;

// Eight floats from `p`, which need not be aligned. (Taken by reference: a vector
// returned by value would change the calling convention between the two builds below.)
template <typename Vector>
inline __attribute__((always_inline)) void load(Vector& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

// The sum of each vector's lanes: [sum a, sum b, sum c, sum d].
// The two halves of a vector added: four lanes with the same sum.
inline __attribute__((always_inline)) Quad folded(const Lanes& v) {
  return Quad{v[0], v[1], v[2], v[3]} + Quad{v[4], v[5], v[6], v[7]};
}

// The sum of each vector's lanes: [sum a, sum b, sum c, sum d].
inline __attribute__((always_inline)) Quad sums(const Lanes& a, const Lanes& b, const Lanes& c,
                                                const Lanes& d) {
  const Quad qa = folded(a), qb = folded(b), qc = folded(c), qd = folded(d);
  // [a0+a2, b0+b2, a1+a3, b1+b3] and the same of c and d, then added crosswise.
  const Quad ab =
      __builtin_shufflevector(qa, qb, 0, 4, 1, 5) + __builtin_shufflevector(qa, qb, 2, 6, 3, 7);
  const Quad cd =
      __builtin_shufflevector(qc, qd, 0, 4, 1, 5) + __builtin_shufflevector(qc, qd, 2, 6, 3, 7);
  return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

// Float samples as 16-bit ones: scaled, clamped, rounded to the nearest (halves away from
// zero).
inline __attribute__((always_inline)) void storeInt16(Quad v, std::int16_t* out) {
  const Quad scale = {32768.0f, 32768.0f, 32768.0f, 32768.0f};
  const Quad low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
  const Quad high = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const QuadIndex sign = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  const Quad half = {0.5f, 0.5f, 0.5f, 0.5f};
  v *= scale;
  v = v < low ? low : v;
  v = v > high ? high : v;
  const Quad away =
      reinterpret_cast<Quad>((reinterpret_cast<QuadIndex>(v) & sign) | reinterpret_cast<QuadIndex>(half));
  const QuadIndex whole = __builtin_convertvector(v + away, QuadIndex);
  for (int lane = 0; lane < 4; ++lane) out[lane] = static_cast<std::int16_t>(whole[lane]);
}

inline __attribute__((always_inline)) void storeFloat(Quad v, float* out) { std::memcpy(out, &v, sizeof v); }

// The sums of eight vectors' lanes, [sum a, ..., sum h], each added in the order sums()
// adds them: the same steps, two vectors at a time in the two halves of a vector.
// (Results by reference, as load()'s.)
inline __attribute__((always_inline)) void pairFolded(Lanes& out, const Lanes& x, const Lanes& y) {
  // [halves of x added | halves of y added]: folded() of two vectors at once.
  out = __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11) +
        __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15);
}

inline __attribute__((always_inline)) void sums8(Lanes& out, const Lanes& a, const Lanes& b, const Lanes& c,
                                                 const Lanes& d, const Lanes& e, const Lanes& f,
                                                 const Lanes& g, const Lanes& h) {
  Lanes ae, bf, cg, dh;
  pairFolded(ae, a, e);
  pairFolded(bf, b, f);
  pairFolded(cg, c, g);
  pairFolded(dh, d, h);
  const Lanes abef = __builtin_shufflevector(ae, bf, 0, 8, 1, 9, 4, 12, 5, 13) +
                     __builtin_shufflevector(ae, bf, 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes cdgh = __builtin_shufflevector(cg, dh, 0, 8, 1, 9, 4, 12, 5, 13) +
                     __builtin_shufflevector(cg, dh, 2, 10, 3, 11, 6, 14, 7, 15);
  out = __builtin_shufflevector(abef, cdgh, 0, 1, 8, 9, 4, 5, 12, 13) +
        __builtin_shufflevector(abef, cdgh, 2, 3, 10, 11, 6, 7, 14, 15);
}

inline __attribute__((always_inline)) void storeEight(const Lanes& v, float* out) {
  std::memcpy(out, &v, sizeof v);
}

inline __attribute__((always_inline)) void storeEight(const Lanes& sums, std::int16_t* out) {
  typedef int Index __attribute__((vector_size(32)));
  typedef std::int16_t Shorts __attribute__((vector_size(16)));
  const Lanes scale = {32768.0f, 32768.0f, 32768.0f, 32768.0f, 32768.0f, 32768.0f, 32768.0f, 32768.0f};
  const Lanes low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f};
  const Lanes high = {32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const Index sign = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  const Lanes half = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  Lanes v = sums * scale;
  v = v < low ? low : v;
  v = v > high ? high : v;
  const Lanes away =
      reinterpret_cast<Lanes>((reinterpret_cast<Index>(v) & sign) | reinterpret_cast<Index>(half));
  const Shorts whole = __builtin_convertvector(__builtin_convertvector(v + away, Index), Shorts);
  std::memcpy(out, &whole, sizeof whole);
}

// The lane sums of N outputs that share the filter's loads: sums[o] holds, lane by lane,
// h[j] * x[o * step + j] added over j.
template <std::size_t N>
inline __attribute__((always_inline)) void accumulate(const float* h, std::size_t count, const float* x,
                                                      std::size_t step, Lanes (&sums)[N]) {
  for (Lanes& s : sums) s = Lanes{};
  for (std::size_t j = 0; j < count; j += kLanes) {
    Lanes t;
    load(t, h + j);
#pragma GCC unroll 8
    for (std::size_t o = 0; o < N; ++o) {
      Lanes v;
      load(v, x + o * step + j);
      sums[o] += t * v;
    }
  }
}

// y[k] = sum over j of h[j] * x[k * step + j], for k below n: the filter where each
// output falls, several outputs at a time (they share the loads of the filter), stored
// as float or 16-bit samples. `count` is a multiple of kTapBlock. Every output is summed
// the same way whichever group computes it. Groups of eight need sixteen vector registers
// (AVX): `Wide` says whether to use them.
template <bool Wide, typename Sample>
inline __attribute__((always_inline)) void filter(const float* h, std::size_t count, const float* x,
                                                  std::size_t step, std::size_t n, Sample* y) {
  std::size_t k = 0;
  if constexpr (Wide) {
    for (; k + 8 <= n; k += 8) {
      Lanes s[8];
      accumulate(h, count, x + k * step, step, s);
      Lanes eight;
      sums8(eight, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
      storeEight(eight, y + k);
    }
  }
  for (; k + 4 <= n; k += 4) {
    Lanes s[4];
    accumulate(h, count, x + k * step, step, s);
    const Quad four = sums(s[0], s[1], s[2], s[3]);
    if constexpr (std::is_same_v<Sample, float>) {
      storeFloat(four, y + k);
    } else {
      storeInt16(four, y + k);
    }
  }
  for (; k < n; ++k) {
    Lanes a[1];
    accumulate(h, count, x + k * step, step, a);
    const Lanes zero = {};
    const Quad one = sums(a[0], zero, zero, zero);
    if constexpr (std::is_same_v<Sample, float>) {
      y[k] = one[0];
    } else {
      std::int16_t four[4];
      storeInt16(one, four);
      y[k] = four[0];
    }
  }
}

// dst[i] = the average of the two samples of frame i of interleaved stereo x. (A
// template, as the helpers above, so that each caller compiles it for its own
// instruction set.)
template <int = 0>
inline __attribute__((always_inline)) void mixStereoBody(const float* x, std::size_t frames, float* dst) {
  // Eight frames at a time: the left and the right samples gathered, added, halved.
  const Lanes half = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  std::size_t i = 0;
  for (; i + kLanes <= frames; i += kLanes) {
    Lanes a, b;
    load(a, x + 2 * i);
    load(b, x + 2 * i + kLanes);
    const Lanes left = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    const Lanes right = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    const Lanes mixed = (left + right) * half;
    std::memcpy(dst + i, &mixed, sizeof mixed);
  }
  for (; i < frames; ++i) dst[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;
}

// The kernels, built for processors with AVX2 and FMA and for any x86-64.
struct Kernels {
  void (*mixStereo)(const float* x, std::size_t frames, float* dst);
  void (*filterToFloat)(const float* h, std::size_t count, const float* x, std::size_t step, std::size_t n,
                        float* y);
  void (*filterToInt16)(const float* h, std::size_t count, const float* x, std::size_t step, std::size_t n,
                        std::int16_t* y);
};

__attribute__((target("avx2,fma"))) void mixStereoAvx2(const float* x, std::size_t frames, float* dst) {
  mixStereoBody(x, frames, dst);
}
__attribute__((target("avx2,fma"))) void filterToFloatAvx2(const float* h, std::size_t count, const float* x,
                                                           std::size_t step, std::size_t n, float* y) {
  filter<true>(h, count, x, step, n, y);
}
__attribute__((target("avx2,fma"))) void filterToInt16Avx2(const float* h, std::size_t count, const float* x,
                                                           std::size_t step, std::size_t n, std::int16_t* y) {
  filter<true>(h, count, x, step, n, y);
}
void mixStereoPlain(const float* x, std::size_t frames, float* dst) { mixStereoBody(x, frames, dst); }
void filterToFloatPlain(const float* h, std::size_t count, const float* x, std::size_t step, std::size_t n,
                        float* y) {
  filter<false>(h, count, x, step, n, y);
}
void filterToInt16Plain(const float* h, std::size_t count, const float* x, std::size_t step, std::size_t n,
                        std::int16_t* y) {
  filter<false>(h, count, x, step, n, y);
}

const Kernels& kernels() {
  static const Kernels chosen = has_avx2_fma()
                                    ? Kernels{mixStereoAvx2, filterToFloatAvx2, filterToInt16Avx2}
                                    : Kernels{mixStereoPlain, filterToFloatPlain, filterToInt16Plain};
  return chosen;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Whole rate in Hz, or 0.
std::uint64_t wholeHz(double rate) {
  if (!(rate >= 1.0) || rate > 4294967295.0 || std::floor(rate) != rate) return 0;
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

bool Decimator::handles(const AudioFormat& from, const AudioFormat& to) {
  if (!from.valid() || !to.valid() || to.channels != 1) return false;
  const std::uint64_t in = wholeHz(from.sampleRate);
  const std::uint64_t out = wholeHz(to.sampleRate);
  if (in == 0 || out == 0 || in % out != 0) return false;
  const std::uint64_t factor = in / out;
  return factor >= 2 && factor <= kMaxFactor;
}

Decimator::Decimator(const AudioFormat& from, const AudioFormat& to)
    : from_(from),
      to_(to),
      factor_(static_cast<std::uint32_t>(wholeHz(from.sampleRate) / wholeHz(to.sampleRate))) {
  const std::uint32_t count = kTapsPerFactor * factor_ + 1;
  const double cutoff = kCutoff / factor_;  // cycles per input frame
  const double middle = (count - 1) / 2.0;
  const double pi = std::acos(-1.0);
  std::vector<double> h(count);
  double sum = 0.0;
  for (std::uint32_t n = 0; n < count; ++n) {
    const double t = n - middle;
    const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
    const double r = t / middle;
    h[n] = sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / besselI0(kKaiserBeta);
    sum += h[n];
  }
  // Gain 1 at 0 Hz. The filter is symmetric, so its reverse is itself; the zeros in
  // front weigh the oldest frames.
  const std::size_t padded = (count + kTapBlock - 1) / kTapBlock * kTapBlock;
  taps_.assign(padded - count, 0.0f);
  for (std::uint32_t n = 0; n < count; ++n) taps_.push_back(static_cast<float>(h[n] / sum));
  reset();
}

void Decimator::reset() {
  const std::size_t history = taps_.size() - 1;
  if (monoCapacity_ < history) {
    mono_.reset(new float[history]);
    monoCapacity_ = history;
  }
  std::fill(mono_.get(), mono_.get() + history, 0.0f);
  monoSize_ = history;
  next_ = history;
}

void Decimator::appendMono(const AudioBuffer& input) {
  const std::uint32_t frames = input.frameLength();
  if (monoSize_ + frames > monoCapacity_) {
    const std::size_t capacity = std::max(monoSize_ + frames, monoCapacity_ * 2);
    std::unique_ptr<float[]> grown(new float[capacity]);
    std::copy(mono_.get(), mono_.get() + monoSize_, grown.get());
    mono_ = std::move(grown);
    monoCapacity_ = capacity;
  }
  float* dst = mono_.get() + monoSize_;
  monoSize_ += frames;
  const std::uint32_t channels = from_.channels;
  const bool planar = !from_.interleaved && channels > 1;
  if (from_.type == SampleType::kFloat32) {
    const float scale = 1.0f / static_cast<float>(channels);
    if (channels == 1) {
      std::memcpy(dst, input.floatData(0), std::size_t{frames} * sizeof(float));
    } else if (planar) {
      std::memcpy(dst, input.floatData(0), std::size_t{frames} * sizeof(float));
      for (std::uint32_t c = 1; c < channels; ++c) {
        const float* x = input.floatData(c);
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] += x[i];
      }
      for (std::uint32_t i = 0; i < frames; ++i) dst[i] *= scale;
    } else if (channels == 2) {
      kernels().mixStereo(input.floatData(0), frames, dst);
    } else {
      const float* x = input.floatData(0);
      for (std::uint32_t i = 0; i < frames; ++i, x += channels) {
        float s = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) s += x[c];
        dst[i] = s * scale;
      }
    }
  } else {
    const float scale = 1.0f / (32768.0f * static_cast<float>(channels));
    for (std::uint32_t i = 0; i < frames; ++i) {
      std::int32_t s = 0;
      if (planar) {
        for (std::uint32_t c = 0; c < channels; ++c) s += input.int16Data(c)[i];
      } else {
        const std::int16_t* x = input.int16Data(0) + std::size_t{i} * channels;
        for (std::uint32_t c = 0; c < channels; ++c) s += x[c];
      }
      dst[i] = static_cast<float>(s) * scale;
    }
  }
}

std::uint32_t Decimator::process(const AudioBuffer& input, std::uint8_t* out, std::uint32_t room) {
  appendMono(input);
  const std::size_t count = taps_.size();
  // Outputs whose frame has arrived, as many as there is room for.
  std::size_t n = next_ < monoSize_ ? (monoSize_ - 1 - next_) / factor_ + 1 : 0;
  if (n > room) n = room;
  const float* first = mono_.get() + next_ + 1 - count;
  if (to_.type == SampleType::kFloat32) {
    kernels().filterToFloat(taps_.data(), count, first, factor_, n, reinterpret_cast<float*>(out));
  } else {
    kernels().filterToInt16(taps_.data(), count, first, factor_, n, reinterpret_cast<std::int16_t*>(out));
  }
  next_ += n * factor_;
  // Keep the history the next output needs and the frames not used up yet.
  const std::size_t drop = std::min(next_ + 1 - count, monoSize_);
  if (drop > 0) {
    std::memmove(mono_.get(), mono_.get() + drop, (monoSize_ - drop) * sizeof(float));
    monoSize_ -= drop;
    next_ -= drop;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace helper_io
