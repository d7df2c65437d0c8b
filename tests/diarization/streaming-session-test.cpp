// The streaming session: configuration, chunk caching and buffer trimming,
// one-pass and incremental diarization of real two-voice audio, relabelling
// and freezing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/streaming-session.h"
#include "tests/diarization/engine-fixture.h"
#include "tests/support/audio.h"

namespace {

using diarization::StreamingDiarizationConfig;
using diarization::StreamingDiarizationSession;
using diarization::StreamingDiarizationSnapshot;
using diarization::StreamingDiarizationTurn;
using diartest::shared_engine;

std::string cadence_error(double cadence) {
  try {
    StreamingDiarizationSession session(shared_engine(), {cadence, 2.0, 0.0});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(StreamingSessionTest, AnalyzeCadence) {
  const std::string error = "StreamingDiarizationConfig::analyze_cadence must be >0 and <=10";
  EXPECT_EQ(cadence_error(0.0), "");
  EXPECT_EQ(cadence_error(10.0), "");
  EXPECT_EQ(cadence_error(0.5), "");
  for (double bad : {10.5, -1.0, std::nan("")}) EXPECT_EQ(cadence_error(bad), error) << bad;
  StreamingDiarizationSession session(shared_engine(), {0.0, 2.0, 0.0});
  EXPECT_DOUBLE_EQ(session.cadence(), 1.0);
}

TEST(StreamingSessionTest, RefreshInterval) {
  const struct {
    double cluster_cadence;
    int32_t every;
  } cases[] = {{2.5, 2}, {3.5, 4}, {1e18, std::numeric_limits<int32_t>::max()}, {0.0, 1}, {-3.0, 1},
               {std::nan(""), 1}};
  for (const auto& c : cases) {
    StreamingDiarizationSession session(shared_engine(), {1.0, c.cluster_cadence, 0.0});
    EXPECT_EQ(session.refresh_every(), c.every) << c.cluster_cadence;
  }
}

TEST(StreamingSessionTest, EmptyPiecesAndBadRates) {
  StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
  session.start_session();
  const float sample = 0.1f;
  // An empty piece, whatever its rate, only publishes the seconds received.
  const struct {
    const float* samples;
    size_t count;
    int32_t rate;
  } empty[] = {{nullptr, 100, 16000}, {&sample, 0, 16000}, {&sample, 0, 0}, {nullptr, 0, -8000}};
  double seconds = 0.0;
  for (const auto& piece : empty) {
    seconds += 2.5;
    session.set_total_seconds_for_test(seconds);
    session.add_audio_chunk(piece.samples, piece.count, piece.rate);
    EXPECT_DOUBLE_EQ(session.processed_s(), seconds) << piece.count << " samples at " << piece.rate;
  }
  EXPECT_EQ(session.buffered_samples(), 0u);
  EXPECT_EQ(session.chunks_cached(), 0);
  EXPECT_EQ(session.refresh_count(), 0);
  session.start_session();
  try {
    session.add_audio_chunk(&sample, 1, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StreamingDiarizationSession: sample_rate must be positive");
  }
  EXPECT_EQ(session.buffered_samples(), 0u);
  EXPECT_EQ(session.refresh_count(), 0);
}

// Turns of one speaker closer than `gap` merged, turns shorter than `shortest` dropped.
std::vector<StreamingDiarizationTurn> tidy(const std::vector<StreamingDiarizationTurn>& turns, double gap,
                                           double shortest) {
  std::vector<StreamingDiarizationTurn> out;
  for (const auto& t : turns) {
    if (t.end - t.start < shortest) continue;
    if (!out.empty() && out.back().speaker == t.speaker && t.start - out.back().end < gap) {
      out.back().end = std::max(out.back().end, t.end);
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// The recording's four turns come back with two alternating speakers and
// boundaries within half a second of the truth.
void expect_true_turns(const std::vector<StreamingDiarizationTurn>& turns) {
  const auto& truth = diartest::two_voice_turns();
  const std::vector<StreamingDiarizationTurn> found = tidy(turns, 0.5, 0.1);
  ASSERT_EQ(found.size(), truth.size());
  std::map<std::string, int32_t> speaker_of;
  for (size_t i = 0; i < truth.size(); ++i) {
    EXPECT_NEAR(found[i].start, truth[i].start, 0.5) << i;
    EXPECT_NEAR(found[i].end, truth[i].end, 0.5) << i;
    auto known = speaker_of.emplace(truth[i].voice, found[i].speaker);
    EXPECT_EQ(known.first->second, found[i].speaker) << i;
  }
  ASSERT_EQ(speaker_of.size(), 2u);
  EXPECT_NE(speaker_of["low"], speaker_of["high"]);
}

TEST(StreamingSessionTest, WholeChunksAndTailOfABufferAroundOneChunk) {
  // A buffer holds a whole chunk from L samples on and a zero-padded tail
  // whenever its end is off the chunk grid; the tail is clustered, never cached.
  const int64_t L = shared_engine().chunk_num_samples;
  const struct {
    int64_t samples;
    int64_t whole;             // chunks cached by the piece
    int64_t clustered_at_end;  // whole chunks and the tail
  } cases[] = {{L - 1, 0, 1}, {L, 1, 1}, {L + 1, 1, 2}};
  for (const auto& c : cases) {
    StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
    session.start_session();
    session.add_audio_chunk(diartest::two_voices().data(), static_cast<size_t>(c.samples), 16000);
    EXPECT_EQ(session.chunks_cached(), c.whole) << c.samples;
    // The first refresh takes the tail only when the piece gave no whole chunk.
    EXPECT_EQ(session.chunks_clustered(), 1) << c.samples;
    session.end_session();
    EXPECT_EQ(session.chunks_cached(), c.whole) << c.samples;
    EXPECT_EQ(session.chunks_clustered(), c.clustered_at_end) << c.samples;
    EXPECT_EQ(session.cached_chunk_count(), static_cast<size_t>(c.whole)) << c.samples;
  }
}

TEST(StreamingSessionTest, OnePassOverThirtySeconds) {
  std::vector<float> audio = diartest::two_voices();
  audio.resize(30 * 16000, 0.0f);
  StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
  session.start_session();
  session.add_audio_chunk(audio.data(), audio.size(), 16000);
  EXPECT_EQ(session.chunks_cached(), 1);
  EXPECT_EQ(session.refresh_count(), 1);
  const StreamingDiarizationSnapshot snapshot = session.end_session();
  EXPECT_EQ(session.chunks_cached(), 21);
  EXPECT_EQ(snapshot.refresh_count, 2);
  EXPECT_DOUBLE_EQ(snapshot.processed_s, 30.0);
  // Only the buffer the chunk grid still needs is kept: two cadences plus a chunk.
  EXPECT_EQ(session.buffer_start_sample() + static_cast<int64_t>(session.buffered_samples()), 30 * 16000);
  EXPECT_LE(session.buffered_samples(), 12u * 16000u);
  expect_true_turns(snapshot.turns);
  for (const auto& t : snapshot.turns) EXPECT_GT(t.stamp, 0.0);
}

TEST(StreamingSessionTest, OneVoiceAndSilence) {
  const std::vector<float> jfk = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
  session.start_session();
  session.add_audio_chunk(jfk.data(), jfk.size(), 16000);
  const StreamingDiarizationSnapshot one = session.end_session();
  ASSERT_FALSE(one.turns.empty());
  for (const auto& t : one.turns) EXPECT_EQ(t.speaker, one.turns[0].speaker);

  session.start_session();
  const std::vector<float> silence(5 * 16000, 0.0f);
  session.add_audio_chunk(silence.data(), silence.size(), 16000);
  const StreamingDiarizationSnapshot none = session.end_session();
  EXPECT_TRUE(none.turns.empty());
  EXPECT_EQ(none.refresh_count, 2);
}

TEST(StreamingSessionTest, IncrementalWithAWindowKeepsLabelsStable) {
  const std::vector<float>& audio = diartest::two_voices();
  StreamingDiarizationSession session(shared_engine(), {1.0, 2.0, 30.0});
  session.start_session();
  const size_t piece = 8000;  // half a second
  int32_t refreshes = 0;
  for (size_t at = 0; at < audio.size(); at += piece) {
    session.add_audio_chunk(audio.data() + at, std::min(piece, audio.size() - at), 16000);
    refreshes = session.refresh_count();
  }
  EXPECT_GT(refreshes, 2);
  const StreamingDiarizationSnapshot snapshot = session.end_session();
  EXPECT_EQ(snapshot.refresh_count, refreshes + 1);
  expect_true_turns(snapshot.turns);
  // With a window, labels are numbered by first appearance from 0.
  EXPECT_EQ(tidy(snapshot.turns, 0.5, 0.1).front().speaker, 0);
  // The first turn has not moved since it was first published: it keeps the
  // stamp of that early refresh.
  EXPECT_LT(snapshot.turns.front().stamp, 12.0);
}

TEST(StreamingSessionTest, AFailedRefreshIsTriedAgainByTheNextPiece) {
  // Refreshes every two new chunks: after the first piece, then at 11 s and 13 s.
  const std::vector<float>& audio = diartest::two_voices();
  StreamingDiarizationSession session(shared_engine(), {1.0, 2.0, 0.0});
  session.start_session();
  const size_t second = 16000;
  for (size_t at = 0; at < 12 * second; at += second) session.add_audio_chunk(audio.data() + at, second, 16000);
  ASSERT_EQ(session.refresh_count(), 2);
  const std::vector<StreamingDiarizationTurn> published = session.turns();
  ASSERT_FALSE(published.empty());

  struct FailingClustering {
    FailingClustering() { shared_engine().export_includes_powerset_to_multilabel = false; }
    ~FailingClustering() { shared_engine().export_includes_powerset_to_multilabel = true; }
  };
  {
    FailingClustering failing;
    EXPECT_THROW(session.add_audio_chunk(audio.data() + 12 * second, second, 16000), std::runtime_error);
  }
  EXPECT_EQ(session.chunks_cached(), 4);
  EXPECT_EQ(session.refresh_count(), 2);
  ASSERT_EQ(session.turns().size(), published.size());
  for (size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(session.turns()[i].start, published[i].start) << i;
    EXPECT_EQ(session.turns()[i].end, published[i].end) << i;
    EXPECT_EQ(session.turns()[i].stamp, published[i].stamp) << i;
  }
  // One more chunk: still two since the last refresh that succeeded.
  session.add_audio_chunk(audio.data() + 13 * second, second, 16000);
  EXPECT_EQ(session.refresh_count(), 3);
}

TEST(StreamingSessionTest, EvictionKeepsThreeChunkLengthsBeforeTheWindow) {
  // Chunks every 5 s, a refresh with each, a window of 1 s: a refresh at t
  // seconds freezes up to t - 1, and the cache keeps every chunk from
  // t - 1 - 3 x 10 s on.
  StreamingDiarizationSession session(shared_engine(), {5.0, 5.0, 1.0});
  session.start_session();
  const std::vector<float> piece(5 * 16000, 0.0f);
  const struct {
    int32_t seconds;
    size_t cached;
  } expected[] = {{5, 0}, {10, 1}, {15, 2}, {20, 3}, {25, 4}, {30, 5}, {35, 5}, {40, 5}, {45, 5}};
  for (const auto& e : expected) {
    session.add_audio_chunk(piece.data(), piece.size(), 16000);
    EXPECT_EQ(session.cached_chunk_count(), e.cached) << e.seconds << " s";
  }
  EXPECT_EQ(session.chunks_cached(), 8);
}

TEST(StreamingSessionTest, ResampledInputGivesTheSameSpeakers) {
  const std::vector<float>& audio = diartest::two_voices();
  std::vector<float> at8k(audio.size() / 2);
  for (size_t i = 0; i < at8k.size(); ++i) at8k[i] = audio[2 * i];
  StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
  session.start_session();
  session.add_audio_chunk(at8k.data(), at8k.size(), 8000);
  const StreamingDiarizationSnapshot snapshot = session.end_session();
  EXPECT_NEAR(snapshot.processed_s, audio.size() / 16000.0, 1e-3);
  expect_true_turns(snapshot.turns);
}

TEST(StreamingSessionTest, RelabellingFollowsOverlap) {
  StreamingDiarizationSession session(shared_engine(), {1.0, 2.0, 60.0});
  std::vector<StreamingDiarizationTurn> first = {{0, 2, 7, 0}, {2, 4, 3, 0}, {4, 5, 7, 0}};
  session.relabel_active_turns(first);
  EXPECT_EQ(first[0].speaker, 0);
  EXPECT_EQ(first[1].speaker, 1);
  EXPECT_EQ(first[2].speaker, 0);
  // The next refresh swaps the clustering's labels and adds a speaker.
  std::vector<StreamingDiarizationTurn> next = {{0, 2, 1, 0}, {2, 4, 0, 0}, {4, 6, 1, 0}, {6, 7, 2, 0}};
  session.relabel_active_turns(next);
  EXPECT_EQ(next[0].speaker, 0);
  EXPECT_EQ(next[1].speaker, 1);
  EXPECT_EQ(next[2].speaker, 0);
  EXPECT_EQ(next[3].speaker, 2);

  StreamingDiarizationSession no_window(shared_engine(), {1.0, 2.0, 0.0});
  std::vector<StreamingDiarizationTurn> kept = {{0, 2, 7, 0}};
  no_window.relabel_active_turns(kept);
  EXPECT_EQ(kept[0].speaker, 7);
}

TEST(StreamingSessionTest, ARefreshedTurnKeepsItsFirstStampOnlyWhileItStaysPut) {
  // The previous refresh published its turns at 30 s of input, the next one
  // publishes a single turn at 40 s.
  using diarization::DiarizationTurn;
  const struct {
    const char* what;
    std::vector<DiarizationTurn> previous;
    DiarizationTurn turn;
    double stamp;
  } cases[] = {
      {"unchanged", {{10, 20, 0}}, {10, 20, 0}, 30},
      {"both ends 0.125 s later", {{10, 20, 0}}, {10.125, 20.125, 0}, 30},
      {"start 0.25 s later", {{10, 20, 0}}, {10.25, 20, 0}, 40},
      {"end 0.25 s earlier", {{10, 20, 0}}, {10, 19.75, 0}, 40},
      {"overlap score 0.2", {{2, 2.1875, 0}}, {2.125, 2.3125, 0}, 30},
      {"overlap score 0.19", {{2, 2.2938, 0}}, {2.2, 2.4938, 0}, 40},
      {"another speaker", {{10, 20, 1}}, {10, 20, 0}, 40},
      {"no overlap", {{10, 20, 0}}, {20, 20.2, 0}, 40},
      {"best overlap with another speaker", {{10, 20, 1}, {10.2, 20.2, 0}}, {10, 20, 0}, 40},
      {"equal overlaps, the first wins", {{9.875, 19.875, 1}, {10.125, 20.125, 0}}, {10, 20, 0}, 40},
  };
  for (const auto& c : cases) {
    StreamingDiarizationSession session(shared_engine(), {0.0, 1e18, 0.0});
    session.set_total_seconds_for_test(30.0);
    session.publish_refresh_turns(c.previous);
    session.set_total_seconds_for_test(40.0);
    session.publish_refresh_turns({c.turn});
    ASSERT_EQ(session.turns().size(), 1u) << c.what;
    EXPECT_EQ(session.turns()[0].stamp, c.stamp) << c.what;
  }
}

TEST(StreamingSessionTest, FrozenTurnsAreKeptOnce) {
  std::vector<StreamingDiarizationTurn> list;
  StreamingDiarizationSession::append_frozen_turn_if_new(list, {1.0, 2.0, 0, 0});
  StreamingDiarizationSession::append_frozen_turn_if_new(list, {1.04, 2.04, 0, 0});
  EXPECT_EQ(list.size(), 1u);
  StreamingDiarizationSession::append_frozen_turn_if_new(list, {1.06, 2.0, 0, 0});
  StreamingDiarizationSession::append_frozen_turn_if_new(list, {1.0, 2.0, 1, 0});
  EXPECT_EQ(list.size(), 3u);

  // Turns that end before the window are frozen; later refreshes keep them.
  StreamingDiarizationSession session(shared_engine(), {1.0, 2.0, 10.0});
  session.set_total_seconds_for_test(25.0);
  session.merge_frozen_and_active_turns({{1, 3, 0, 0}, {12, 20, 1, 0}});
  ASSERT_EQ(session.turns().size(), 2u);
  session.set_total_seconds_for_test(40.0);
  session.merge_frozen_and_active_turns({{12, 20, 1, 0}, {35, 38, 1, 0}});
  session.set_total_seconds_for_test(60.0);
  session.merge_frozen_and_active_turns({{12, 20, 1, 0}, {35, 38, 1, 0}});
  ASSERT_EQ(session.turns().size(), 3u);
  EXPECT_DOUBLE_EQ(session.turns()[0].start, 1.0);
  EXPECT_DOUBLE_EQ(session.turns()[1].start, 12.0);
  EXPECT_DOUBLE_EQ(session.turns()[2].start, 35.0);
}

}  // namespace
