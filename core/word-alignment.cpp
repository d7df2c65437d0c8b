/*
 * Works out when each word of a decoded token sequence was spoken, from the decoder's attention
 * over audio frames. `align_words` runs the steps in order: it turns the attention maps into a
 * cost matrix, lets `dtw` find the cheapest forward path through it, reduces the path to a span of
 * frames for each row, and gives each group of tokens the union of its rows' spans, in seconds.
 * Attention row r belongs to `token_ids[r + 1]`, and that offset ties the matrix to the text.
 * `attention_by_layer` puts maps gathered row by row into the layout `align_words` reads. Nothing
 * is kept between calls.
 */
#include "core/word-alignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/sotto-utils/string-utils.h"
#include "core/transcript-output.h"

namespace {

// Frames in the smoothing window: the centre and three on each side.
constexpr int32_t kMedianWidth = 7;
// U+2581, the vocabulary's word-start marker.
constexpr char kWordStartMarker[] = "\xE2\x96\x81";
constexpr size_t kWordStartMarkerSize = 3;

bool is_vocabulary_id(const BinTokenizer& tokenizer, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < tokenizer.tokens.size();
}

// An id outside the vocabulary never begins a word, so `group_words` attaches it to the word
// before it.
bool begins_word(const BinTokenizer& tokenizer, int32_t id) {
  if (!is_vocabulary_id(tokenizer, id)) return false;
  const std::string& entry = tokenizer.tokens[static_cast<size_t>(id)];
  // Three bytes are enough, so an entry that is only the marker also begins a word.
  return entry.size() > 2 && entry.compare(0, kWordStartMarkerSize, kWordStartMarker) == 0;
}

// The text of a group, without the ids that have no text of their own
// (outside the vocabulary or empty placeholders), so that decoding cannot fail.
std::string group_text(const BinTokenizer& tokenizer, const std::vector<int32_t>& ids) {
  std::vector<int32_t> decodable;
  decodable.reserve(ids.size());
  for (int32_t id : ids) {
    if (is_vocabulary_id(tokenizer, id) && !tokenizer.tokens[static_cast<size_t>(id)].empty()) {
      decodable.push_back(id);
    }
  }
  if (decodable.empty()) return std::string();
  std::string text;
  try {
    text = tokenizer.tokens_to_text(decodable, true);
  } catch (const std::exception&) {
    // A failed decode costs this one word, not the whole alignment: `align_words` skips groups
    // with empty text.
    return std::string();
  }
  return trim(text, " \t\n\r");
}

// Ascending order with NaN after every number: a strict weak ordering even
// for attention maps that hold NaN (plain < is not one, and selection with it
// is undefined).
bool ordered_before(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Each row becomes (value - mean) / deviation over its `row_length` values.
void normalise_rows(float* values, size_t rows, size_t row_length) {
  // Puts all rows on one scale, so that a head with large raw values does not dominate the average
  // taken later. `row_length` must not be 0, since it is a divisor.
  for (size_t r = 0; r < rows; ++r) {
    float* row = values + r * row_length;
    double sum = 0.0;
    for (size_t j = 0; j < row_length; ++j) sum += row[j];
    const double mean = sum / static_cast<double>(row_length);
    double squares = 0.0;
    for (size_t j = 0; j < row_length; ++j) {
      const double d = row[j] - mean;
      squares += d * d;
    }
    const double variance = squares / static_cast<double>(row_length);
    // A row of equal values has variance 0; the tiny divisor turns its zero differences into
    // zeros, where 0 / 0 would give NaN.
    const double deviation = variance == 0.0 ? 1e-10 : std::sqrt(variance);
    for (size_t j = 0; j < row_length; ++j) {
      row[j] = static_cast<float>((row[j] - mean) / deviation);
    }
  }
}

}  // namespace

// Filters each row in place and on its own, so values never mix across rows. Past the ends the row
// is mirrored without repeating the edge value. A width below 2 leaves the values unchanged.
void median_filter(float* values, int32_t outer, int32_t inner, int32_t row_length, int32_t width) {
  if (width < 2 || values == nullptr || outer <= 0 || inner <= 0 || row_length <= 0) return;
  const size_t n = static_cast<size_t>(row_length);
  const size_t pad = static_cast<size_t>(width / 2);
  // The window must be odd to have a centre, so an even width grows by one: width 4 gives pad 2
  // and window 5, always 2 * pad + 1.
  const size_t window = (width % 2 == 1) ? static_cast<size_t>(width) : static_cast<size_t>(width) + 1;
  const size_t rows = static_cast<size_t>(outer) * static_cast<size_t>(inner);
  std::vector<float> padded(n + 2 * pad);
  std::vector<float> scratch(window);
  for (size_t r = 0; r < rows; ++r) {
    float* row = values + r * n;
    // With row a b c d and pad 3, the left padding is d c b. The clamp to n - 1 keeps rows shorter
    // than the padding in bounds by repeating their last value.
    for (size_t p = 0; p < pad; ++p) padded[p] = row[std::min(pad - p, n - 1)];
    std::copy(row, row + n, padded.begin() + static_cast<std::ptrdiff_t>(pad));
    for (size_t t = 0; t < pad; ++t) {
      // The right side mirrors likewise: a b c d is followed by c b a. Rows too short for that
      // fall back to their first value.
      const size_t from = (n >= 2 + t) ? n - 2 - t : 0;
      padded[pad + n + t] = row[from];
    }
    // The padded copy holds the source values, so the row can be overwritten
    // as we go.
    for (size_t l = 0; l < n; ++l) {
      std::copy(padded.begin() + static_cast<std::ptrdiff_t>(l),
                padded.begin() + static_cast<std::ptrdiff_t>(l + window), scratch.begin());
      auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(window / 2);
      // NaN sorts last, so with a window of 7 up to three NaN values still leave a number at the
      // middle index 3.
      std::nth_element(scratch.begin(), middle, scratch.end(), ordered_before);
      row[l] = *middle;
    }
  }
}

void median_filter(std::vector<float>& values, int32_t outer, int32_t inner, int32_t row_length,
                   int32_t width) {
  if (outer <= 0 || inner <= 0 || row_length <= 0) return;
  const size_t needed =
      static_cast<size_t>(outer) * static_cast<size_t>(inner) * static_cast<size_t>(row_length);
  // The pointer overload cannot check the buffer's length, so a vector too short for the stated
  // shape is left untouched here.
  if (values.size() < needed) return;
  median_filter(values.data(), outer, inner, row_length, width);
}

// Reorders from (row, layer, head, frame) to (layer, head, row, frame). The dimensions must not be
// negative, as they are cast unchecked, and `blocks` must hold their full product.
std::vector<float> attention_by_layer(const float* blocks, int32_t num_layers, int32_t num_heads,
                                      int32_t num_rows, int32_t num_frames) {
  const size_t layers = static_cast<size_t>(num_layers);
  const size_t heads = static_cast<size_t>(num_heads);
  const size_t rows = static_cast<size_t>(num_rows);
  const size_t frames = static_cast<size_t>(num_frames);
  const size_t block = heads * frames;
  std::vector<float> maps(layers * heads * rows * frames, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t l = 0; l < layers; ++l) {
      const float* source = blocks + (r * layers + l) * block;
      for (size_t h = 0; h < heads; ++h) {
        // With 2 layers, 2 heads, 3 rows and 10 frames, the map line of row 1, layer 0, head 1
        // moves from offset 50 to offset 40.
        std::copy(source + h * frames, source + (h + 1) * frames,
                  maps.data() + ((l * heads + h) * rows + r) * frames);
      }
    }
  }
  return maps;
}

