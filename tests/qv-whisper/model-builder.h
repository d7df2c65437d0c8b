// Writes ggml Whisper model files record by record: whole small models with zero
// weights, and the pieces to damage them with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelbuilder {

constexpr int kF32 = 0;
constexpr int kF16 = 1;

// The eleven hyper-parameters in file order.
enum Field { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead, kTextLayer, kMels, kFtype };
constexpr int kFields = 11;
constexpr const char* kFieldNames[kFields] = {"n_vocab",      "n_audio_ctx", "n_audio_state", "n_audio_head",
                                              "n_audio_layer", "n_text_ctx", "n_text_state", "n_text_head",
                                              "n_text_layer", "n_mels",     "ftype"};

// Small and whole: the English vocabulary size, states of 4 in two heads, one layer each,
// the shortest text context whisper.cpp decodes with.
inline std::vector<std::int64_t> small_hyper() { return {51864, 4, 4, 2, 1, 8, 4, 2, 1, 2, kF16}; }

class ModelBytes {
 public:
  ModelBytes& i32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
    return *this;
  }
  ModelBytes& raw(const std::string& text) {
    bytes += text;
    return *this;
  }
  ModelBytes& zeros(std::size_t n) {
    bytes.append(n, '\0');
    return *this;
  }
  // Where a record ends; every such offset is a place to cut the file.
  ModelBytes& mark() {
    boundaries.push_back(bytes.size());
    return *this;
  }
  // Magic, hyper-parameters and n_mel x n_fft filter values.
  ModelBytes& header(const std::vector<std::int64_t>& h, std::int64_t n_mel, std::int64_t n_fft) {
    i32(0x67676d6c).mark();
    for (const auto v : h) i32(v).mark();
    i32(n_mel).i32(n_fft).mark();
    if (n_mel > 0 && n_fft > 0 && n_mel * n_fft < 100000) zeros(static_cast<std::size_t>(n_mel * n_fft * 4)).mark();
    return *this;
  }
  ModelBytes& vocabulary(const std::vector<std::string>& words) {
    i32(static_cast<std::int64_t>(words.size())).mark();
    for (const auto& w : words) i32(static_cast<std::int64_t>(w.size())).raw(w).mark();
    return *this;
  }
  // One tensor record: dimension count, name length, type, extents, name, data.
  ModelBytes& tensor(const std::vector<std::int64_t>& extents, const std::string& name, std::int64_t type,
                     std::size_t data_bytes) {
    i32(static_cast<std::int64_t>(extents.size())).i32(static_cast<std::int64_t>(name.size())).i32(type);
    for (const auto e : extents) i32(e);
    raw(name);
    tensor_starts.push_back(bytes.size());
    return zeros(data_bytes).mark();
  }
  // Every tensor that `h` asks for, in whisper.cpp's order, with zero weights; the
  // matrices in `wide_type` (f32 or f16).
  ModelBytes& tensors(const std::vector<std::int64_t>& h) {
    const std::int64_t n = h[kAudioState];
    const int wide = h[kFtype] == kF16 ? kF16 : kF32;
    auto add = [&](const std::string& name, std::vector<std::int64_t> extents, bool big) {
      std::int64_t elements = 1;
      for (const auto e : extents) elements *= e;
      const int type = big ? wide : kF32;
      tensor(extents, name, type, static_cast<std::size_t>(elements * (type == kF16 ? 2 : 4)));
    };
    add("encoder.positional_embedding", {n, h[kAudioCtx]}, false);
    add("encoder.conv1.weight", {3, h[kMels], n}, true);
    add("encoder.conv1.bias", {1, n}, false);
    add("encoder.conv2.weight", {3, n, n}, true);
    add("encoder.conv2.bias", {1, n}, false);
    add("encoder.ln_post.weight", {n}, false);
    add("encoder.ln_post.bias", {n}, false);
    auto block = [&](const std::string& prefix, bool cross) {
      add(prefix + "mlp_ln.weight", {n}, false);
      add(prefix + "mlp_ln.bias", {n}, false);
      add(prefix + "mlp.0.weight", {n, 4 * n}, true);
      add(prefix + "mlp.0.bias", {4 * n}, false);
      add(prefix + "mlp.2.weight", {4 * n, n}, true);
      add(prefix + "mlp.2.bias", {n}, false);
      for (const std::string a : {"attn", "cross_attn"}) {
        if (a == "cross_attn" && !cross) break;
        add(prefix + a + "_ln.weight", {n}, false);
        add(prefix + a + "_ln.bias", {n}, false);
        add(prefix + a + ".query.weight", {n, n}, true);
        add(prefix + a + ".query.bias", {n}, false);
        add(prefix + a + ".key.weight", {n, n}, true);
        add(prefix + a + ".value.weight", {n, n}, true);
        add(prefix + a + ".value.bias", {n}, false);
        add(prefix + a + ".out.weight", {n, n}, true);
        add(prefix + a + ".out.bias", {n}, false);
      }
    };
    for (std::int64_t i = 0; i < h[kAudioLayer]; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
    add("decoder.positional_embedding", {n, h[kTextCtx]}, false);
    add("decoder.token_embedding.weight", {n, h[kVocab]}, true);
    add("decoder.ln.weight", {n}, false);
    add("decoder.ln.bias", {n}, false);
    for (std::int64_t i = 0; i < h[kTextLayer]; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
    return *this;
  }

  std::string bytes;
  std::vector<std::size_t> boundaries;
  std::vector<std::size_t> tensor_starts;  // where each tensor's data begins
};

// A whole model with the hyper-parameters `h` as written and the records of
// `tensors_of` (default: the same), a vocabulary of three words.
inline ModelBytes whole_model(const std::vector<std::int64_t>& h = small_hyper(),
                              const std::vector<std::int64_t>& tensors_of = {}) {
  ModelBytes m;
  m.header(h, h[kMels], 201).vocabulary({"a", "", "bc"}).tensors(tensors_of.empty() ? h : tensors_of);
  return m;
}

}  // namespace modelbuilder
