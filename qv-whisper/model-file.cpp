#include "qv-whisper/model-file.h"

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

namespace qv_whisper {

std::size_t MemorySource::read_at(long long offset, char* out, std::size_t count) {
  if (offset < 0 || static_cast<unsigned long long>(offset) >= size_) return 0;
  const std::size_t n = std::min(count, size_ - static_cast<std::size_t>(offset));
  std::memcpy(out, data_ + offset, n);
  return n;
}

namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
// whisper.cpp computes mel filters for a 400-point FFT: 201 frequency bins.
constexpr std::int32_t kFftBins = 201;
// The encoder sees at most 30 s of audio: 3000 mel frames, 1500 positions.
constexpr std::int32_t kMaxAudioContext = 1500;
// whisper.cpp's decoder starts each window with up to half the text context of prompt
// (a marker and earlier tokens) and up to four start tokens, and decodes up to half the
// context less four tokens more: below 8 positions the start runs past the positional
// embeddings and the result code reads tokens that were never decoded.
constexpr std::int32_t kMinTextContext = 8;
// Vocabulary sizes whisper.cpp can use. Its special tokens have fixed ids: end of text at
// 50256, then (in multilingual models, which start at 51865) one token per language and
// the task tokens, then 1501 timestamp tokens. The English-only vocabulary is 51864 long;
// a multilingual one holds 99 or 100 languages, and whisper.cpp names no more. Another
// size puts special tokens outside the model's logits (written out of bounds while
// decoding) or names languages that do not exist (a null name read at load).
constexpr std::int32_t kMinVocabulary = 51864;
constexpr std::int32_t kMaxVocabulary = 51866;
// No token of a real vocabulary comes near this; a longer one is damage.
constexpr std::uint32_t kMaxTokenBytes = 1 << 16;
// Longer than any tensor name whisper.cpp asks for.
constexpr std::int32_t kMaxNameBytes = 256;
constexpr int kMaxDims = 4;  // whisper.cpp keeps a tensor's extents in four slots

// Little-endian reads and skips over the source through a buffer: a run of records is
// read in reads that double from 4 KiB up to 1 MiB; a skip past the buffer (tensor data)
// starts again small. While a piece is kept, the bytes passed over are copied to it a
// buffer at a time, not record by record.
class Walker {
 public:
  explicit Walker(ModelSource& source) : source_(source), size_(source.size()) {}

  long long offset() const { return offset_; }
  long long left() const { return size_ - offset_; }

  // Appends every byte passed over from here on to `out` (none with null), until the
  // next call.
  void keep(std::string* out) {
    flush();
    kept_ = out;
  }

  // Copies the next `count` bytes to `out` (or only passes over them with null); false,
  // with nothing passed over, when fewer are left.
  bool read(std::size_t count, char* out) {
    if (count <= buffered()) {
      if (out != nullptr) std::memcpy(out, cursor(), count);
      offset_ += static_cast<long long>(count);
      return true;
    }
    if (static_cast<long long>(count) > left()) return false;
    while (count > 0) {
      if (!fill()) return false;
      const std::size_t n = std::min(count, buffered());
      if (out != nullptr) {
        std::memcpy(out, cursor(), n);
        out += n;
      }
      offset_ += static_cast<long long>(n);
      count -= n;
    }
    return true;
  }

  bool read_u32(std::uint32_t& value) {
    unsigned char b[4];
    const unsigned char* p = b;
    if (buffered() >= 4) {
      p = reinterpret_cast<const unsigned char*>(cursor());
      offset_ += 4;
    } else if (!read(4, reinterpret_cast<char*>(b))) {
      return false;
    }
    value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return true;
  }

  bool read_i32(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!read_u32(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
  }

  // Passes over `count` bytes of tensor data (not kept).
  bool skip(long long count) {
    if (count < 0 || count > left()) return false;
    flush();
    offset_ += count;
    kept_from_ = offset_;
    if (offset_ > buffer_end_) next_read_ = kFirstRead;
    return true;
  }

 private:
  static constexpr std::size_t kFirstRead = 4096;
  static constexpr std::size_t kLongestRead = std::size_t{1} << 20;

  // Bytes buffered from offset_ on (offset_ never lies before the buffer).
  std::size_t buffered() const { return offset_ < buffer_end_ ? static_cast<std::size_t>(buffer_end_ - offset_) : 0; }
  const char* cursor() const { return buffer_.get() + (offset_ - buffer_start_); }

  // Appends the bytes passed over since the last flush to the kept piece; they are
  // all still buffered.
  void flush() {
    if (kept_ != nullptr && offset_ > kept_from_) {
      kept_->append(buffer_.get() + (kept_from_ - buffer_start_), static_cast<std::size_t>(offset_ - kept_from_));
    }
    kept_from_ = offset_;
  }

  // Makes the byte at offset_ buffered.
  bool fill() {
    if (buffered() > 0) return true;
    flush();
    const auto want = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(next_read_), left()));
    if (capacity_ < want) {
      capacity_ = std::max(want, std::min(capacity_ * 2, kLongestRead));
      buffer_.reset(new char[capacity_]);
    }
    buffer_start_ = offset_;
    buffer_end_ = offset_ + static_cast<long long>(source_.read_at(offset_, buffer_.get(), want));
    next_read_ = std::min(next_read_ * 2, kLongestRead);
    return buffer_end_ > offset_;
  }