// Finds the path of lowest summed cost from the first cell to the last, where each step advances
// the row, the frame or both by one. Empty dimensions or a cost matrix that is too small give
// empty paths.
void dtw(const std::vector<float>& cost, int32_t num_rows, int32_t num_frames,
         std::vector<int32_t>& path_rows, std::vector<int32_t>& path_frames) {
  path_rows.clear();
  path_frames.clear();
  if (num_rows < 1 || num_frames < 1) return;
  const size_t rows = static_cast<size_t>(num_rows);
  const size_t frames = static_cast<size_t>(num_frames);
  if (cost.size() < rows * frames) return;

  const size_t stride = frames + 1;
  // `total` has an extra leading row and column: the entry at (i + 1, j + 1) is the cheapest sum
  // of a path ending at cell (i, j). The infinite border with a single 0 in its corner makes paths
  // start at cell (0, 0).
  std::vector<float> total((rows + 1) * stride, std::numeric_limits<float>::infinity());
  std::vector<uint8_t> moves(rows * frames, 0);
  total[0] = 0.0f;
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < frames; ++j) {
      const float diag = total[i * stride + j];
      const float up = total[i * stride + j + 1];
      const float left = total[(i + 1) * stride + j];
      float best;
      uint8_t move;
      // Ties prefer the diagonal, then the previous row. If one of the three sums is NaN, both
      // tests fail and the previous frame is taken.
      if (diag <= up && diag <= left) {
        best = diag;
        move = 0;
      } else if (up <= diag && up <= left) {
        best = up;
        move = 1;
      } else {
        best = left;
        move = 2;
      }
      moves[i * frames + j] = move;
      total[(i + 1) * stride + j + 1] = best + cost[i * frames + j];
    }
  }

  // The moves say where each cell was reached from, so the path is read backwards from the last
  // cell and reversed at the end.
  size_t i = rows - 1;
  size_t j = frames - 1;
  path_rows.reserve(rows + frames);
  path_frames.reserve(rows + frames);
  while (true) {
    path_rows.push_back(static_cast<int32_t>(i));
    path_frames.push_back(static_cast<int32_t>(j));
    if (i == 0 && j == 0) break;
    const uint8_t move = moves[i * frames + j];
    // A move that would leave the matrix (possible only on its first row or
    // column) walks along the edge instead.
    if (move == 0 && i > 0 && j > 0) {
      --i;
      --j;
    } else if ((move == 1 || j == 0) && i > 0) {
      --i;
    } else {
      // j is above 0 here: column 0 with rows left took the branch above, and cell (0, 0) ended
      // the loop. So the index cannot wrap, and every turn gets closer to the start.
      --j;
    }
  }
  std::reverse(path_rows.begin(), path_rows.end());
  std::reverse(path_frames.begin(), path_frames.end());
}

