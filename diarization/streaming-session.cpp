/*
 * Buffers streamed audio, runs segmentation and embedding on fixed-length chunks of it, and
 * clusters the cached results into speaker turns as audio arrives. Each addition analyses at most
 * one new chunk, trims the buffer, evicts old chunks and may refresh the published turns; ending
 * the session analyses what is left and forces a refresh. Chunks are keyed by their start sample
 * in the stream, so cache entries stay valid when the buffer moves on. With a positive cluster
 * window, older turns are frozen and a refresh replaces just the later ones.
 */
#include "diarization/streaming-session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "diarization/resample.h"

namespace diarization {

namespace {

using Turn = StreamingDiarizationTurn;

// Speaker breaks ties between turns with equal times; the stamp takes no part in the order.
bool turn_less(const Turn& a, const Turn& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.speaker < b.speaker;
}

// Samples of `seconds` at `rate`, halves away from zero (0 when rate < 1).
int64_t sample_limit(double seconds, int32_t rate) {
  if (rate < 1) return 0;
  return static_cast<int64_t>(std::round(seconds * rate));
}

}  // namespace

// Speakers 3, 1, 3 give {3, 1}. relabel_active_turns hands out new numbers in this order, so it
// decides which speaker gets the lower one.
std::vector<int32_t> labels_in_order(const std::vector<Turn>& turns) {
  std::vector<int32_t> labels;
  for (const Turn& t : turns) {
    if (std::find(labels.begin(), labels.end(), t.speaker) == labels.end()) labels.push_back(t.speaker);
  }
  return labels;
}

// Greedy one-to-one matching: the shared time of each label pair is summed over all their turns,
// then pairs are taken from the largest overlap down, skipping those with a label already used.
// Overlaps of 4 s for (0, 5), 3 s for (1, 5) and 1 s for (1, 6) give 0 to 5 and 1 to 6. A label
// that shares no time, or whose partners are all taken, is missing from the result.
std::vector<std::pair<int32_t, int32_t>> match_labels_by_overlap(const std::vector<Turn>& turns,
                                                                 const std::vector<int32_t>& labels,
                                                                 const std::vector<Turn>& previous,
                                                                 const std::vector<int32_t>& previous_labels) {
  struct Pair {
    double overlap;
    int32_t a;
    int32_t b;
  };
  std::vector<Pair> pairs;
  for (int32_t a : labels) {
    for (int32_t b : previous_labels) {
      double overlap = 0.0;
      for (const Turn& x : turns) {
        if (x.speaker != a) continue;
        for (const Turn& y : previous) {
          if (y.speaker != b) continue;
          const double o = std::min(x.end, y.end) - std::max(x.start, y.start);
          if (o > 0.0) overlap += o;
        }
      }
      if (overlap > 0.0) pairs.push_back({overlap, a, b});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.overlap > y.overlap; });
  std::vector<std::pair<int32_t, int32_t>> matches;
  std::vector<int32_t> used;
  for (const Pair& p : pairs) {
    const bool matched = std::any_of(matches.begin(), matches.end(), [&](const auto& m) { return m.first == p.a; });
    if (matched || std::find(used.begin(), used.end(), p.b) != used.end()) continue;
    matches.emplace_back(p.a, p.b);
    used.push_back(p.b);
  }
  return matches;
}

// The binary searches need keys_ in ascending order, which put keeps by inserting at lower_bound.
bool ChunkCache::contains(int64_t key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }

// Index of the first key not below the limit, or the size when there is none. The same index
// addresses the chunk in the score and embedding arrays.
size_t ChunkCache::lower_bound(int64_t limit) const {
  return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), limit) - keys_.begin());
}

namespace {

// Inserts `count` values of `from` at chunk `at` of `to`, chunks of `size` values.
template <typename T, typename It>
void insert_chunk(std::vector<T>& to, size_t at, size_t size, It from, size_t count) {
  to.insert(to.begin() + static_cast<ptrdiff_t>(at * size), from, from + static_cast<ptrdiff_t>(count));
}

// Erases chunks [first, last) of `values`, chunks of `size` values.
template <typename T>
void erase_chunks(std::vector<T>& values, size_t first, size_t last, size_t size) {
  values.erase(values.begin() + static_cast<ptrdiff_t>(first * size),
               values.begin() + static_cast<ptrdiff_t>(last * size));
}

}  // namespace