  ModelSource& source_;
  long long size_;
  long long offset_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  long long buffer_start_ = 0;  // the file offsets of the buffered bytes
  long long buffer_end_ = 0;
  std::size_t next_read_ = kFirstRead;
  std::string* kept_ = nullptr;
  long long kept_from_ = 0;
};

struct HyperParameters {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

// The type whisper.cpp gives the large matrices for a file type (its remainder by
// GGML_QNT_VERSION_FACTOR, as whisper.cpp takes it): half precision and the quantized
// types whisper.cpp's quantizer writes. Unknown numbers end in an assertion at load;
// full precision keeps the convolution weights in f32, which ggml's CPU convolution
// refuses in an assertion at the first request; the other types are ones whisper.cpp's
// models are never stored in.
bool weight_type(std::int32_t ftype, ggml_type& type) {
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_MOSTLY_F16: type = GGML_TYPE_F16; return true;
    case GGML_FTYPE_MOSTLY_Q4_0: type = GGML_TYPE_Q4_0; return true;
    case GGML_FTYPE_MOSTLY_Q4_1: type = GGML_TYPE_Q4_1; return true;
    case GGML_FTYPE_MOSTLY_Q5_0: type = GGML_TYPE_Q5_0; return true;
    case GGML_FTYPE_MOSTLY_Q5_1: type = GGML_TYPE_Q5_1; return true;
    case GGML_FTYPE_MOSTLY_Q8_0: type = GGML_TYPE_Q8_0; return true;
    case GGML_FTYPE_MOSTLY_Q2_K: type = GGML_TYPE_Q2_K; return true;
    case GGML_FTYPE_MOSTLY_Q3_K: type = GGML_TYPE_Q3_K; return true;
    case GGML_FTYPE_MOSTLY_Q4_K: type = GGML_TYPE_Q4_K; return true;
    case GGML_FTYPE_MOSTLY_Q5_K: type = GGML_TYPE_Q5_K; return true;
    case GGML_FTYPE_MOSTLY_Q6_K: type = GGML_TYPE_Q6_K; return true;
    default: return false;
  }
}

// What whisper.cpp cannot run, from the hyper-parameters alone (tensor sizes are
// checked against the records later).
std::string hyper_parameter_problem(const HyperParameters& h, ggml_type wtype) {
  if (h.n_vocab < kMinVocabulary || h.n_vocab > kMaxVocabulary) {
    return "its vocabulary size " + std::to_string(h.n_vocab) + " is not one whisper.cpp can use (" +
           std::to_string(kMinVocabulary) + " to " + std::to_string(kMaxVocabulary) + ")";
  }
  if (h.n_audio_ctx <= 0 || h.n_audio_ctx > kMaxAudioContext) {
    return "its audio context " + std::to_string(h.n_audio_ctx) + " is outside 1 to " +
           std::to_string(kMaxAudioContext);
  }
  const struct {
    const char* what;
    std::int32_t value;
  } positive[] = {{"audio state", h.n_audio_state}, {"audio head count", h.n_audio_head},
                  {"audio layer count", h.n_audio_layer}, {"text context", h.n_text_ctx},
                  {"text state", h.n_text_state}, {"text head count", h.n_text_head},
                  {"text layer count", h.n_text_layer}, {"mel band count", h.n_mels}};
  for (const auto& p : positive) {
    if (p.value <= 0) return std::string("its ") + p.what + " is not positive";
  }
  if (h.n_text_ctx < kMinTextContext) {
    return "its text context " + std::to_string(h.n_text_ctx) + " is below " + std::to_string(kMinTextContext);
  }
  // The decoder's cross-attention multiplies text states with audio states.
  if (h.n_audio_state != h.n_text_state) return "its audio and text state widths differ";
  // Attention splits a state into heads of equal width.
  if (h.n_audio_state % h.n_audio_head != 0) return "its audio head count does not divide the audio state";
  if (h.n_text_state % h.n_text_head != 0) return "its text head count does not divide the text state";
  // Quantized rows are whole blocks.
  if (h.n_text_state % ggml_blck_size(wtype) != 0) {
    return "its state width is not a whole number of blocks of its weight type";
  }
  return {};
}

