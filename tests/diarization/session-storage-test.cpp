// Where a streaming session keeps its data: the chunk cache (every analysed
// chunk once, by ascending key, in two arrays that a refresh clusters in
// place) and the audio of a whole recording diarized in one call, read where
// the caller holds it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "diarization/streaming-session.h"
#include "tests/diarization/engine-fixture.h"

namespace {

using diarization::CachedChunk;
using diarization::ChunkCache;
using diarization::StreamingDiarizationSession;
using diarization::StreamingDiarizationSnapshot;
using diarization::StreamingDiarizationTurn;

// A chunk of two scores and one embedding value, all `v`.
CachedChunk chunk_of(float v) { return {{v, v}, {v}}; }

// 25 s: the recording, then its start again.
std::vector<float> recording_25s() {
  const std::vector<float>& voices = diartest::two_voices();
  std::vector<float> audio(25 * 16000 + 123);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = voices[i % voices.size()];
  return audio;
}

// Keys and first scores of the cache, in storage order.
std::vector<std::pair<int64_t, float>> contents(const ChunkCache& cache) {
  std::vector<std::pair<int64_t, float>> out;
  std::vector<float> scratch(cache.segmentation_size());
  for (size_t i = 0; i < cache.size(); ++i)
    out.emplace_back(cache.key(i), cache.scores(i).chunk(0, scratch.data())[0]);
  return out;
}

TEST(ChunkCacheTest, KeepsChunksByKeyInOneRun) {
  ChunkCache cache;
  cache.put(32000, chunk_of(2));
  cache.put(0, chunk_of(0));  // out of order: goes first
  cache.put(48000, chunk_of(3));
  cache.put(16000, chunk_of(1));
  using Contents = std::vector<std::pair<int64_t, float>>;
  EXPECT_EQ(contents(cache), (Contents{{0, 0}, {16000, 1}, {32000, 2}, {48000, 3}}));
  // The arrays are contiguous: chunk i starts i chunks after chunk 0.
  std::vector<float> scratch(2);
  EXPECT_EQ(cache.scores(3).chunk(0, scratch.data()), cache.scores(0).chunk(3, scratch.data()));
  EXPECT_EQ(cache.embeddings(3), cache.embeddings(0) + 3);
  EXPECT_EQ(cache.embeddings(2)[0], 2.0f);

  cache.put(16000, chunk_of(9));  // the same key replaces
  EXPECT_EQ(contents(cache), (Contents{{0, 0}, {16000, 9}, {32000, 2}, {48000, 3}}));
  EXPECT_TRUE(cache.contains(32000));
  EXPECT_FALSE(cache.contains(32001));
  EXPECT_EQ(cache.lower_bound(16001), 2u);
  EXPECT_EQ(cache.lower_bound(48001), 4u);

  cache.erase(32000);
  cache.erase(5);  // no such key
  EXPECT_EQ(contents(cache), (Contents{{0, 0}, {16000, 9}, {48000, 3}}));
  cache.erase_below(16001);
  EXPECT_EQ(contents(cache), (Contents{{48000, 3}}));

  EXPECT_THROW(cache.put(64000, {{1, 1, 1}, {1}}), std::runtime_error);
  EXPECT_EQ(contents(cache), (Contents{{48000, 3}}));
  cache.clear();
  cache.put(0, {{1, 1, 1}, {1}});  // an empty cache takes any sizes
  EXPECT_EQ(cache.segmentation_size(), 3u);
}

TEST(ChunkCacheTest, ScoresOfZeroAndOneAreKeptAsBits) {
  // 589 frames x 3 speakers: chunks end inside a 64-bit word.
  const size_t n = 589 * 3;
  std::vector<CachedChunk> chunks(3);
  for (size_t c = 0; c < chunks.size(); ++c) {
    chunks[c].segmentation.resize(n);
    for (size_t i = 0; i < n; ++i) chunks[c].segmentation[i] = ((i * 7 + c) % 5 == 0) ? 1.0f : 0.0f;
    chunks[c].embeddings = {static_cast<float>(c)};
  }
  ChunkCache cache;
  for (size_t c = 0; c < chunks.size(); ++c) cache.put(static_cast<int64_t>(c) * 16000, chunks[c]);
  EXPECT_TRUE(cache.scores_as_bits());
  std::vector<float> scratch(n);
  auto scores_of = [&](size_t c) {
    const float* p = cache.scores(0).chunk(c, scratch.data());
    return std::vector<float>(p, p + n);
  };
  for (size_t c = 0; c < chunks.size(); ++c) EXPECT_EQ(scores_of(c), chunks[c].segmentation) << c;

  // Any other score (here -0, whose sign bits would lose) turns them all into floats.
  CachedChunk other = chunks[0];
  other.segmentation[5] = -0.0f;
  cache.put(8000, other);
  EXPECT_FALSE(cache.scores_as_bits());
  EXPECT_EQ(scores_of(0), chunks[0].segmentation);
  EXPECT_TRUE(std::signbit(scores_of(1)[5]));
  EXPECT_EQ(scores_of(3), chunks[2].segmentation);
  EXPECT_EQ(cache.embeddings(3)[0], 2.0f);
  cache.clear();
  cache.put(0, chunks[1]);
  EXPECT_TRUE(cache.scores_as_bits());
}

TEST(ChunkCacheTest, ClusteringReadsBitsAsTheScoresThemselves) {
  diarization::DiarizationEngine& engine = diartest::shared_engine();
  const std::vector<float> audio = recording_25s();
  ChunkCache cache;
  std::vector<float> segmentation, embeddings;
  for (int64_t start = 0; start + 160000 <= static_cast<int64_t>(audio.size()); start += 16000) {
    CachedChunk chunk;
    chunk.segmentation = engine.run_segmentation_ort_single(audio.data() + start);
    chunk.embeddings = engine.run_embedding_ort_single(audio.data() + start, chunk.segmentation.data());
    cache.put(start, chunk);
    segmentation.insert(segmentation.end(), chunk.segmentation.begin(), chunk.segmentation.end());
    embeddings.insert(embeddings.end(), chunk.embeddings.begin(), chunk.embeddings.end());
  }
  ASSERT_TRUE(cache.scores_as_bits());
  const int32_t C = static_cast<int32_t>(cache.size());
  diarization::DiarizationProfile profile;
  const auto from_bits =
      engine.cluster_and_decode(cache.scores(0), cache.embeddings(0), C, profile, 1.0, 0.0);
  const auto from_floats = engine.cluster_and_decode(segmentation, embeddings, C, profile, 1.0, 0.0);
  ASSERT_FALSE(from_floats.empty());
  ASSERT_EQ(from_bits.size(), from_floats.size());
  for (size_t i = 0; i < from_bits.size(); ++i) {
    EXPECT_EQ(from_bits[i].start, from_floats[i].start);
    EXPECT_EQ(from_bits[i].end, from_floats[i].end);
    EXPECT_EQ(from_bits[i].speaker, from_floats[i].speaker);
  }
}

bool same_turns(const std::vector<StreamingDiarizationTurn>& a,
                const std::vector<StreamingDiarizationTurn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].speaker != b[i].speaker ||
        a[i].stamp != b[i].stamp) {
      return false;
    }
  }
  return true;
}