// The result gets a pointer into the cache's storage and no chunk count, so later chunks are
// reached from it by index, as scores_to_floats does. Changing the cache can move that storage, so
// use the result before the next put or erase.
ChunkScores ChunkCache::scores(size_t index) const {
  if (bits_) return ChunkScores::bits(words_.data() + index * words_per_chunk(), segmentation_size_);
  return ChunkScores::floats(segmentation_.data() + index * segmentation_size_, segmentation_size_);
}

// The floats are filled completely before the words are released, because `bits` reads from them.
// Allocating first also means that a failure there leaves the cache unchanged.
void ChunkCache::scores_to_floats() {
  std::vector<float> floats(keys_.size() * segmentation_size_);
  const ChunkScores bits = scores(0);
  for (size_t i = 0; i < keys_.size(); ++i) bits.chunk(i, floats.data() + i * segmentation_size_);
  segmentation_ = std::move(floats);
  std::vector<uint64_t>().swap(words_);
  bits_ = false;
}

// Inserts a chunk or replaces the one with the same key. All chunks share one score format: packed
// bits until a chunk arrives whose scores do not fit them, then floats for the whole cache until
// it is next cleared.
void ChunkCache::put(int64_t key, const CachedChunk& chunk) {
  if (keys_.empty()) {
    // A cache emptied by erasing still has its old sizes and format; clearing lets the first new
    // chunk set them again.
    clear();
    segmentation_size_ = chunk.segmentation.size();
    embeddings_size_ = chunk.embeddings.size();
  } else if (chunk.segmentation.size() != segmentation_size_ || chunk.embeddings.size() != embeddings_size_) {
    throw std::runtime_error("StreamingDiarizationSession: analysed chunks differ in size");
  }
  const size_t n = segmentation_size_;
  const float* scores = chunk.segmentation.data();
  // Must come before the words are packed and the position is used, since everything below
  // branches on bits_.
  if (bits_ && !ChunkScores::all_bits(scores, n)) scores_to_floats();
  std::vector<uint64_t> words(bits_ ? words_per_chunk() : 0);
  if (bits_) ChunkScores::to_bits(scores, n, words.data());

  const size_t at = lower_bound(key);
  // The sizes are equal, so a replacement is copied in place and no other chunk moves.
  if (at < keys_.size() && keys_[at] == key) {
    if (bits_) {
      std::copy(words.begin(), words.end(), words_.begin() + static_cast<ptrdiff_t>(at * words.size()));
    } else {
      std::copy(scores, scores + n, segmentation_.begin() + static_cast<ptrdiff_t>(at * n));
    }
    std::copy(chunk.embeddings.begin(), chunk.embeddings.end(),
              embeddings_.begin() + static_cast<ptrdiff_t>(at * embeddings_size_));
    return;
  }
  // Room first, so that a failing allocation leaves the cache as it was.
  keys_.reserve(keys_.size() + 1);
  words_.reserve(words_.size() + words.size());
  segmentation_.reserve(segmentation_.size() + (bits_ ? 0 : n));
  embeddings_.reserve(embeddings_.size() + embeddings_size_);
  // Scores, embeddings and key all go in at index `at`, which keeps the arrays parallel. With the
  // room reserved above, none of these inserts has to reallocate.
  if (bits_) {
    insert_chunk(words_, at, words.size(), words.begin(), words.size());
  } else {
    insert_chunk(segmentation_, at, n, scores, n);
  }
  insert_chunk(embeddings_, at, embeddings_size_, chunk.embeddings.begin(), embeddings_size_);
  keys_.insert(keys_.begin() + static_cast<ptrdiff_t>(at), key);
}

