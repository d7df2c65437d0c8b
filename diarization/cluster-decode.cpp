// DiarizationEngine::cluster_and_decode and its helpers: global speakers by
// clustering, per-frame speaker counts, overlap-added activity on a common
// frame grid, binarization into regions and the final sorted turns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <stdexcept>

#include "diarization/engine.h"

namespace diarization {

namespace engine_detail {

// Overlap-adds chunk scores onto one frame grid that starts at the first chunk. NaN marks a
// missing score and adds to neither sum nor count, so the mean is taken over the chunks that have
// a value. With sum_only the plain sum is returned instead.
void inference_aggregate(const std::vector<float>& scores, int32_t num_chunks, int32_t num_frames,
                         int32_t num_classes, double start, double chunk_duration, double chunk_step,
                         double frame_duration, double frame_step, bool sum_only, std::vector<float>& out,
                         int32_t& num_out_frames) {
  const double S = start;
  // Index of the last grid frame. Three chunks of 10 s at a 1 s step with a frame step of 0.016875
  // s span 12 s, and 12 / 0.016875 = 711.1 gives index 711, hence 712 frames.
  const double last = std::rint(((S + chunk_duration) + (num_chunks - 1) * chunk_step + 0.5 * frame_duration - S -
                                 0.5 * frame_duration) /
                                frame_step);
  // The negated comparison also catches NaN, and the upper bound keeps L + 1 within int32_t.
  if (!(last >= 0.0) || last >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    num_out_frames = std::isnan(last) || last < 0.0 ? static_cast<int32_t>(0) : std::numeric_limits<int32_t>::max();
    throw std::runtime_error("aggregate: non-positive num_out_frames");
  }
  const int64_t L = static_cast<int64_t>(last);
  num_out_frames = static_cast<int32_t>(L + 1);
  const size_t C = static_cast<size_t>(std::max(num_classes, 0));
  const size_t cells = static_cast<size_t>(num_out_frames) * C;
  if (scores.size() < static_cast<size_t>(std::max(num_chunks, 0)) * static_cast<size_t>(std::max(num_frames, 0)) * C) {
    throw std::runtime_error("aggregate: fewer scores than chunks x frames x classes");
  }
  std::vector<float> sums(cells, 0.0f);
  std::vector<float> counts(cells, 0.0f);
  std::vector<float> coverage(cells, 0.0f);
  for (int32_t i = 0; i < num_chunks; ++i) {
    // Every chunk's offset is rounded from the grid start, not added up from the previous one, so
    // rounding errors do not accumulate. At a 1 s step and 0.016875 s frames, chunks 1 and 2 begin
    // at frames 59 and 119.
    const double b = std::rint(((S + i * chunk_step) + 0.5 * frame_duration - S - 0.5 * frame_duration) / frame_step);
    const int64_t first = static_cast<int64_t>(b);
    for (int32_t j = 0; j < num_frames; ++j) {
      const int64_t g = first + j;
      if (g > L) break;
      if (g < 0) continue;
      const float* row = scores.data() + (static_cast<size_t>(i) * static_cast<size_t>(num_frames) + j) * C;
      const size_t cell = static_cast<size_t>(g) * C;
      for (size_t c = 0; c < C; ++c) {
        const float v = row[c];
        const bool missing = std::isnan(v);
        sums[cell + c] += missing ? 0.0f : v;
        counts[cell + c] += missing ? 0.0f : 1.0f;
        if (!missing) coverage[cell + c] = 1.0f;
      }
    }
  }
  out.resize(cells);
  for (size_t k = 0; k < cells; ++k) {
    // Cells without a single valid score become 0, so NaN used as a missing marker does not reach
    // the output.
    if (coverage[k] == 0.0f) {
      out[k] = 0.0f;
    } else {
      out[k] = sum_only ? sums[k] : sums[k] / std::max(counts[k], 1e-12f);
    }
  }
}

// Returns indices by falling value. The stable sort leaves equal values in index order, so {0.2,
// 0.9, 0.9} gives {1, 2, 0}. The values must not be NaN, which would break the ordering the sort
// relies on.
std::vector<int32_t> argsort_desc_stable(const float* values, int32_t n) {
  std::vector<int32_t> order(static_cast<size_t>(std::max(n, 0)));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [values](int32_t a, int32_t b) { return values[a] > values[b]; });
  return order;
}

}  // namespace engine_detail

