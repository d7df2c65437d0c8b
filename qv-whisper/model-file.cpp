#include "qv-whisper/model-file.h"

#include <ggml.h>
#include <sys/types.h>

#include <cstdint>
#include <limits>

namespace qv_whisper {

namespace {

constexpr int kHyperParameters = 11;
constexpr int kMaxDims = 4;  // whisper.cpp keeps a tensor's dimensions in four slots
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// Little-endian reads and skips over the file, with the bytes left always known.
class Walker {
 public:
  Walker(std::FILE* file, long long size) : file_(file), left_(size) {}

  long long left() const { return left_; }

  bool read_u32(std::uint32_t& value) {
    unsigned char b[4];
    if (left_ < 4 || std::fread(b, 1, 4, file_) != 4) return false;
    left_ -= 4;
    value = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
  }

  bool read_i32(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!read_u32(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
  }

  bool skip(long long bytes) {
    if (bytes < 0 || bytes > left_) return false;
    if (bytes == 0) return true;
    if (::fseeko(file_, static_cast<off_t>(bytes), SEEK_CUR) != 0) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::FILE* file_;
  long long left_;
};

// Bytes of one tensor's data: whisper.cpp reads element count times the type's block
// size over its block length.
bool tensor_bytes(std::int32_t type, std::int64_t elements, long long& bytes) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return false;
  const auto block_bytes = static_cast<std::int64_t>(ggml_type_size(static_cast<ggml_type>(type)));
  const std::int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
  if (block_bytes <= 0 || block <= 0) return false;  // a type ggml no longer has
  bytes = elements * block_bytes / block;            // elements < 2^31, block_bytes small
  return true;
}

// whisper.cpp sizes its tensors from the hyper-parameters before it reads any, and
// ends the process when that memory cannot be had. Each of the matrices below is one
// tensor of the file, stored with at least one bit per value, and every layer holds
// tensors of its own, so values beyond these bounds cannot belong to a whole model.
std::string hyper_parameter_problem(const std::int32_t (&h)[kHyperParameters], int tensors, long long size) {
  enum { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead, kTextLayer, kMels };
  for (int i = kVocab; i <= kMels; ++i) {
    if (h[i] <= 0) return "hyper-parameter " + std::to_string(i + 1) + " is not positive";
  }
  if (static_cast<long long>(h[kAudioLayer]) + h[kTextLayer] > tensors) return "it has more layers than tensors";
  const std::int64_t matrices[] = {
      std::int64_t{h[kVocab]} * h[kTextState],          std::int64_t{h[kTextCtx]} * h[kTextState],
      std::int64_t{h[kTextState]} * h[kTextState],      std::int64_t{h[kAudioCtx]} * h[kAudioState],
      std::int64_t{h[kAudioState]} * h[kAudioState],    std::int64_t{3} * h[kMels] * h[kAudioState],
  };
  for (const std::int64_t values : matrices) {
    if (values / 8 > size) return "its hyper-parameters ask for tensors larger than the file";
  }
  return {};
}

}  // namespace

std::string model_file_problem(std::FILE* file, long long size) {
  Walker in(file, size);
  std::uint32_t magic = 0;
  if (!in.read_u32(magic) || magic != GGML_FILE_MAGIC) return {};

  std::int32_t h[kHyperParameters] = {};
  for (std::int32_t& value : h) {
    if (!in.read_i32(value)) return "the file ends inside its hyper-parameters";
  }

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!in.read_i32(n_mel) || !in.read_i32(n_fft)) return "the file ends before its mel filters";
  if (n_mel < 0 || n_fft < 0 || static_cast<std::int64_t>(n_mel) * n_fft > kMaxInt32) {
    return "the mel filter size is out of range";
  }
  if (!in.skip(static_cast<long long>(n_mel) * n_fft * 4)) return "the file ends inside its mel filters";

  std::int32_t n_vocab = 0;
  if (!in.read_i32(n_vocab)) return "the file ends before its vocabulary";
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t length = 0;
    if (!in.read_u32(length) || !in.skip(length)) return "the file ends inside its vocabulary";
  }

  // Tensor records follow until fewer bytes are left than a record header holds, where
  // whisper.cpp stops reading too.
  int tensors = 0;
  while (in.left() >= 12) {
    std::int32_t dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    in.read_i32(dims);
    in.read_i32(name_length);
    in.read_i32(type);
    if (dims < 0 || dims > kMaxDims) return "a tensor has " + std::to_string(dims) + " dimensions";
    std::int64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t extent = 0;
      if (!in.read_i32(extent)) return "the file ends inside a tensor header";
      if (extent < 0) return "a tensor has a negative dimension";
      elements *= extent;
      if (elements > kMaxInt32) return "a tensor has more elements than whisper.cpp counts";
    }
    if (name_length < 0) return "a tensor name has a negative length";
    if (!in.skip(name_length)) return "the file ends inside a tensor name";
    long long bytes = 0;
    if (!tensor_bytes(type, elements, bytes)) return "a tensor has an unknown type " + std::to_string(type);
    if (!in.skip(bytes)) return "the file ends inside the data of tensor " + std::to_string(tensors + 1);
    ++tensors;
  }
  if (tensors == 0) return "the file holds no tensors";
  return hyper_parameter_problem(h, tensors, size);
}

}  // namespace qv_whisper
