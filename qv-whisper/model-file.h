// The walk over a ggml Whisper model file that decides whether whisper.cpp may load it.
//
// whisper.cpp trusts its model files: a file cut short before its tensors loads as an
// empty "test" model, one cut at a tensor boundary fails only after the weights have
// been allocated (and that memory is lost), a damaged length field can make it read for
// minutes or write past a buffer, and a hyper-parameter it cannot use ends the process
// in an assertion (at load, or at the first request). The walk reads every record
// (header, mel filters, vocabulary, tensor headers) in large sequential reads, skips the
// tensor data, and accepts only a file whose hyper-parameters whisper.cpp can run and
// that holds every tensor they require, once, with the expected shape and type.
//
// It also keeps what it read (everything but the tensor data), so that whisper.cpp is
// given exactly the records that were checked (model-load.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv_whisper {

// The bytes of a model file.
class ModelSource {
 public:
  virtual ~ModelSource() = default;
  virtual long long size() const = 0;
  // Copies up to `count` bytes from `offset` into `out`; fewer only at the end of the
  // source or on a read error. Returns how many.
  virtual std::size_t read_at(long long offset, char* out, std::size_t count) = 0;
};

// A model file held in memory (tests, fuzzing).
class MemorySource final : public ModelSource {
 public:
  MemorySource(const char* data, std::size_t size) : data_(data), size_(size) {}
  long long size() const override { return static_cast<long long>(size_); }
  std::size_t read_at(long long offset, char* out, std::size_t count) override;

 private:
  const char* data_;
  std::size_t size_;
};

// A walked model file as whisper.cpp reads it: pieces in file order, each some record
// bytes kept from the walk followed by the data of one tensor, which stays in the file.
struct ModelImage {
  struct Piece {
    std::string bytes;
    long long data_offset = 0;
    long long data_size = 0;
  };
  std::vector<Piece> pieces;
};

// Walks the model file in `source` from its start. Returns an empty text when
// whisper.cpp can load it, else what is wrong; `image` receives what was read. A file
// that does not begin with the ggml magic passes with an image of its first bytes:
// whisper.cpp refuses it itself, with its own reason, before it allocates anything.
std::string walk_model_file(ModelSource& source, ModelImage& image);

}  // namespace qv_whisper