// Changes capacity, not contents. `like` stands for the chunks to come and decides which score
// array gets the room; a wrong guess costs only reallocations, as put reserves for itself.
void ChunkCache::reserve(size_t count, const CachedChunk& like) {
  keys_.reserve(count);
  if (bits_ && ChunkScores::all_bits(like.segmentation.data(), like.segmentation.size())) {
    words_.reserve(count * ChunkScores::words_per_chunk(like.segmentation.size()));
  } else {
    segmentation_.reserve(count * like.segmentation.size());
  }
  embeddings_.reserve(count * like.embeddings.size());
}

void ChunkCache::erase(int64_t key) {
  const size_t at = lower_bound(key);
  if (at == keys_.size() || keys_[at] != key) return;
  keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(at));
  if (bits_) {
    erase_chunks(words_, at, at + 1, words_per_chunk());
  } else {
    erase_chunks(segmentation_, at, at + 1, segmentation_size_);
  }
  erase_chunks(embeddings_, at, at + 1, embeddings_size_);
}

// Keys are sorted, so the chunks to drop are a prefix of each array. A chunk whose key equals the
// limit stays.
void ChunkCache::erase_below(int64_t limit) {
  const size_t count = lower_bound(limit);
  if (count == 0) return;
  keys_.erase(keys_.begin(), keys_.begin() + static_cast<ptrdiff_t>(count));
  if (bits_) {
    erase_chunks(words_, 0, count, words_per_chunk());
  } else {
    erase_chunks(segmentation_, 0, count, segmentation_size_);
  }
  erase_chunks(embeddings_, 0, count, embeddings_size_);
}

void ChunkCache::clear() {
  keys_.clear();
  bits_ = true;
  words_.clear();
  segmentation_.clear();
  embeddings_.clear();
  segmentation_size_ = 0;
  embeddings_size_ = 0;
}

StreamingDiarizationSession::StreamingDiarizationSession(DiarizationEngine& engine,
                                                         StreamingDiarizationConfig config)
    : engine_(engine),
      config_(config),
      frame_store_(static_cast<float>(engine.embedding_sample_rate), engine.num_mel_bins, engine.frame_length_ms,
                   engine.frame_shift_ms) {
  // Exactly zero selects the engine's own chunk step. NaN fails both comparisons and ends in the
  // exception.
  if (config_.analyze_cadence == 0.0) {
    cadence_ = engine_.chunk_step;
  } else if (config_.analyze_cadence > 0.0 && config_.analyze_cadence <= 10.0) {
    cadence_ = config_.analyze_cadence;
  } else {
    throw std::runtime_error("StreamingDiarizationConfig::analyze_cadence must be >0 and <=10");
  }
  // The negated test turns NaN into 0 too, and 0 leads to a refresh for every new chunk.
  if (!(config_.cluster_cadence > 0.0)) config_.cluster_cadence = 0.0;
  if (config_.cluster_window_sec < 0.0) config_.cluster_window_sec = 0.0;
  if (cadence_ > 0.0) {
    // Converts the cluster cadence from seconds to a number of chunks: 3.0 s at a cadence of 0.5 s
    // gives 6. The cap keeps the conversion to int32_t in range.
    const double quotient = std::nearbyint(config_.cluster_cadence / cadence_);
    const double capped = std::min(std::max(quotient, 1.0), static_cast<double>(std::numeric_limits<int32_t>::max()));
    refresh_every_ = static_cast<int32_t>(capped);
  } else {
    refresh_every_ = 1;
  }
}

void StreamingDiarizationSession::start_session() {
  audio_buffer_.clear();
  // clear() keeps the vector's capacity, so the peak starts from the storage still held, not from
  // 0.
  peak_buffer_storage_ = audio_buffer_.capacity();
  borrowed_ = nullptr;
  borrowed_size_ = 0;
  buffer_skip_ = 0;
  frame_store_.clear();
  total_seconds_ = 0.0;
  buffer_start_seconds_ = 0.0;
  buffer_start_sample_ = 0;
  chunk_cache_.clear();
  // -1 stands for no refresh yet, which lets the first one run without waiting for refresh_every_
  // chunks.
  last_refresh_chunks_ = -1;
  chunks_cached_ = 0;
  chunks_clustered_ = 0;
  frozen_turns_.clear();
  frozen_until_ = 0.0;
  active_turns_.clear();
  next_label_ = 0;
  turns_.clear();
  processed_s_ = 0.0;
  buffer_start_s_ = 0.0;
  refresh_count_ = 0;
}

