// Word timing from decoder cross-attention.
//
// The attention of every decoded token over the encoder frames is normalised,
// smoothed along time with a median filter and averaged over all layers and
// heads; a dynamic-time-warping path through the negated average gives every
// token a run of frames, and tokens are grouped into words at the vocabulary's
// word-start marker.
#pragma once

#include <cstdint>
#include <vector>

class BinTokenizer;
struct TranscriberWord;

// One word being built: its token ids and their positions in the text-token
// list (the decoded ids without the first and the last).
struct WordGroup {
  std::vector<int32_t> token_ids;
  std::vector<int32_t> positions;
};

// Times the words of one decoded segment.
//
// attention: num_layers x num_heads x num_rows x num_frames floats, laid out
//   [layer][head][row][frame]; row t is the attention of the decoder step whose
//   output is text token t. Read only; may be null (no words).
// token_ids: the ids as decoded, start token first. The first and the last id
//   are dropped whatever they are; text token r belongs to row r.
// seconds_per_frame: the segment duration divided by num_frames.
//
// Start and end are seconds from the start of the attention window;
// confidence is always 1.0. Never fails: unusable input gives no words, and
// ids outside the vocabulary (or placeholder entries) join the current word
// without contributing text.
std::vector<TranscriberWord> align_words(const float* attention, int32_t num_layers, int32_t num_heads,
                                         int32_t num_rows, int32_t num_frames,
                                         const std::vector<int32_t>& token_ids, float seconds_per_frame,
                                         const BinTokenizer& tokenizer);

// The attention a decoder collects, one block of num_heads x num_frames
// floats per decoded row and layer ([row][layer][head][frame]), laid out as
// align_words reads it ([layer][head][row][frame]). `blocks` holds at least
// num_rows x num_layers blocks; all counts are at least 1.
std::vector<float> attention_by_layer(const float* blocks, int32_t num_layers, int32_t num_heads,
                                      int32_t num_rows, int32_t num_frames);

// Dynamic time warping over a num_rows x num_frames cost matrix (row-major).
// Replaces path_rows/path_frames with the path from (0, 0) to
// (num_rows - 1, num_frames - 1); ties prefer the diagonal move, then up.
// Both counts must be at least 1 (otherwise the path is left empty).
void dtw(const std::vector<float>& cost, int32_t num_rows, int32_t num_frames,
         std::vector<int32_t>& path_rows, std::vector<int32_t>& path_frames);

// Median filter along each row of outer x inner rows of row_length values,
// in place. The row is padded by reflection about its end values (clamped
// when the row is too short); widths below 2 change nothing.
void median_filter(std::vector<float>& values, int32_t outer, int32_t inner, int32_t row_length,
                   int32_t width);

// The same over a raw buffer of outer x inner x row_length values.
void median_filter(float* values, int32_t outer, int32_t inner, int32_t row_length, int32_t width);
