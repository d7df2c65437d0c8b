// Speaker turns of audio that arrives in pieces: a sliding buffer at the
// engine's rate, every chunk analysed once and cached under its absolute
// start sample, periodic re-clustering of the cached chunks with labels kept
// stable between refreshes, turns frozen once they leave the window, and a
// first-seen stamp on every published turn.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "diarization/chunk-scores.h"
#include "diarization/engine.h"
#include "diarization/fbank-frame-store.h"

namespace diarization {

struct StreamingDiarizationConfig {
  double analyze_cadence = 0.0;     // seconds between chunk starts; 0: the engine's chunk step
  double cluster_cadence = 2.0;     // seconds of new chunks between refreshes
  double cluster_window_sec = 0.0;  // seconds of audio re-clustered; 0: everything
};

struct StreamingDiarizationTurn {
  double start = 0.0;
  double end = 0.0;
  int32_t speaker = 0;
  double stamp = 0.0;  // session seconds received when the turn was first published
};

// The distinct speakers of `turns`, in order of first appearance.
std::vector<int32_t> labels_in_order(const std::vector<StreamingDiarizationTurn>& turns);

// Matches speakers of `turns` (the labels in `labels`) to speakers of `previous` (those in
// `previous_labels`) by their total overlap in time: the largest overlap first, each label
// used once, no pair without overlap. Returns (label, previous label) pairs.
std::vector<std::pair<int32_t, int32_t>> match_labels_by_overlap(const std::vector<StreamingDiarizationTurn>& turns,
                                                                 const std::vector<int32_t>& labels,
                                                                 const std::vector<StreamingDiarizationTurn>& previous,
                                                                 const std::vector<int32_t>& previous_labels);

struct StreamingDiarizationSnapshot {
  std::vector<StreamingDiarizationTurn> turns;
  double processed_s = 0.0;
  double buffer_start_s = 0.0;
  int32_t refresh_count = 0;
};

// Segmentation scores and local-speaker embeddings of one analysed chunk.
struct CachedChunk {
  std::vector<float> segmentation;
  std::vector<float> embeddings;
};

// The analysed chunks of a session by ascending key (absolute start sample),
// the scores of all of them in one array and their embeddings in another, so
// that a refresh hands a run of chunks to the clustering where it lies. While
// every score stored is 0 or 1 (as a multilabel segmentation model gives
// them) the scores are kept as bits; the first other score turns them all
// into floats. Every chunk has the sizes of the first one stored.
class ChunkCache {
 public:
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(int64_t key) const;
  int64_t key(size_t index) const { return keys_[index]; }
  // The first index whose key is at or above `limit` (size() when none is).
  size_t lower_bound(int64_t limit) const;
  size_t segmentation_size() const { return segmentation_size_; }  // values per chunk
  size_t embeddings_size() const { return embeddings_size_; }
  bool scores_as_bits() const { return bits_; }
  // The scores of the chunks from `index` on.
  ChunkScores scores(size_t index) const;
  const float* embeddings(size_t index) const { return embeddings_.data() + index * embeddings_size_; }

  // Stores `chunk` under `key`, replacing a chunk stored under that key.
  // Throws when its sizes differ from the chunks stored before.
  void put(int64_t key, const CachedChunk& chunk);
  // Room for `count` chunks of the sizes of `like` without reallocating.
  void reserve(size_t count, const CachedChunk& like);
  void erase(int64_t key);
  void erase_below(int64_t limit);
  void clear();

 private:
  size_t words_per_chunk() const { return ChunkScores::words_per_chunk(segmentation_size_); }
  void scores_to_floats();

  std::vector<int64_t> keys_;
  bool bits_ = true;
  std::vector<uint64_t> words_;      // the scores while bits_
  std::vector<float> segmentation_;  // the scores otherwise
  std::vector<float> embeddings_;
  size_t segmentation_size_ = 0;
  size_t embeddings_size_ = 0;
};

class StreamingDiarizationSession {
 public:
  // Throws std::runtime_error for an analyze cadence outside (0, 10] (0 is
  // the engine's chunk step). The engine is not owned and serves one session
  // at a time.
  StreamingDiarizationSession(DiarizationEngine& engine, StreamingDiarizationConfig config);

  void start_session();
  void add_audio_chunk(const float* samples, size_t count, int32_t sample_rate);
  StreamingDiarizationSnapshot end_session();
  // add_audio_chunk(samples, count, sample_rate), then end_session(). Samples
  // at the engine's rate given to a session without buffered audio are read
  // where they lie instead of being copied into the buffer, so the caller
  // keeps them unchanged until the call returns; the buffer then holds its
  // own copy of what the session keeps of them. A whole recording is
  // diarized so without a second copy of it.
  StreamingDiarizationSnapshot end_session_with_audio(const float* samples, size_t count,
                                                      int32_t sample_rate);