namespace {

// The alignment cost of every (row, frame): the attention maps of all
// `pairs` (layer, head) pairs normalised per row, median-filtered along the
// frames, averaged and negated.
std::vector<float> alignment_cost(const float* attention, size_t pairs, int32_t num_rows,
                                  int32_t num_frames) {
  const size_t rows = static_cast<size_t>(num_rows);
  const size_t frames = static_cast<size_t>(num_frames);
  const size_t plane = rows * frames;

  // Works on a copy, because the next two steps overwrite the maps and the caller's attention is
  // const.
  std::vector<float> maps(attention, attention + pairs * plane);
  normalise_rows(maps.data(), pairs * rows, frames);
  median_filter(maps.data(), static_cast<int32_t>(pairs), num_rows, num_frames, kMedianWidth);

  // Cost = negated average over all (layer, head) pairs.
  std::vector<float> cost(plane, 0.0f);
  for (size_t p = 0; p < pairs; ++p) {
    const float* map = maps.data() + p * plane;
    for (size_t k = 0; k < plane; ++k) cost[k] += map[k];
  }
  const float scale = 1.0f / static_cast<float>(pairs);
  // `dtw` minimises, so the negation makes strong attention cheap and draws the path through it.
  for (float& value : cost) value = -(value * scale);
  return cost;
}

// First and last frame of every row on the path (-1 for a row it misses).
void row_frame_spans(const std::vector<int32_t>& path_rows, const std::vector<int32_t>& path_frames,
                     std::vector<int32_t>& first_frame, std::vector<int32_t>& last_frame) {
  // Both span vectors must come in with one entry per row, set to -1. A path (0,0) (0,1) (1,2)
  // (1,3) gives row 0 frames 0 to 1 and row 1 frames 2 to 3.
  for (size_t k = 0; k < path_rows.size(); ++k) {
    const size_t r = static_cast<size_t>(path_rows[k]);
    const int32_t f = path_frames[k];
    if (first_frame[r] < 0 || f < first_frame[r]) first_frame[r] = f;
    if (f > last_frame[r]) last_frame[r] = f;
  }
}

// The text tokens (all ids but the first and the last) grouped into words.
std::vector<WordGroup> group_words(const std::vector<int32_t>& token_ids, const BinTokenizer& tokenizer) {
  std::vector<WordGroup> groups;
  WordGroup current;
  // Needs at least two ids, or the unsigned subtraction wraps; `align_words` returns early for
  // fewer than three.
  const size_t text_count = token_ids.size() - 2;
  for (size_t r = 0; r < text_count; ++r) {
    const int32_t id = token_ids[r + 1];
    // The first text token opens a group even without a marker. If a and c begin words in the ids
    // s a b c e, the groups have positions {0, 1} and {2}.
    if (begins_word(tokenizer, id) && !current.token_ids.empty()) {
      groups.push_back(std::move(current));
      current = WordGroup();
    }
    current.token_ids.push_back(id);
    current.positions.push_back(static_cast<int32_t>(r));
  }
  if (!current.token_ids.empty()) groups.push_back(std::move(current));
  return groups;
}

// Neighbouring words that overlap meet halfway.
void split_overlaps(std::vector<TranscriberWord>& words) {
  // Overlaps arise because the path can pass through several rows at one frame, which both words
  // then claim. Spans 1.0 to 1.4 and 1.2 to 1.8 become 1.0 to 1.3 and 1.3 to 1.8.
  for (size_t k = 1; k < words.size(); ++k) {
    if (words[k - 1].end > words[k].start) {
      const float middle = (words[k - 1].end + words[k].start) * 0.5f;
      words[k - 1].end = middle;
      words[k].start = middle;
    }
  }
}

}  // namespace

