#include "qv-whisper/model-load.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qv_whisper {

namespace {

class FileSource final : public ModelSource {
 public:
  FileSource(int fd, long long size) : fd_(fd), size_(size) {}
  long long size() const override { return size_; }
  std::size_t read_at(long long offset, char* out, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  long long size_;
};

// Tensor data goes into the engine's weight buffer, freshly mapped and not yet touched.
// Asking for huge pages where they fit and for the pages at once (one call instead of a
// fault per page) makes a load of the smallest model about a tenth faster. Advice only:
// a kernel that takes neither leaves the read to fault the pages in as before.
void prepare_tensor_memory(char* out, std::size_t count) {
  if (count < (std::size_t{64} << 10)) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(out) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(out) + count + page - 1) & ~(page - 1);
  void* const range = reinterpret_cast<void*>(begin);
  ::madvise(range, end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  ::madvise(range, end - begin, MADV_POPULATE_WRITE);
#endif
}

// whisper.cpp's reads, served from a walked image: its pieces' kept bytes from memory,
// the tensor data from the source. Past the end (whisper.cpp reads one more record
// header before it asks for the end) and in place of data the source no longer has,
// the reads give zeros.
class ImageReader {
 public:
  ImageReader(ModelSource& source, const ModelImage& image) : source_(source), pieces_(image.pieces) {
    if (!pieces_.empty()) start_piece();
  }

  whisper_model_loader loader() {
    whisper_model_loader l{};
    l.context = this;
    l.read = [](void* self, void* out, std::size_t size) {
      return static_cast<ImageReader*>(self)->read(static_cast<char*>(out), size);
    };
    l.eof = [](void* self) { return static_cast<ImageReader*>(self)->at_end(); };
    l.close = [](void*) {};
    return l;
  }

  // Whether some tensor data could not be read.
  bool came_short() const { return short_; }

 private:
  std::size_t read(char* out, std::size_t size) {
    // Most reads are single fields or vocabulary words inside the kept bytes.
    if (size <= kept_left_) {
      copy_kept(out, size);
      return size;
    }
    std::size_t done = 0;
    while (done < size && !at_end()) {
      const ModelImage::Piece& p = pieces_[piece_];
      if (kept_left_ > 0) {
        const std::size_t n = std::min(size - done, kept_left_);
        copy_kept(out + done, n);
        done += n;
      } else {
        const auto n = static_cast<std::size_t>(
            std::min(static_cast<long long>(size - done), p.data_size - data_done_));
        prepare_tensor_memory(out + done, n);
        const std::size_t got = source_.read_at(p.data_offset + data_done_, out + done, n);
        if (got < n) {
          std::memset(out + done + got, 0, n - got);
          short_ = true;
        }
        data_done_ += static_cast<long long>(n);
        done += n;
      }
    }
    std::memset(out + done, 0, size - done);
    return done;
  }

  void copy_kept(char* out, std::size_t n) {
    // A fixed length lets the compiler copy a four-byte field with one move.
    if (n == 4) {
      std::memcpy(out, kept_, 4);
    } else {
      std::memcpy(out, kept_, n);
    }
    kept_ += n;
    kept_left_ -= n;
  }

  // Moves past finished pieces to the one that has bytes left, if any.
  bool at_end() {
    while (piece_ < pieces_.size() && kept_left_ == 0 && data_done_ == pieces_[piece_].data_size) {
      if (++piece_ < pieces_.size()) start_piece();
    }
    return piece_ == pieces_.size();
  }

  void start_piece() {
    kept_ = pieces_[piece_].bytes.data();
    kept_left_ = pieces_[piece_].bytes.size();
    data_done_ = 0;
  }

  ModelSource& source_;
  const std::vector<ModelImage::Piece>& pieces_;
  std::size_t piece_ = 0;
  // The current piece's kept bytes not yet read.
  const char* kept_ = nullptr;
  std::size_t kept_left_ = 0;
  long long data_done_ = 0;
  bool short_ = false;
};

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void refuse(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "qv-whisper: cannot load model %s: %s\n", path.c_str(), why.c_str());
}

}  // namespace

whisper_context* load_model_file(const std::string& path, const whisper_context_params& params) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    refuse(path, std::strerror(errno));
    return nullptr;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    refuse(path, "it is not a regular file");
    return nullptr;
  }
  FileSource source(file.fd, static_cast<long long>(info.st_size));
  ModelImage image;
  if (const std::string problem = walk_model_file(source, image); !problem.empty()) {
    refuse(path, problem);
    return nullptr;
  }
  return load_model_image(source, image, params);
}

whisper_context* load_model_image(ModelSource& source, const ModelImage& image, const whisper_context_params& params) {
  ImageReader reader(source, image);
  whisper_model_loader loader = reader.loader();
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  if (context != nullptr && reader.came_short()) {
    whisper_free(context);
    std::fprintf(stderr, "qv-whisper: cannot load model: the file shrank while it was read\n");
    return nullptr;
  }
  return context;
}

}  // namespace qv_whisper