  // Exposed for tests and statistics.
  double cadence() const { return cadence_; }
  int32_t refresh_every() const { return refresh_every_; }
  int64_t chunks_cached() const { return chunks_cached_; }
  // Chunks the last refresh clustered, a zero-padded tail included.
  int64_t chunks_clustered() const { return chunks_clustered_; }
  double processed_s() const { return processed_s_; }
  size_t cached_chunk_count() const { return chunk_cache_.size(); }
  size_t buffered_samples() const { return static_cast<size_t>(buffer_size()); }
  int64_t buffer_start_sample() const { return buffer_start_sample_; }
  // The most samples the buffer's own storage had room for since
  // start_session: a whole recording read where the caller holds it leaves
  // it at what the session keeps of it.
  size_t peak_buffer_storage() const { return peak_buffer_storage_; }
  int32_t refresh_count() const { return refresh_count_; }
  const fbank::FbankFrameStore& frame_store() const { return frame_store_; }
  const std::vector<StreamingDiarizationTurn>& turns() const { return turns_; }

  // Label, freezing and stamping steps, public so their rules can be tested
  // alone. publish_refresh_turns publishes the turns one refresh decoded:
  // relabelled, merged with the frozen turns, and stamped with the seconds
  // received when each was first published.
  void publish_refresh_turns(const std::vector<DiarizationTurn>& decoded);
  void relabel_active_turns(std::vector<StreamingDiarizationTurn>& turns);
  void merge_frozen_and_active_turns(std::vector<StreamingDiarizationTurn> turns);
  static void append_frozen_turn_if_new(std::vector<StreamingDiarizationTurn>& list,
                                        const StreamingDiarizationTurn& turn);
  void set_total_seconds_for_test(double seconds) { total_seconds_ = seconds; }

 private:
  int32_t step_samples() const;
  int64_t whole_chunks(int64_t n) const;
  bool has_tail(int64_t n) const;
  void append_audio(const float* samples, size_t count, int32_t sample_rate);
  void analyse_added_audio(size_t count, int32_t sample_rate);
  // Copies the borrowed samples still in the buffer into the buffer's own storage.
  void adopt_borrowed_audio();
  int32_t cache_new_chunks(int32_t max_new);
  CachedChunk analyze_buffer_chunk(int64_t offset, int64_t buffer_len);
  void trim_buffer_if_needed();
  void evict_chunk_cache_if_needed();
  void maybe_refresh(bool force, bool include_tail);

  DiarizationEngine& engine_;
  StreamingDiarizationConfig config_;
  double cadence_ = 0.0;
  int32_t refresh_every_ = 1;

  // The buffer's samples are audio_buffer_[buffer_skip_..], or the caller's
  // borrowed_[buffer_skip_..] during end_session_with_audio: trimming moves
  // the start and the dropped prefix is erased only once it outgrows the
  // rest, so a long piece of audio is not moved for every trim.
  std::vector<float> audio_buffer_;
  size_t peak_buffer_storage_ = 0;
  void note_buffer_storage() { peak_buffer_storage_ = std::max(peak_buffer_storage_, audio_buffer_.capacity()); }
  const float* borrowed_ = nullptr;
  size_t borrowed_size_ = 0;
  size_t buffer_skip_ = 0;
  const float* buffer_data() const {
    return (borrowed_ != nullptr ? borrowed_ : audio_buffer_.data()) + buffer_skip_;
  }
  int64_t buffer_size() const {
    return static_cast<int64_t>((borrowed_ != nullptr ? borrowed_size_ : audio_buffer_.size()) -
                                buffer_skip_);
  }
  // The embedding filter banks of the session's audio, shared by the
  // overlapping whole chunks.
  fbank::FbankFrameStore frame_store_;
  double total_seconds_ = 0.0;
  double buffer_start_seconds_ = 0.0;
  int64_t buffer_start_sample_ = 0;
  ChunkCache chunk_cache_;
  int64_t last_refresh_chunks_ = -1;
  int64_t chunks_cached_ = 0;
  int64_t chunks_clustered_ = 0;
  std::vector<StreamingDiarizationTurn> frozen_turns_;
  double frozen_until_ = 0.0;
  std::vector<StreamingDiarizationTurn> active_turns_;
  int32_t next_label_ = 0;
  std::vector<StreamingDiarizationTurn> turns_;
  double processed_s_ = 0.0;
  double buffer_start_s_ = 0.0;
  int32_t refresh_count_ = 0;
};

}  // namespace diarization
