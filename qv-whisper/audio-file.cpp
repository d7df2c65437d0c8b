#include "qv-whisper/audio-file.h"

#include <fcntl.h>
#include <miniaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

// Frees the blocks the Ogg Vorbis decoder still holds (helper-io/miniaudio.c); returns how many.
extern "C" std::size_t qv_vorbis_release_blocks(void);
#include "qv-whisper/vorbis-headers.h"

namespace qv_whisper {

namespace {

constexpr ma_uint32 kSampleRate = 16000;
constexpr std::size_t kChunkFrames = 1 << 16;

// A file system for miniaudio's decoders that opens regular files only. The open never
// blocks (a FIFO without a writer would otherwise wait forever), and the type is taken
// from the opened descriptor, so the file cannot be swapped between check and use.
// Reads go through stdio's buffer, as with miniaudio's own file system.
ma_result open_regular_file(ma_vfs* /*vfs*/, const char* path, ma_uint32 mode, ma_vfs_file* file) {
  *file = nullptr;
  if ((mode & MA_OPEN_MODE_WRITE) != 0) return MA_INVALID_ARGS;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "qv-whisper: cannot open audio file %s: %s\n", path, std::strerror(errno));
    return MA_DOES_NOT_EXIST;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "qv-whisper: audio path %s is not a regular file\n", path);
    ::close(fd);
    return MA_INVALID_FILE;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    ::close(fd);
    return MA_OUT_OF_MEMORY;
  }
  char magic[4] = {};
  const bool ogg = std::fread(magic, 1, 4, stream) == 4 && std::memcmp(magic, "OggS", 4) == 0;
  std::rewind(stream);
  if (ogg && !vorbis_headers_fit(stream)) {
    std::fprintf(stderr, "qv-whisper: audio file %s has damaged Vorbis headers\n", path);
    std::fclose(stream);
    return MA_INVALID_FILE;
  }
  std::rewind(stream);
  *file = stream;
  return MA_SUCCESS;
}

ma_result open_wide(ma_vfs*, const wchar_t*, ma_uint32, ma_vfs_file* file) {
  *file = nullptr;
  return MA_NOT_IMPLEMENTED;
}

ma_result close_file(ma_vfs* /*vfs*/, ma_vfs_file file) {
  std::fclose(static_cast<std::FILE*>(file));
  return MA_SUCCESS;
}

ma_result read_file(ma_vfs* /*vfs*/, ma_vfs_file file, void* dst, std::size_t size, std::size_t* bytes_read) {
  std::FILE* stream = static_cast<std::FILE*>(file);
  const std::size_t n = std::fread(dst, 1, size, stream);
  if (bytes_read != nullptr) *bytes_read = n;
  if (n == size) return MA_SUCCESS;
  if (std::ferror(stream)) return MA_IO_ERROR;
  return n == 0 ? MA_AT_END : MA_SUCCESS;
}

ma_result write_file(ma_vfs*, ma_vfs_file, const void*, std::size_t, std::size_t* written) {
  if (written != nullptr) *written = 0;
  return MA_ACCESS_DENIED;
}

ma_result seek_file(ma_vfs* /*vfs*/, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
  const int whence = origin == ma_seek_origin_start ? SEEK_SET : origin == ma_seek_origin_end ? SEEK_END : SEEK_CUR;
  return ::fseeko(static_cast<std::FILE*>(file), static_cast<off_t>(offset), whence) == 0 ? MA_SUCCESS : MA_BAD_SEEK;
}

ma_result tell_file(ma_vfs* /*vfs*/, ma_vfs_file file, ma_int64* cursor) {
  const off_t at = ::ftello(static_cast<std::FILE*>(file));
  if (at < 0) return MA_ERROR;
  *cursor = static_cast<ma_int64>(at);
  return MA_SUCCESS;
}

ma_result file_info(ma_vfs* /*vfs*/, ma_vfs_file file, ma_file_info* info) {
  struct stat st {};
  if (::fstat(::fileno(static_cast<std::FILE*>(file)), &st) != 0) return MA_ERROR;
  info->sizeInBytes = static_cast<ma_uint64>(st.st_size);
  return MA_SUCCESS;
}

ma_vfs_callbacks regular_files = {open_regular_file, open_wide, close_file, read_file,
                                  write_file,        seek_file, tell_file,  file_info};

class Decoder {
 public:
  ma_result open(const std::string& path) {
    const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, kSampleRate);
    const ma_result result = ma_decoder_init_vfs(&regular_files, path.c_str(), &config, &decoder_);
    open_ = result == MA_SUCCESS;
    return result;
  }
  ~Decoder() {
    if (open_) ma_decoder_uninit(&decoder_);
  }
  ma_decoder* get() { return &decoder_; }

 private:
  ma_decoder decoder_{};
  bool open_ = false;
};

std::size_t last_reclaimed = 0;

bool decode_file(const std::string& path, std::size_t max_samples, std::vector<float>& samples) {
  Decoder decoder;
  const ma_result opened = decoder.open(path);
  if (opened != MA_SUCCESS) {
    std::fprintf(stderr, "qv-whisper: cannot decode audio file %s (%s)\n", path.c_str(),
                 ma_result_description(opened));
    return false;
  }
  ma_uint64 length = 0;
  if (ma_decoder_get_length_in_pcm_frames(decoder.get(), &length) == MA_SUCCESS) {
    // A file whose length at 16 kHz is known to be past the limit is refused before any
    // of it is decoded: a small file at a very low rate would otherwise be decoded into
    // gigabytes first.
    if (length > max_samples) {
      std::fprintf(stderr, "qv-whisper: audio file %s is longer than %zu samples at 16 kHz\n", path.c_str(),
                   max_samples);
      return false;
    }
    samples.reserve(static_cast<std::size_t>(length));
  }
  for (;;) {
    const std::size_t have = samples.size();
    // One sample past the limit tells a file that is too long from one that fits exactly.
    const std::size_t room = std::min(kChunkFrames, max_samples + 1 - have);
    samples.resize(have + room);
    ma_uint64 got = 0;
    const ma_result result = ma_decoder_read_pcm_frames(decoder.get(), samples.data() + have, room, &got);
    samples.resize(have + static_cast<std::size_t>(got));
    // A float file may hold NaN or infinite values: they must not reach the model.
    for (std::size_t i = have; i < samples.size(); ++i) {
      if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
    if (samples.size() > max_samples) {
      std::fprintf(stderr, "qv-whisper: audio file %s is longer than %zu samples at 16 kHz\n", path.c_str(),
                   max_samples);
      samples.clear();
      return false;
    }
    if (result == MA_AT_END || (result == MA_SUCCESS && got == 0)) break;
    if (result != MA_SUCCESS) {
      std::fprintf(stderr, "qv-whisper: cannot decode audio file %s (%s)\n", path.c_str(),
                   ma_result_description(result));
      samples.clear();
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_audio_file(const std::string& path, std::size_t max_samples, std::vector<float>& samples) {
  samples.clear();
  const bool ok = decode_file(path, max_samples, samples);
  // The decoder is gone: whatever the Ogg Vorbis decoder still holds, it has lost.
  last_reclaimed = qv_vorbis_release_blocks();
  return ok;
}

std::size_t blocks_reclaimed_by_last_read() { return last_reclaimed; }

}  // namespace qv_whisper