// Returns 0 for a cadence that gives less than one sample, too many samples or NaN. Callers test
// for that before they divide by the step.
int32_t StreamingDiarizationSession::step_samples() const {
  const double step = std::nearbyint(cadence_ * engine_.sample_rate);
  if (!(step >= 1.0) || step > static_cast<double>(std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<int32_t>(step);
}

// With chunks of 10 samples and a step of 3, 16 samples hold three whole chunks, at 0, 3 and 6. A
// 17th sample adds no chunk but makes has_tail true, with the tail starting at 9.
int64_t StreamingDiarizationSession::whole_chunks(int64_t n) const {
  const int64_t L = engine_.chunk_num_samples;
  const int32_t step = step_samples();
  if (step < 1 || L < 1 || n < L) return 0;
  return (n - L) / step + 1;
}

bool StreamingDiarizationSession::has_tail(int64_t n) const {
  const int64_t L = engine_.chunk_num_samples;
  const int32_t step = step_samples();
  if (step < 1 || L < 1) return false;
  return n < L || (n - L) % step != 0;
}

void StreamingDiarizationSession::add_audio_chunk(const float* samples, size_t count, int32_t sample_rate) {
  if (samples == nullptr || count == 0) {
    processed_s_ = total_seconds_;
    return;
  }
  if (sample_rate < 1) throw std::runtime_error("StreamingDiarizationSession: sample_rate must be positive");
  append_audio(samples, count, sample_rate);
  analyse_added_audio(count, sample_rate);
}

void StreamingDiarizationSession::append_audio(const float* samples, size_t count, int32_t sample_rate) {
  // New samples are appended to audio_buffer_, so audio still lying in the caller's array has to
  // be copied there first.
  if (borrowed_ != nullptr) adopt_borrowed_audio();
  if (sample_rate == engine_.sample_rate) {
    audio_buffer_.insert(audio_buffer_.end(), samples, samples + count);
  } else {
    std::vector<float> resampled = wav_pcm::linear_resample(samples, count, sample_rate, engine_.sample_rate);
    if (buffer_size() == 0) {
      audio_buffer_ = std::move(resampled);  // an empty buffer takes the samples as they are
      buffer_skip_ = 0;
    } else {
      audio_buffer_.insert(audio_buffer_.end(), resampled.begin(), resampled.end());
    }
  }
  note_buffer_storage();
}

// The order matters: chunks are analysed before trimming, so the trim can tell which samples are
// still needed. The time advances by the caller's count and rate, not by the resampled length.
void StreamingDiarizationSession::analyse_added_audio(size_t count, int32_t sample_rate) {
  total_seconds_ += static_cast<double>(count) / static_cast<double>(sample_rate);
  const int32_t k = cache_new_chunks(1);
  trim_buffer_if_needed();
  evict_chunk_cache_if_needed();
  processed_s_ = total_seconds_;
  buffer_start_s_ = buffer_start_seconds_;
  // No chunk analysed means that no whole chunk in the buffer is waiting, so the padded tail
  // follows the cached chunks without a gap. With a backlog the tail is left out.
  maybe_refresh(false, k == 0);
}

void StreamingDiarizationSession::adopt_borrowed_audio() {
  if (borrowed_ == nullptr) return;
  // Both ends are taken while borrowed_ is still set, because the accessors depend on it.
  const float* begin = buffer_data();
  const float* end = begin + buffer_size();
  borrowed_ = nullptr;
  borrowed_size_ = 0;
  try {
    audio_buffer_.assign(begin, end);
    note_buffer_storage();
  } catch (...) {
    // No copy: the buffer loses its samples rather than keep pointing at the caller's.
    audio_buffer_.clear();
    buffer_skip_ = 0;
    throw;
  }
  // The copy starts at the first sample still in use, so nothing is left to skip.
  buffer_skip_ = 0;
}

// When the buffer is empty and the rate matches, the samples are analysed where they lie instead
// of being copied first. They are adopted on both the normal and the exception path, so no pointer
// to the caller's array outlives the call. Other input takes the ordinary route through
// add_audio_chunk.
StreamingDiarizationSnapshot StreamingDiarizationSession::end_session_with_audio(const float* samples,
                                                                                 size_t count,
                                                                                 int32_t sample_rate) {
  if (samples == nullptr || count == 0 || sample_rate != engine_.sample_rate || buffer_size() != 0) {
    add_audio_chunk(samples, count, sample_rate);
    return end_session();
  }
  audio_buffer_.clear();
  buffer_skip_ = 0;
  borrowed_ = samples;
  borrowed_size_ = count;
  try {
    analyse_added_audio(count, sample_rate);
    StreamingDiarizationSnapshot snapshot = end_session();
    adopt_borrowed_audio();
    return snapshot;
  } catch (...) {
    adopt_borrowed_audio();
    throw;
  }
}

// A limit of -1 analyses every whole chunk still waiting. The forced refresh then includes the
// tail, so the end of the audio is clustered even if it fills no chunk.
StreamingDiarizationSnapshot StreamingDiarizationSession::end_session() {
  cache_new_chunks(-1);
  trim_buffer_if_needed();
  evict_chunk_cache_if_needed();
  maybe_refresh(true, true);
  processed_s_ = total_seconds_;
  buffer_start_s_ = buffer_start_seconds_;
  StreamingDiarizationSnapshot snapshot;
  snapshot.turns = turns_;
  snapshot.processed_s = processed_s_;
  snapshot.buffer_start_s = buffer_start_s_;
  snapshot.refresh_count = refresh_count_;
  return snapshot;
}

// Analyses uncached whole chunks in time order, at most max_new of them or without limit when it
// is negative, and returns how many. Chunks left over stay in the buffer for a later call, since
// trimming stops at the first uncached one.
int32_t StreamingDiarizationSession::cache_new_chunks(int32_t max_new) {
  const int32_t rate = engine_.sample_rate;
  const int32_t step = step_samples();
  const int64_t L = engine_.chunk_num_samples;
  const int64_t n = buffer_size();
  if (rate < 1 || step < 1 || L < 1 || n < L) return 0;
  const int64_t whole = whole_chunks(n);
  int32_t analysed = 0;
  for (int64_t j = 0; j < whole; ++j) {
    const int64_t key = buffer_start_sample_ + j * step;
    // Tested before the limit, so chunks already cached do not use it up.
    if (chunk_cache_.contains(key)) continue;
    if (max_new >= 0 && analysed >= max_new) break;
    const CachedChunk chunk = analyze_buffer_chunk(j * step, n);
    // All of the buffer's chunks at once: room for them and a tail, once.
    if (max_new < 0 && analysed == 0) {
      chunk_cache_.reserve(chunk_cache_.size() + static_cast<size_t>(whole - j) + 1, chunk);
    }
    chunk_cache_.put(key, chunk);
    ++chunks_cached_;
    ++analysed;
  }
  return analysed;
}

CachedChunk StreamingDiarizationSession::analyze_buffer_chunk(int64_t offset, int64_t buffer_len) {
  const int32_t L = engine_.chunk_num_samples;
  CachedChunk chunk;
  // A chunk inside the buffer is read where it lies (mono) and takes its
  // filter banks from the session's frame store; the zero-padded tail is
  // copied out and computed alone, its padding being no audio of the stream.
  const bool inside = offset >= 0 && offset + L <= buffer_len && buffer_len <= buffer_size();
  fbank::FbankFrameStore* frames = inside ? &frame_store_ : nullptr;
  const int64_t chunk_start = buffer_start_sample_ + offset;
  if (inside && engine_.num_channels == 1) {
    const float* audio = buffer_data() + offset;
    chunk.segmentation = engine_.run_segmentation_ort_single(audio);
    chunk.embeddings = engine_.run_embedding_ort_single(audio, chunk.segmentation.data(), frames, chunk_start);
    return chunk;
  }
  const std::vector<float> audio =
      DiarizationEngine::extract_chunk_audio(buffer_data(), buffer_len, offset, L, engine_.num_channels);
  chunk.segmentation = engine_.run_segmentation_ort_single(audio.data());
  if (engine_.num_channels == 1) {
    chunk.embeddings = engine_.run_embedding_ort_single(audio.data(), chunk.segmentation.data(), frames, chunk_start);
  } else {
    // Segmentation gets all of the engine's channels, the embedding a one-channel extract of the
    // same span.
    const std::vector<float> mono = DiarizationEngine::extract_chunk_audio(buffer_data(), buffer_len, offset, L, 1);
    chunk.embeddings = engine_.run_embedding_ort_single(mono.data(), chunk.segmentation.data(), frames, chunk_start);
  }
  return chunk;
}

// Drops samples from the front that are neither within the length to keep nor part of an uncached
// chunk. p is the offset of the first uncached chunk, or the buffer size when all are cached. At
// 16000 Hz, cadence 1 s and chunks of 10 s, 12 s are kept: a 15 s buffer could lose 48000 samples,
// but loses 32000 if the chunk at 2 s is still waiting.
void StreamingDiarizationSession::trim_buffer_if_needed() {
  const int32_t rate = engine_.sample_rate;
  const int32_t step = step_samples();
  const int64_t L = engine_.chunk_num_samples;
  if (rate < 1 || step < 1 || L < 1) return;
  const int64_t n = buffer_size();
  int64_t p;
  if (n < L) {
    p = n;
  } else if (chunk_cache_.empty()) {
    p = 0;
  } else {
    p = n;
    const int64_t whole = whole_chunks(n);
    for (int64_t j = 0; j < whole; ++j) {
      if (!chunk_cache_.contains(buffer_start_sample_ + j * step)) {
        p = j * step;
        break;
      }
    }
  }
  const int64_t keep = static_cast<int64_t>(std::round(std::max(2.0 * cadence_ + engine_.chunk_duration, 1.0) * rate));
  int64_t d = std::min(std::max<int64_t>(n - keep, 0), p);
  if (d < 1) return;
  // Moving by whole steps keeps later chunk starts on the same grid of keys; otherwise cached
  // chunks would not be found again.
  d -= d % step;
  if (d == 0) return;
  buffer_skip_ += static_cast<size_t>(d);
  // Trimming normally just advances the skip count. The samples are moved once the skipped part is
  // at least as long as the rest, so each move is paid for by dropped samples. Borrowed memory is
  // not the session's to erase.
  if (borrowed_ == nullptr && buffer_skip_ >= audio_buffer_.size() - buffer_skip_) {
    audio_buffer_.erase(audio_buffer_.begin(), audio_buffer_.begin() + static_cast<ptrdiff_t>(buffer_skip_));
    buffer_skip_ = 0;
  }
  buffer_start_seconds_ += static_cast<double>(d) / rate;
  buffer_start_sample_ += d;
}

// Drops chunks starting more than three chunk lengths before the freezing point, while
// maybe_refresh clusters from two lengths before it. With a freezing point of 100 s and chunks of
// 10 s, keys below 70 s go and clustering starts at 80 s. The point does not move back, so a
// dropped chunk is not needed again. Without a window, everything stays.
void StreamingDiarizationSession::evict_chunk_cache_if_needed() {
  if (!(config_.cluster_window_sec > 0.0)) return;
  double t = std::min(frozen_until_, std::max(total_seconds_ - config_.cluster_window_sec, 0.0));
  t = std::max(t - 2.0 * engine_.chunk_duration, 0.0);
  t = std::max(t - engine_.chunk_duration, 0.0);
  chunk_cache_.erase_below(sample_limit(t, engine_.sample_rate));
}

void StreamingDiarizationSession::maybe_refresh(bool force, bool include_tail) {
  using clock = std::chrono::steady_clock;
  const int32_t rate = engine_.sample_rate;
  const int32_t step = step_samples();
  const int64_t L = engine_.chunk_num_samples;
  if (rate < 1 || step < 1 || L < 1) return;
  // Chunks are counted as they are analysed, without the tail. With refresh_every_ 6 and the last
  // refresh at 10 chunks, the next unforced one runs at 16.
  if (!force && last_refresh_chunks_ >= 0 && chunks_cached_ < last_refresh_chunks_ + refresh_every_) return;
  const int64_t chunks_at_start = chunks_cached_;
  const clock::time_point began = clock::now();

  const int64_t n = buffer_size();
  // The tail chunk is clustered with the others but never kept.
  struct TailEntry {
    // The destructor removes the tail on early returns and exceptions. Left in the cache, its key
    // would make cache_new_chunks skip that chunk once real audio had filled it.
    ChunkCache& cache;
    int64_t key = 0;
    bool added = false;
    ~TailEntry() {
      if (added) cache.erase(key);
    }
  } tail{chunk_cache_};
  if (include_tail && has_tail(n)) {
    const int64_t offset = whole_chunks(n) * step;
    tail.key = buffer_start_sample_ + offset;
    chunk_cache_.put(tail.key, analyze_buffer_chunk(offset, n));
    tail.added = true;
  }

  // A limit of 0 takes in the whole cache. With a window, frozen_until_ is still the value from
  // the previous refresh here; it advances when the turns are merged.
  int64_t limit = 0;
  if (config_.cluster_window_sec > 0.0) {
    const double t = std::max(
        std::min(frozen_until_, std::max(total_seconds_ - config_.cluster_window_sec, 0.0)) - 2.0 * engine_.chunk_duration,
        0.0);
    limit = sample_limit(t, rate);
  }
  // The chunks at or above the limit are a run of the cache in key order.
  const size_t first = chunk_cache_.lower_bound(limit);
  if (first == chunk_cache_.size()) return;
  const size_t C = chunk_cache_.size() - first;
  if (C > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("StreamingDiarizationSession: too many chunks to cluster");
  }
  const size_t seg_size =
      static_cast<size_t>(engine_.num_frames) * static_cast<size_t>(engine_.num_local_speakers);
  const size_t emb_size = static_cast<size_t>(engine_.num_local_speakers) *
                          static_cast<size_t>(std::max(engine_.embedding_dim, 0));
  // The engine receives the arrays without their lengths, so the chunk sizes must match its own
  // dimensions before they are passed.
  if (chunk_cache_.segmentation_size() != seg_size || chunk_cache_.embeddings_size() != emb_size) {
    throw std::runtime_error("StreamingDiarizationSession: analysed chunks differ in size");
  }

  DiarizationProfile profile;
  profile.inference_s = std::chrono::duration<double>(clock::now() - began).count();
  // The last two arguments are the chunk spacing and the start of the first clustered chunk in
  // seconds: key 160000 at 16000 Hz gives 10.0.
  const std::vector<DiarizationTurn> decoded = engine_.cluster_and_decode(
      chunk_cache_.scores(first), chunk_cache_.embeddings(first), static_cast<int32_t>(C), profile, cadence_,
      static_cast<double>(chunk_cache_.key(first)) / rate);
  if (tail.added) {
    chunk_cache_.erase(tail.key);
    tail.added = false;
  }
  publish_refresh_turns(decoded);
  chunks_clustered_ = static_cast<int64_t>(C);

  processed_s_ = total_seconds_;
  buffer_start_s_ = buffer_start_seconds_;
  ++refresh_count_;
  // Uses the count from the start of the refresh, the same counter the test above compares with.
  last_refresh_chunks_ = chunks_at_start;
  // Publishing may have moved frozen_until_ forward, so more chunks can go now.
  evict_chunk_cache_if_needed();
}

void StreamingDiarizationSession::publish_refresh_turns(const std::vector<DiarizationTurn>& decoded) {
  std::vector<Turn> fresh;
  fresh.reserve(decoded.size());
  for (const DiarizationTurn& d : decoded) fresh.push_back({d.start, d.end, d.speaker, 0.0});
  relabel_active_turns(fresh);
  // Copied before the merge replaces turns_, because the stamps below are carried over from the
  // old list.
  const std::vector<Turn> previous = turns_;
  merge_frozen_and_active_turns(std::move(fresh));

  for (Turn& t : turns_) {
    // A turn is stamped with the current time unless it is recognised as an old one. The best
    // match is the previous turn with the largest overlap divided by joint span, and its stamp is
    // kept if the speaker agrees and both edges moved by less than 0.25 s. Going from 1.0-3.0 to
    // 1.1-3.2 scores 1.9 / 2.2, about 0.86, and keeps the stamp.
    t.stamp = total_seconds_;
    if (previous.empty()) continue;
    const Turn* best = nullptr;
    double best_score = 0.0;
    for (const Turn& p : previous) {
      const double span = std::max(t.end, p.end) - std::min(t.start, p.start);
      const double score =
          span <= 1e-12 ? 0.0 : std::max(0.0, std::min(t.end, p.end) - std::max(t.start, p.start)) / span;
      if (score > best_score) {
        best_score = score;
        best = &p;
      }
    }
    if (best != nullptr && best_score >= 0.2 && best->speaker == t.speaker && std::fabs(t.start - best->start) < 0.25 &&
        std::fabs(t.end - best->end) < 0.25) {
      t.stamp = best->stamp;
    }
  }
}

// Clustering numbers speakers afresh on each refresh, so with a window the new labels are mapped
// to those of the previous refresh by shared time. If new label 0 overlaps old speaker 4, label 1
// overlaps nobody and next_label_ is 5, they become 4 and 5. Without a window the engine's labels
// pass through.
void StreamingDiarizationSession::relabel_active_turns(std::vector<Turn>& turns) {
  if (!(config_.cluster_window_sec > 0.0) || turns.empty()) return;
  const std::vector<int32_t> new_labels = labels_in_order(turns);
  // new label -> label
  std::vector<std::pair<int32_t, int32_t>> mapping =
      match_labels_by_overlap(turns, new_labels, active_turns_, labels_in_order(active_turns_));
  for (int32_t a : new_labels) {
    const bool mapped = std::any_of(mapping.begin(), mapping.end(), [&](const auto& m) { return m.first == a; });
    if (!mapped) mapping.emplace_back(a, next_label_++);
  }
  for (Turn& t : turns) {
    for (const auto& m : mapping) {
      if (m.first == t.speaker) {
        t.speaker = m.second;
        // Stopping here applies the mapping once. With 0 to 1 and 1 to 0, going on would turn a 0
        // into 1 and back again.
        break;
      }
    }
  }
  // Keeps every turn of this refresh with its final label, as the reference for the next matching.
  active_turns_ = turns;
}

// Splits the turns by their end time. With the freezing point moving from 65 s to 70 s, a turn
// ending at 72 s stays active, one ending at 68 s is frozen, and one ending at 60 s is ignored
// because that span was settled earlier. A turn that crosses the point stays active as a whole.
void StreamingDiarizationSession::merge_frozen_and_active_turns(std::vector<Turn> turns) {
  if (!(config_.cluster_window_sec > 0.0)) {
    turns_ = std::move(turns);
    return;
  }
  const double old = frozen_until_;
  // The maximum with the old value keeps the freezing point from moving back.
  frozen_until_ = std::max(old, std::max(total_seconds_ - config_.cluster_window_sec, 0.0));
  std::vector<Turn> active;
  for (const Turn& t : turns) {
    if (t.end > frozen_until_) {
      active.push_back(t);
    } else if (t.end > old) {
      append_frozen_turn_if_new(frozen_turns_, t);
    }
  }
  std::vector<Turn> published = frozen_turns_;
  published.insert(published.end(), active.begin(), active.end());
  std::sort(published.begin(), published.end(), turn_less);
  turns_ = std::move(published);
}

// The edges of a turn can shift slightly between refreshes. One frozen with its end at 69.98 s may
// come back ending at 70.01 s, past the old point of 70 s; the 0.05 s tolerance recognises it and
// keeps the first version.
void StreamingDiarizationSession::append_frozen_turn_if_new(std::vector<Turn>& list, const Turn& turn) {
  for (const Turn& t : list) {
    if (t.speaker == turn.speaker && std::fabs(t.start - turn.start) < 0.05 && std::fabs(t.end - turn.end) < 0.05) {
      return;
    }
  }
  list.push_back(turn);
}

}  // namespace diarization
