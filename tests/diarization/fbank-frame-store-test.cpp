// The stream's frame store gives every chunk exactly the features the chunk
// alone would give, computing each frame of the stream once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diarization/fbank-frame-store.h"
#include "diarization/fbank.h"
#include "diarization/streaming-session.h"
#include "tests/diarization/engine-fixture.h"
#include "tests/support/audio.h"

namespace {

using diarization::DiarizationEngine;
using diarization::fbank::FbankFrameStore;
using diarization::fbank::wespeaker_like_fbank;

// Bitwise equality, so NaN and signed zeros count too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(FbankFrameStoreTest, ChunksMatchTheirOwnFeatures) {
  const std::vector<float> audio = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  const int64_t total = static_cast<int64_t>(audio.size());
  const int32_t chunk = 3 * 16000;
  FbankFrameStore store(16000.0f, 80, 25.0f, 10.0f);
  struct Case {
    int64_t start;
    int32_t count;
    int64_t new_frames;  // frames the store computes for this chunk
  };
  const int32_t whole = 1 + (chunk - 400) / 160;  // 298 frames
  const Case cases[] = {
      {0, chunk, whole},                        // the stream's start
      {16000, chunk, 100},                      // one second later: 100 new frames
      {16000, chunk, 0},                        // the same chunk again
      {24000, chunk, 50},                       // half a step
      {24080, chunk, 0},                        // off the frame grid: computed alone
      {24160, chunk, 1},                        // back on the grid
      {5 * 16000, chunk, whole},                // past the frames held: starts over
      {total - chunk - (total - chunk) % 160, chunk, whole},  // the last grid chunk, up to the stream's end
      {16000, chunk, whole},                    // before the frames held: starts over
      {32000, 399, 0},                          // shorter than a frame
      {32000, 560, 0},                          // two frames, both held
  };
  for (const Case& c : cases) {
    std::vector<float> expected;
    int32_t expected_frames = -1;
    int32_t expected_bins = -1;
    wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, audio.data() + c.start, c.count, expected, expected_frames,
                         expected_bins);
    std::vector<float> actual(5, 1.0f);
    int32_t frames = -1;
    int32_t bins = -1;
    const int64_t before = store.frames_computed();
    store.chunk_features(c.start, audio.data() + c.start, c.count, actual, frames, bins);
    EXPECT_EQ(frames, expected_frames) << c.start;
    EXPECT_EQ(bins, expected_bins) << c.start;
    EXPECT_TRUE(same_bits(actual, expected)) << c.start;
    EXPECT_EQ(store.frames_computed() - before, c.new_frames) << c.start;
  }
  // Only the frames from the latest chunk on are held.
  EXPECT_LE(store.frames_held(), whole);
}

TEST(FbankFrameStoreTest, EngineEmbeddingsAreTheSameWithTheStore) {
  DiarizationEngine& engine = diartest::shared_engine();
  const std::vector<float>& audio = diartest::two_voices();
  const int32_t L = engine.chunk_num_samples;
  FbankFrameStore store(static_cast<float>(engine.embedding_sample_rate), engine.num_mel_bins, engine.frame_length_ms,
                        engine.frame_shift_ms);
  int32_t compared = 0;
  for (int64_t start = 0; start + L <= static_cast<int64_t>(audio.size()); start += 16000) {
    const float* chunk = audio.data() + start;
    const std::vector<float> scores = engine.run_segmentation_ort_single(chunk);
    const std::vector<float> alone = engine.run_embedding_ort_single(chunk, scores.data());
    const std::vector<float> shared = engine.run_embedding_ort_single(chunk, scores.data(), &store, start);
    EXPECT_TRUE(same_bits(alone, shared)) << start;
    ++compared;
  }
  EXPECT_GT(compared, 3);
  // A store made for other filter banks is not used.
  FbankFrameStore other(8000.0f, 80, 25.0f, 10.0f);
  const std::vector<float> scores = engine.run_segmentation_ort_single(audio.data());
  EXPECT_TRUE(same_bits(engine.run_embedding_ort_single(audio.data(), scores.data()),
                        engine.run_embedding_ort_single(audio.data(), scores.data(), &other, 0)));
  EXPECT_EQ(other.frames_computed(), 0);
}

TEST(FbankFrameStoreTest, SessionComputesEveryFrameOnce) {
  const std::vector<float>& voices = diartest::two_voices();
  std::vector<float> audio(30 * 16000);  // the recording and its start again: speech in every chunk
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = voices[i % voices.size()];
  diarization::StreamingDiarizationSession session(diartest::shared_engine(), {0.0, 1e18, 0.0});
  session.start_session();
  session.add_audio_chunk(audio.data(), audio.size(), 16000);
  session.end_session();
  // 21 whole chunks a second apart cover the stream's frames up to 30 s; the
  // tail is computed alone.
  EXPECT_EQ(session.frame_store().frames_computed(), 1 + (30 * 16000 - 400) / 160);
  session.start_session();
  EXPECT_EQ(session.frame_store().frames_held(), 0);
}

}  // namespace
