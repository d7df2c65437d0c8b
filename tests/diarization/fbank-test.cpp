// Filter banks against an independent NumPy transcription of the same
// computation on real speech, and the online computer's bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diarization/fbank.h"
#include "tests/support/audio.h"

namespace {

using diarization::fbank::FbankOptions;
using diarization::fbank::OnlineFbank;
using diarization::fbank::wespeaker_like_fbank;

// Each table holds frames * bins values, one frame after another. A default-constructed Reference,
// with 0 frames, means that the file could not be used.
struct Reference {
  int32_t frames = 0;
  int32_t bins = 0;
  std::vector<double> raw;
  std::vector<double> centred;
  std::vector<float> single;  // raw, computed in single precision throughout
};

const Reference& jfk_reference() {
  static const Reference ref = [] {
    // The file holds two 32-bit counts, then the raw and the centred tables in double and the
    // single-precision table in float, with no padding. Two frames of 80 bins would take 8 + 2 *
    // 160 * 8 + 160 * 4 = 3208 bytes.
    std::ifstream in(QV_FBANK_REFERENCE, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reference r;
    // A missing file reads as no bytes and ends here, and the test then stops at its check of the
    // frame count.
    if (bytes.size() < 8) return r;
    std::memcpy(&r.frames, bytes.data(), 4);
    std::memcpy(&r.bins, bytes.data() + 4, 4);
    const size_t n = static_cast<size_t>(r.frames) * static_cast<size_t>(r.bins);
    // The size must match exactly, so that a cut-off file or another layout isn't read as numbers.
    if (bytes.size() != 8 + 2 * n * sizeof(double) + n * sizeof(float)) return Reference{};
    r.raw.resize(n);
    r.centred.resize(n);
    r.single.resize(n);
    std::memcpy(r.raw.data(), bytes.data() + 8, n * sizeof(double));
    std::memcpy(r.centred.data(), bytes.data() + 8 + n * sizeof(double), n * sizeof(double));
    std::memcpy(r.single.data(), bytes.data() + 8 + 2 * n * sizeof(double), n * sizeof(float));
    return r;
  }();
  return ref;
}

// The frame length and shift stay at their defaults, which have to agree with the 25 ms and 10 ms
// passed to wespeaker_like_fbank, because both results are held against the same reference.
FbankOptions embedding_options() {
  FbankOptions opts;
  opts.frame_opts.samp_freq = 16000.0f;
  opts.mel_opts.num_bins = 80;
  return opts;
}

// The largest absolute difference between the two. It walks the length of expected, so actual must
// hold at least as many values.
double max_difference(const std::vector<float>& actual, const std::vector<double>& expected) {
  double worst = 0.0;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - expected[i]));
  return worst;
}

TEST(FbankTest, MatchesTheReferenceOnRealSpeech) {
  const Reference& ref = jfk_reference();
  ASSERT_GT(ref.frames, 1000);
  ASSERT_EQ(ref.bins, 80);
  const std::vector<float> audio = qvtest::read_wav_mono16(QV_SAMPLE_JFK);

  std::vector<float> out;
  int32_t frames = 0;
  int32_t bins = 0;
  wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, audio.data(), static_cast<int32_t>(audio.size()), out, frames,
                       bins);
  ASSERT_EQ(frames, ref.frames);
  ASSERT_EQ(bins, ref.bins);
  EXPECT_LE(max_difference(out, ref.centred), 1e-4);

  // The online computer's frames are the values before mean removal.
  OnlineFbank computer(embedding_options());
  std::vector<float> scaled(audio.size());
  // The online computer takes samples in the 16-bit range. A wrong scale would shift the log
  // energies by a constant, which the mean removal above hides but the raw comparison shows.
  for (size_t i = 0; i < audio.size(); ++i) scaled[i] = audio[i] * 32768.0f;
  computer.AcceptWaveform(16000.0f, scaled.data(), static_cast<int32_t>(scaled.size()));
  computer.InputFinished();
  ASSERT_EQ(computer.NumFramesReady(), ref.frames);
  std::vector<float> raw;
  for (int32_t f = 0; f < computer.NumFramesReady(); ++f) {
    // GetFrame is called twice to form one range, which relies on both calls giving the same
    // storage.
    raw.insert(raw.end(), computer.GetFrame(f), computer.GetFrame(f) + computer.Dim());
  }
  EXPECT_LE(max_difference(raw, ref.raw), 1e-4);

  // Against the computation in single precision throughout: the frames'
  // arithmetic is done in double here, the triangular weights are the same,
  // so the two differ by the rounding of the single-precision steps alone,
  // which is largest in the log of the weakest bins.
  double total = 0.0;
  for (size_t i = 0; i < raw.size(); ++i) total += std::fabs(static_cast<double>(raw[i]) - ref.single[i]);
  // The mean is held far tighter than the worst case below, so a small error spread over all bins
  // fails even when no single value stands out.
  EXPECT_LE(total / static_cast<double>(raw.size()), 2e-6);
  std::vector<double> single(ref.single.begin(), ref.single.end());
  EXPECT_LE(max_difference(raw, single), 1e-3);
}