// Sorts by start and sweeps once, growing current while the next segment touches it or lies closer
// than collar. Lists of zero or one segment come back as they are, without the length check below.
std::vector<Segment> timeline_support_sorted(const std::vector<Segment>& segments, double collar) {
  if (segments.size() <= 1) return segments;
  std::vector<Segment> sorted = segments;
  std::sort(sorted.begin(), sorted.end(), [](const Segment& x, const Segment& y) { return x.start < y.start; });
  std::vector<Segment> out;
  Segment current = sorted[0];
  for (size_t k = 1; k < sorted.size(); ++k) {
    const Segment& next = sorted[k];
    if (!(next.end - next.start > 1e-6) || !(current.end - current.start > 1e-6)) {
      throw std::runtime_error("segment_gap: gap with empty segment is undefined");
    }
    // Negative when the two overlap: [0, 2] and [1.5, 3] give -0.5 and merge. With collar 0.5, [0,
    // 1] and [1.4, 2] merge into [0, 2], while a gap of exactly 0.5 stays open.
    const double gap = std::max(current.start, next.start) - std::min(current.end, next.end);
    if (gap <= 1e-6 || std::max(gap, 0.0) < collar) {
      current.start = std::min(current.start, next.start);
      current.end = std::max(current.end, next.end);
    } else {
      out.push_back(current);
      current = next;
    }
  }
  // The sweep pushes a segment only when a later one fails to join it, so the last is still
  // pending here.
  out.push_back(current);
  return out;
}

// Merges within each speaker only, so overlapping speech of different speakers stays separate. The
// result is grouped by ascending speaker id, not by time.
std::vector<std::pair<int32_t, Segment>> annotation_support(const std::map<int32_t, std::vector<Segment>>& annotation,
                                                            double collar) {
  std::vector<std::pair<int32_t, Segment>> out;
  for (const auto& entry : annotation) {
    for (const Segment& segment : timeline_support_sorted(entry.second, collar)) out.emplace_back(entry.first, segment);
  }
  return out;
}

namespace {

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Reads max_speakers by pattern search, not by parsing the JSON. Empty text, a missing key and
// null all mean no cap, returned as the largest int32_t. A matched value that std::stoi cannot
// convert or fit into an int throws. Negative numbers are passed on, and the caller raises them to
// 0.
int64_t speaker_cap(const std::string& bounds) {
  constexpr int64_t kNoCap = std::numeric_limits<int32_t>::max();
  if (bounds.empty()) return kNoCap;
  static const std::regex re("\"max_speakers\"\\s*:\\s*(null|[-+0-9]+)");
  std::smatch match;
  if (!std::regex_search(bounds, match, re) || match[1].str() == "null") return kNoCap;
  return std::stoi(match[1].str(), nullptr, 10);
}

}  // namespace

std::vector<DiarizationTurn> DiarizationEngine::cluster_and_decode(const std::vector<float>& segmentation,
                                                                   const std::vector<float>& embeddings,
                                                                   int32_t num_chunks,
                                                                   DiarizationProfile& profile, double step_s,
                                                                   double start_s) {
  // Must come before the size computations, because a negative chunk count cast to size_t would
  // turn into a huge number.
  check_cluster_and_decode_inputs(num_chunks);
  const size_t chunk_frames = static_cast<size_t>(num_chunks) * static_cast<size_t>(num_frames);
  if (segmentation.size() < chunk_frames * static_cast<size_t>(num_local_speakers)) {
    throw std::runtime_error("cluster_and_decode: fewer segmentation values than chunks x frames x speakers");
  }
  if (embedding_dim >= 0 && embeddings.size() < static_cast<size_t>(num_chunks) *
                                                    static_cast<size_t>(num_local_speakers) *
                                                    static_cast<size_t>(embedding_dim)) {
    throw std::runtime_error("vbx_clustering_hard: fewer embedding values than chunks x speakers x dim");
  }
  return cluster_and_decode(segmentation.data(), embeddings.data(), num_chunks, profile, step_s, start_s);
}