// One tensor whisper.cpp asks for: extents (fastest first, unused ones 1) and type.
struct Expected {
  std::int64_t ne[kMaxDims] = {1, 1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
};

Expected make(ggml_type type, std::int64_t n0, std::int64_t n1 = 1, std::int64_t n2 = 1) {
  Expected e;
  e.ne[0] = n0;
  e.ne[1] = n1;
  e.ne[2] = n2;
  e.type = type;
  return e;
}

// The tensors of one encoder or decoder block, by the name after "<part>.blocks.<i>.".
bool block_tensor(const std::string& rest, bool decoder, std::int64_t n, ggml_type wtype, Expected& e) {
  static const char* const kAttentions[] = {"attn", "cross_attn"};
  if (rest == "mlp_ln.weight" || rest == "mlp_ln.bias") return e = make(GGML_TYPE_F32, n), true;
  if (rest == "mlp.0.weight") return e = make(wtype, n, 4 * n), true;
  if (rest == "mlp.0.bias") return e = make(GGML_TYPE_F32, 4 * n), true;
  if (rest == "mlp.2.weight") return e = make(wtype, 4 * n, n), true;
  if (rest == "mlp.2.bias") return e = make(GGML_TYPE_F32, n), true;
  for (int k = 0; k < (decoder ? 2 : 1); ++k) {
    const std::string a = kAttentions[k];
    if (rest == a + "_ln.weight" || rest == a + "_ln.bias") return e = make(GGML_TYPE_F32, n), true;
    if (rest == a + ".query.weight" || rest == a + ".key.weight" || rest == a + ".value.weight" ||
        rest == a + ".out.weight") {
      return e = make(wtype, n, n), true;
    }
    if (rest == a + ".query.bias" || rest == a + ".value.bias" || rest == a + ".out.bias") {
      return e = make(GGML_TYPE_F32, n), true;
    }
  }
  return false;
}

// The layer number of "<prefix><i>.<rest>" written as whisper.cpp writes it (decimal,
// no leading zero), below `layers`; -1 when `name` is not such a name.
std::int64_t layer_of(const std::string& name, const std::string& prefix, std::int64_t layers, std::string& rest) {
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  std::size_t i = prefix.size();
  std::int64_t layer = 0;
  const std::size_t first = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - first < 10) layer = layer * 10 + (name[i++] - '0');
  if (i == first || (name[first] == '0' && i - first > 1) || i >= name.size() || name[i] != '.') return -1;
  if (layer >= layers) return -1;
  rest = name.substr(i + 1);
  return layer;
}

// The shape and type whisper.cpp gives the tensor named `name`; false for a name it does
// not ask for.
bool expected_tensor(const HyperParameters& h, ggml_type wtype, const std::string& name, Expected& e) {
  const std::int64_t n = h.n_audio_state;  // equal to the text state
  // Convolution weights are in half precision (in full precision only in the
  // full-precision models that weight_type refuses).
  const ggml_type conv = GGML_TYPE_F16;
  if (name == "encoder.positional_embedding") return e = make(GGML_TYPE_F32, n, h.n_audio_ctx), true;
  if (name == "encoder.conv1.weight") return e = make(conv, 3, h.n_mels, n), true;
  if (name == "encoder.conv2.weight") return e = make(conv, 3, n, n), true;
  if (name == "encoder.conv1.bias" || name == "encoder.conv2.bias") return e = make(GGML_TYPE_F32, 1, n), true;
  if (name == "encoder.ln_post.weight" || name == "encoder.ln_post.bias") return e = make(GGML_TYPE_F32, n), true;
  if (name == "decoder.positional_embedding") return e = make(GGML_TYPE_F32, n, h.n_text_ctx), true;
  if (name == "decoder.token_embedding.weight") return e = make(wtype, n, h.n_vocab), true;
  if (name == "decoder.ln.weight" || name == "decoder.ln.bias") return e = make(GGML_TYPE_F32, n), true;
  std::string rest;
  if (layer_of(name, "encoder.blocks.", h.n_audio_layer, rest) >= 0) return block_tensor(rest, false, n, wtype, e);
  if (layer_of(name, "decoder.blocks.", h.n_text_layer, rest) >= 0) return block_tensor(rest, true, n, wtype, e);
  return false;
}

std::int64_t required_tensors(const HyperParameters& h) {
  return 7 + 4 + std::int64_t{15} * h.n_audio_layer + std::int64_t{24} * h.n_text_layer;
}

std::string shape_text(const std::int64_t* ne) {
  std::string text = "[";
  for (int d = 0; d < kMaxDims; ++d) text += (d ? ", " : "") + std::to_string(ne[d]);
  return text + "]";
}

}  // namespace