TEST(SessionAudioTest, AWholeRecordingIsReadWhereItLies) {
  const std::vector<float> audio = recording_25s();
  StreamingDiarizationSession copied(diartest::shared_engine(), {0.0, 1e18, 0.0});
  copied.start_session();
  copied.add_audio_chunk(audio.data(), audio.size(), 16000);
  const StreamingDiarizationSnapshot expected = copied.end_session();

  StreamingDiarizationSession borrowing(diartest::shared_engine(), {0.0, 1e18, 0.0});
  borrowing.start_session();
  auto caller = std::make_unique<std::vector<float>>(audio);
  const StreamingDiarizationSnapshot got =
      borrowing.end_session_with_audio(caller->data(), caller->size(), 16000);
  ASSERT_FALSE(expected.turns.empty());
  EXPECT_TRUE(same_turns(got.turns, expected.turns));
  // The copying session held the whole recording; the borrowing one never
  // held more than what it keeps (12 s of the 25 s).
  ASSERT_LT(copied.buffered_samples(), audio.size() / 2);
  EXPECT_GE(copied.peak_buffer_storage(), audio.size());
  EXPECT_LT(borrowing.peak_buffer_storage(), audio.size() / 2);
  EXPECT_GE(borrowing.peak_buffer_storage(), borrowing.buffered_samples());
  EXPECT_EQ(got.refresh_count, expected.refresh_count);
  EXPECT_EQ(got.processed_s, expected.processed_s);
  EXPECT_EQ(borrowing.chunks_cached(), copied.chunks_cached());
  EXPECT_EQ(borrowing.buffered_samples(), copied.buffered_samples());
  EXPECT_EQ(borrowing.buffer_start_sample(), copied.buffer_start_sample());

  // The session keeps its own copy of what it still holds: the caller's
  // samples may go, and more audio continues from the kept ones.
  caller.reset();
  const std::vector<float> more(audio.begin(), audio.begin() + 7 * 16000);
  copied.add_audio_chunk(more.data(), more.size(), 16000);
  borrowing.add_audio_chunk(more.data(), more.size(), 16000);
  EXPECT_TRUE(same_turns(borrowing.end_session().turns, copied.end_session().turns));
}

TEST(SessionAudioTest, OtherPiecesAreCopiedAsBefore) {
  const std::vector<float> audio = recording_25s();
  const struct {
    const char* what;
    size_t first;  // samples added before, at 16 kHz
    int32_t rate;  // of the last piece
  } cases[] = {{"after buffered audio", 3 * 16000, 16000}, {"at another rate", 0, 8000}};
  for (const auto& c : cases) {
    std::vector<float> last(audio.begin() + static_cast<ptrdiff_t>(c.first), audio.end());
    if (c.rate == 8000) {
      for (size_t i = 0; i < last.size() / 2; ++i) last[i] = last[2 * i];
      last.resize(last.size() / 2);
    }
    StreamingDiarizationSession copied(diartest::shared_engine(), {0.0, 1e18, 0.0});
    StreamingDiarizationSession other(diartest::shared_engine(), {0.0, 1e18, 0.0});
    for (StreamingDiarizationSession* s : {&copied, &other}) {
      s->start_session();
      s->add_audio_chunk(audio.data(), c.first, 16000);
    }
    copied.add_audio_chunk(last.data(), last.size(), c.rate);
    const StreamingDiarizationSnapshot expected = copied.end_session();
    const StreamingDiarizationSnapshot got = other.end_session_with_audio(last.data(), last.size(), c.rate);
    std::fill(last.begin(), last.end(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(same_turns(got.turns, expected.turns)) << c.what;
    EXPECT_TRUE(same_turns(other.end_session().turns, copied.end_session().turns)) << c.what;
  }
}

}  // namespace