// `attention` must hold layers * heads * rows * frames values in that order. Invalid dimensions, a
// null map or no ids between the first and the last give an empty result.
std::vector<TranscriberWord> align_words(const float* attention, int32_t num_layers, int32_t num_heads,
                                         int32_t num_rows, int32_t num_frames,
                                         const std::vector<int32_t>& token_ids, float seconds_per_frame,
                                         const BinTokenizer& tokenizer) {
  std::vector<TranscriberWord> words;
  if (attention == nullptr || num_rows <= 0 || num_frames <= 0 || num_layers <= 0 || num_heads <= 0) {
    return words;
  }
  if (token_ids.size() < 3) return words;

  const size_t pairs = static_cast<size_t>(num_layers) * static_cast<size_t>(num_heads);
  const size_t rows = static_cast<size_t>(num_rows);
  const std::vector<float> cost = alignment_cost(attention, pairs, num_rows, num_frames);

  std::vector<int32_t> path_rows;
  std::vector<int32_t> path_frames;
  dtw(cost, num_rows, num_frames, path_rows, path_frames);

  std::vector<int32_t> first_frame(rows, -1);
  std::vector<int32_t> last_frame(rows, -1);
  row_frame_spans(path_rows, path_frames, first_frame, last_frame);

  for (const WordGroup& group : group_words(token_ids, tokenizer)) {
    std::string text = group_text(tokenizer, group.token_ids);
    if (text.empty()) continue;
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t position : group.positions) {
      const size_t r = static_cast<size_t>(position);
      // Tokens beyond the last attention row add no frames to the word's span.
      if (r >= rows || first_frame[r] < 0) continue;
      if (first < 0 || first_frame[r] < first) first = first_frame[r];
      if (last_frame[r] > last) last = last_frame[r];
    }
    TranscriberWord word;
    word.text = std::move(text);
    if (first >= 0) {
      word.start = seconds_per_frame * static_cast<float>(first);
      // The end is exclusive, hence the + 1: frames 10 to 12 at 0.02 s each give 0.20 to 0.26 s,
      // and a word on a single frame still has a length.
      word.end = seconds_per_frame * static_cast<float>(last + 1);
    }
    word.confidence = 1.0f;
    words.push_back(std::move(word));
  }

  split_overlaps(words);
  return words;
}