std::string walk_model_file(ModelSource& source, ModelImage& image) {
  image.pieces.assign(1, ModelImage::Piece{});
  Walker in(source);
  // The first piece: header, mel filters and vocabulary.
  in.keep(&image.pieces.back().bytes);
  std::uint32_t magic = 0;
  if (!in.read_u32(magic) || magic != GGML_FILE_MAGIC) {
    in.keep(nullptr);
    return {};
  }

  HyperParameters h{};
  for (std::int32_t* value : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!in.read_i32(*value)) return "the file ends inside its hyper-parameters";
  }
  ggml_type wtype = GGML_TYPE_F32;
  if (!weight_type(h.ftype, wtype)) return "its weight type " + std::to_string(h.ftype) + " is not one whisper.cpp runs";
  if (std::string problem = hyper_parameter_problem(h, wtype); !problem.empty()) return problem;

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!in.read_i32(n_mel) || !in.read_i32(n_fft)) return "the file ends before its mel filters";
  // The spectrogram has one row per filter and the encoder one input per mel band; a
  // filter spans the FFT's bins.
  if (n_mel != h.n_mels || n_fft != kFftBins) {
    return "its mel filters are " + std::to_string(n_mel) + " x " + std::to_string(n_fft) + " instead of " +
           std::to_string(h.n_mels) + " x " + std::to_string(kFftBins);
  }
  if (!in.read(static_cast<std::size_t>(n_mel) * kFftBins * 4, nullptr)) return "the file ends inside its mel filters";

  std::int32_t n_vocab = 0;
  if (!in.read_i32(n_vocab)) return "the file ends before its vocabulary";
  // A token past the vocabulary size would index past the token embeddings.
  if (n_vocab < 0 || n_vocab > h.n_vocab) {
    return "its vocabulary holds " + std::to_string(n_vocab) + " tokens, not at most " + std::to_string(h.n_vocab);
  }
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t length = 0;
    if (!in.read_u32(length)) return "the file ends inside its vocabulary";
    if (length > kMaxTokenBytes) return "token " + std::to_string(i) + " is " + std::to_string(length) + " bytes long";
    if (!in.read(length, nullptr)) return "the file ends inside its vocabulary";
  }
  // Ends the first piece before the vector of pieces grows (and may move it).
  in.keep(nullptr);

  // Tensor records follow until fewer bytes are left than a record header holds, where
  // whisper.cpp stops reading too.
  std::unordered_set<std::string> seen;
  while (in.left() >= 12) {
    image.pieces.emplace_back();
    ModelImage::Piece& piece = image.pieces.back();
    in.keep(&piece.bytes);
    const std::string where = "tensor record " + std::to_string(seen.size() + 1);
    std::int32_t dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    in.read_i32(dims);
    in.read_i32(name_length);
    in.read_i32(type);
    if (dims < 0 || dims > kMaxDims) return where + " has " + std::to_string(dims) + " dimensions";
    std::int64_t ne[kMaxDims] = {1, 1, 1, 1};
    std::int64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t extent = 0;
      if (!in.read_i32(extent)) return "the file ends inside the header of " + where;
      if (extent < 0) return where + " has a negative dimension";
      ne[d] = extent;
      elements *= extent;
      if (elements > kMaxInt32) return where + " has more elements than whisper.cpp counts";
    }
    if (name_length <= 0 || name_length > kMaxNameBytes) return where + " has a name of " + std::to_string(name_length) + " bytes";
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!in.read(name.size(), name.data())) return "the file ends inside the name of " + where;
    in.keep(nullptr);

    Expected e;
    if (!expected_tensor(h, wtype, name, e)) return where + " is not a tensor of this model: \"" + name + "\"";
    if (!std::equal(ne, ne + kMaxDims, e.ne)) {
      return "tensor " + name + " has the shape " + shape_text(ne) + " instead of " + shape_text(e.ne);
    }
    if (type != e.type) {
      return "tensor " + name + " has the type " + std::to_string(type) + " instead of " + std::to_string(e.type);
    }
    if (!seen.insert(name).second) return "tensor " + name + " comes twice";
    // Whole blocks: hyper_parameter_problem made the first extent of every quantized
    // tensor a multiple of the block length.
    piece.data_size = elements / ggml_blck_size(e.type) * static_cast<std::int64_t>(ggml_type_size(e.type));
    piece.data_offset = in.offset();
    if (!in.skip(piece.data_size)) return "the file ends inside the data of tensor " + name;
  }
  const std::int64_t required = required_tensors(h);
  if (static_cast<std::int64_t>(seen.size()) != required) {
    return "it holds " + std::to_string(seen.size()) + " of the " + std::to_string(required) +
           " tensors its hyper-parameters require";
  }
  return {};
}

}  // namespace qv_whisper