// Preconditions shared by all overloads. The scores must be one activity per local speaker, since
// decoding sums the columns of a frame to count speakers.
void DiarizationEngine::check_cluster_and_decode_inputs(int32_t num_chunks) const {
  if (num_frames < 1 || num_local_speakers < 1) {
    throw std::runtime_error("cluster_and_decode: segmentation dimensions not yet discovered");
  }
  if (!export_includes_powerset_to_multilabel) {
    throw std::runtime_error("DiarizationEngine expects export_includes_powerset_to_multilabel=true");
  }
  if (num_chunks < 0) throw std::runtime_error("cluster_and_decode: negative chunk count");
}

std::vector<DiarizationTurn> DiarizationEngine::cluster_and_decode(const float* segmentation,
                                                                   const float* embeddings,
                                                                   int32_t num_chunks,
                                                                   DiarizationProfile& profile, double step_s,
                                                                   double start_s) {
  check_cluster_and_decode_inputs(num_chunks);
  const size_t per_chunk = static_cast<size_t>(num_frames) * static_cast<size_t>(num_local_speakers);
  return cluster_and_decode(ChunkScores::floats(segmentation, per_chunk), embeddings, num_chunks, profile, step_s,
                            start_s);
}

// Does the work for the other overloads. Clustering maps local speakers to global ids; the decoder
// then estimates how many speakers talk in each frame, sums each cluster's activity, marks the
// strongest clusters up to that count and turns runs of marks into turns. The profile is filled on
// both normal returns, but not when an exception leaves the function.
std::vector<DiarizationTurn> DiarizationEngine::cluster_and_decode(const ChunkScores& segmentation,
                                                                   const float* embeddings, int32_t num_chunks,
                                                                   DiarizationProfile& profile, double step_s,
                                                                   double start_s) {
  using clock = std::chrono::steady_clock;
  const double step = step_s > 0.0 ? step_s : chunk_step;
  check_cluster_and_decode_inputs(num_chunks);
  const int32_t F = num_frames;
  const int32_t K = num_local_speakers;
  const size_t chunk_frames = static_cast<size_t>(num_chunks) * static_cast<size_t>(F);
  if (segmentation.per_chunk() != static_cast<size_t>(F) * static_cast<size_t>(K)) {
    throw std::runtime_error("cluster_and_decode: scores per chunk differ from frames x speakers");
  }
  // Shared by the loops below: chunk() may return a pointer into this buffer, so a scores pointer
  // is good only until the next call.
  std::vector<float> scratch(segmentation.per_chunk());

  const clock::time_point t0 = clock::now();
  std::vector<int8_t> hard_clusters;
  // The result is read as one id per chunk and local speaker, at index chunk * K + speaker.
  // Negative ids belong to no cluster.
  clustering_vbx::vbx_clustering_hard(*plda, vbx_params, num_chunks, F, K, embedding_dim, embeddings,
                                      segmentation, hard_clusters);
  const clock::time_point t1 = clock::now();
  const double cluster_s = seconds_between(t0, t1);

  auto fill_profile = [&](double decode_s) {
    profile.num_chunks = num_chunks;
    profile.num_frames = F;
    profile.num_local_speakers = K;
    profile.cluster_s = cluster_s;
    profile.decode_s = decode_s;
  };

  // Speaker count per grid frame.
  std::vector<float> local_sums(chunk_frames);
  for (int32_t i = 0; i < num_chunks; ++i) {
    const float* scores = segmentation.chunk(static_cast<size_t>(i), scratch.data());
    for (int32_t f = 0; f < F; ++f) {
      float sum = 0.0f;
      for (int32_t s = 0; s < K; ++s) sum += scores[static_cast<size_t>(f) * K + static_cast<size_t>(s)];
      local_sums[static_cast<size_t>(i) * F + static_cast<size_t>(f)] = sum;
    }
  }
  std::vector<float> aggregated;
  int32_t N = 0;
  // Averages, over the chunks covering a frame, the number of active local speakers. Chunks that
  // see 1, 2 and 2 speakers give 1.67, which rounds to 2.
  engine_detail::inference_aggregate(local_sums, num_chunks, F, 1, start_s, chunk_duration, step,
                                     receptive_field_duration, receptive_field_step, false, aggregated, N);
  std::vector<uint8_t> count(static_cast<size_t>(N));
  bool any = false;
  for (int32_t t = 0; t < N; ++t) {
    // In the default rounding mode halves go to the even neighbour, so 0.5 gives 0 and 1.5 gives
    // 2. The clamp has to precede the cast, as converting an out-of-range float to uint8_t is
    // undefined.
    const float r = std::nearbyint(aggregated[static_cast<size_t>(t)]);
    const float clamped = std::isnan(r) ? 0.0f : std::min(std::max(r, 0.0f), 255.0f);
    count[static_cast<size_t>(t)] = static_cast<uint8_t>(clamped);
    any = any || count[static_cast<size_t>(t)] != 0;
  }
  // Returning here keeps a recording without speech from reaching the check for cluster ids below,
  // which throws when there are none.
  if (!any) {
    fill_profile(0.0);
    return {};
  }

  const int64_t cap = speaker_cap(speaker_bounds_json);
  for (uint8_t& c : count) c = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(c, 0), std::max<int64_t>(cap, 0)));

  int32_t largest = -1;
  for (int8_t id : hard_clusters) largest = std::max<int32_t>(largest, id);
  if (largest < 0) throw std::runtime_error("hard_clusters: no cluster id >= 0");
  // Ids index columns directly, so an unused id below the largest still gets a column, whose
  // activity ends up 0.
  const int32_t C = largest + 1;
  for (uint8_t& c : count) c = static_cast<uint8_t>(std::min<int32_t>(c, C));

  // Reconstruction: per chunk, frame and global cluster, the largest score of
  // the local speakers carrying that cluster.
  std::vector<float> clustered(chunk_frames * static_cast<size_t>(C), std::numeric_limits<float>::quiet_NaN());
  for (int32_t i = 0; i < num_chunks; ++i) {
    const float* scores = segmentation.chunk(static_cast<size_t>(i), scratch.data());
    for (int32_t k = 0; k < C; ++k) {
      bool carried = false;
      // A cluster that no local speaker of this chunk carries keeps its NaN fill, so the chunk
      // counts as missing for it. If two local speakers share a cluster with scores 0.3 and 0.8,
      // the frame gets 0.8, not their sum.
      for (int32_t s = 0; s < K; ++s) carried = carried || hard_clusters[static_cast<size_t>(i) * K + s] == k;
      if (!carried) continue;
      for (int32_t f = 0; f < F; ++f) {
        const size_t cf = static_cast<size_t>(i) * F + static_cast<size_t>(f);
        float best = std::numeric_limits<float>::quiet_NaN();
        for (int32_t s = 0; s < K; ++s) {
          if (hard_clusters[static_cast<size_t>(i) * K + s] != k) continue;
          const float v = scores[static_cast<size_t>(f) * K + static_cast<size_t>(s)];
          if (std::isnan(v)) continue;
          if (std::isnan(best) || v > best) best = v;
        }
        clustered[cf * C + static_cast<size_t>(k)] = best;
      }
    }
  }
  std::vector<float> activity;
  int32_t N2 = 0;
  // Sums here instead of averaging, so agreement between chunks adds weight: a cluster with score
  // 1 in three chunks gets 3 and outranks one with score 1 in a single chunk, where means would
  // tie.
  engine_detail::inference_aggregate(clustered, num_chunks, F, C, start_s, chunk_duration, step,
                                     receptive_field_duration, receptive_field_step, true, activity, N2);
  // Both grids must match because count and activity are indexed by the same t below.
  if (N2 != N) throw std::runtime_error("cluster_and_decode: frame grids differ");

  // Selection: the count[t] most active clusters of every frame.
  std::vector<float> marks(static_cast<size_t>(N) * C, 0.0f);
  for (int32_t t = 0; t < N; ++t) {
    const float* row = activity.data() + static_cast<size_t>(t) * C;
    // Equal activities favour the lower cluster id.
    const std::vector<int32_t> order = engine_detail::argsort_desc_stable(row, C);
    const int32_t take = std::min<int32_t>(count[static_cast<size_t>(t)], C);
    for (int32_t r = 0; r < take; ++r) marks[static_cast<size_t>(t) * C + order[static_cast<size_t>(r)]] = 1.0f;
  }

  // Binarization into regions.
  const double h = receptive_field_step;
  const double half = 0.5 * receptive_field_duration;
  // Time at the centre of grid frame i. With start_s 0, step 0.016875 and duration 0.0619375,
  // frame 0 lies at 0.03096875 s and frame 10 at 0.19971875 s.
  auto tau = [&](int32_t i) { return start_s + i * h + half; };
  std::map<int32_t, std::vector<Segment>> annotation;
  // Short regions may be dropped at once only when no gaps are to be closed. Otherwise the length
  // test waits until after merging: with min_duration_off 0.5 and min_duration_on 1, two 0.6 s
  // regions 0.3 s apart become one of 1.5 s and survive.
  const bool drop_short_first = min_duration_off <= 0.0 && min_duration_on > 0.0;
  for (int32_t k = 0; k < C; ++k) {
    std::vector<Segment> regions;
    auto x = [&](int32_t i) { return marks[static_cast<size_t>(i) * C + k]; };
    // Reading frame 0 is valid because inference_aggregate either throws or returns at least one
    // frame.
    bool active = x(0) > 0.5f;
    double region_start = tau(0);
    for (int32_t i = 1; i < N; ++i) {
      if (active && x(i) < 0.5f) {
        // A region ends at the centre of the first inactive frame, so marks 0, 1, 1, 0 give tau(1)
        // to tau(3), two frame steps.
        regions.push_back({region_start, tau(i)});
        active = false;
        region_start = tau(i);
      } else if (!active && x(i) > 0.5f) {
        active = true;
        region_start = tau(i);
      }
    }
    if (active) regions.push_back({region_start, tau(N - 1)});
    if (drop_short_first) {
      // The 1e-12 slack keeps a region whose length equals the minimum but falls just short
      // through rounding.
      regions.erase(std::remove_if(regions.begin(), regions.end(),
                                   [&](const Segment& r) { return r.end - r.start < min_duration_on - 1e-12; }),
                    regions.end());
    }
    if (!regions.empty()) annotation[k] = std::move(regions);
  }

  std::vector<DiarizationTurn> turns;
  if (min_duration_off > 0.0) {
    for (const auto& entry : annotation_support(annotation, min_duration_off)) {
      const double duration = std::max(entry.second.end - entry.second.start, 0.0);
      if (duration >= min_duration_on - 1e-12) turns.push_back({entry.second.start, entry.second.end, entry.first});
    }
  } else {
    for (const auto& entry : annotation) {
      for (const Segment& r : entry.second) turns.push_back({r.start, r.end, entry.first});
    }
  }
  // Turns arrive grouped by speaker. Comparing start, end and then speaker gives a fixed order
  // even for turns with equal times, which std::sort alone would not.
  std::sort(turns.begin(), turns.end(), [](const DiarizationTurn& a, const DiarizationTurn& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.speaker < b.speaker;
  });

  fill_profile(seconds_between(t1, clock::now()));
  return turns;
}

}  // namespace diarization