TEST(FbankTest, PiecewiseInputGivesTheSameFrames) {
  std::vector<float> audio = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  audio.resize(16000 * 2);
  for (float& v : audio) v *= 32768.0f;
  OnlineFbank whole(embedding_options());
  whole.AcceptWaveform(16000.0f, audio.data(), static_cast<int32_t>(audio.size()));
  OnlineFbank pieces(embedding_options());
  // The first two pieces complete a 400-sample frame exactly, 160 is one shift, 7 is less than a
  // shift, and the longer ones span several frames. The last piece is cut to what remains.
  const int32_t sizes[] = {1, 399, 160, 7, 1000, 3333};
  size_t at = 0;
  for (size_t k = 0; at < audio.size(); ++k) {
    const int32_t n = std::min<int32_t>(sizes[k % 6], static_cast<int32_t>(audio.size() - at));
    pieces.AcceptWaveform(16000.0f, audio.data() + at, n);
    at += static_cast<size_t>(n);
  }
  whole.InputFinished();
  pieces.InputFinished();
  // 1 + 31600 / 160 is 198 in integer division; the half shift left at the end makes no frame.
  ASSERT_EQ(whole.NumFramesReady(), 1 + (32000 - 400) / 160);
  ASSERT_EQ(pieces.NumFramesReady(), whole.NumFramesReady());
  for (int32_t f = 0; f < whole.NumFramesReady(); ++f) {
    // Equality is exact, so how the input is split must not change even the rounding.
    for (int32_t b = 0; b < whole.Dim(); ++b) ASSERT_EQ(pieces.GetFrame(f)[b], whole.GetFrame(f)[b]) << f << " " << b;
  }
}

TEST(FbankTest, FrameCountsAndEdges) {
  struct Case {
    int32_t samples;
    int32_t frames;
  };
  // The counts sit on both sides of each limit: 399 samples are one short of a frame, and the
  // second frame needs 400 + 160 = 560.
  const Case cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
  for (const Case& c : cases) {
    const std::vector<float> audio(static_cast<size_t>(c.samples), 0.25f);
    // The output starts with old values, which must be gone even when there are no frames. The bin
    // count is 0 in that case, so the size still equals frames * bins.
    std::vector<float> out(3, 1.0f);
    int32_t frames = -1;
    int32_t bins = -1;
    wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, audio.data(), c.samples, out, frames, bins);
    EXPECT_EQ(frames, c.frames) << c.samples;
    EXPECT_EQ(bins, c.frames > 0 ? 80 : 0) << c.samples;
    EXPECT_EQ(out.size(), static_cast<size_t>(frames) * static_cast<size_t>(bins)) << c.samples;
  }
}

TEST(FbankTest, SilenceIsFlooredAtTheFloatEpsilon) {
  OnlineFbank computer(embedding_options());
  const std::vector<float> zeros(800, 0.0f);
  computer.AcceptWaveform(16000.0f, zeros.data(), 800);
  // The frames are ready without InputFinished: 800 samples give 1 + 400 / 160 = 3.
  ASSERT_EQ(computer.NumFramesReady(), 3);
  for (int32_t b = 0; b < computer.Dim(); ++b) {
    // The log of zero energy would be minus infinity; the floor makes it about -15.94.
    EXPECT_FLOAT_EQ(computer.GetFrame(2)[b], std::log(std::numeric_limits<float>::epsilon()));
  }
}

TEST(FbankTest, RejectsWhatItCannotCompute) {
  OnlineFbank computer(embedding_options());
  const float sample = 0.0f;
  // The rate must be the one the computer was built for; it does not resample.
  EXPECT_THROW(computer.AcceptWaveform(8000.0f, &sample, 1), std::invalid_argument);
  EXPECT_THROW(computer.GetFrame(0), std::out_of_range);
  FbankOptions dithered = embedding_options();
  dithered.frame_opts.dither = 1.0f;
  // Options that can't be honoured are refused by the constructor, before any audio is fed.
  EXPECT_THROW(OnlineFbank{dithered}, std::invalid_argument);
  FbankOptions unknown_window = embedding_options();
  unknown_window.frame_opts.window_type = "kaiser";
  EXPECT_THROW(OnlineFbank{unknown_window}, std::invalid_argument);
}

}  // namespace
