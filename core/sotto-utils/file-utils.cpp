/*
 * Turns float samples into a WAV file and brings binary files into memory with reads that must be
 * complete. Model bytes flow from FileInformationMap::load to FileInformation::load, which gets
 * its descriptor and length from open_regular_file and keeps the bytes in `data` for later calls.
 * The copy and move members keep `buffer` in step with `data`, since a plain memberwise copy would
 * leave it pointing into another object's vector. Failures surface in two ways: save_wav_data and
 * open_regular_file report them by return value, while fread_exact and the load methods throw.
 */
#include "core/sotto-utils/file-utils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sotto-utils/debug-utils.h"

namespace {

// Stores the low byte first, as WAV headers need, whatever the machine's own byte order:
// 0x01020304 becomes 04 03 02 01. `out` needs room for four bytes.
void put_u32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

void put_u16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// Clamps before scaling, because converting a float that is out of the integer's range is
// undefined. For example, 0.5 becomes 16384 and -1 becomes -32768.
int16_t sample_to_pcm16(float sample) {
  // NaN fails both comparisons below the first, so it is handled first.
  if (std::isnan(sample) || sample < -1.0f) sample = -1.0f;
  if (sample > 1.0f) sample = 1.0f;
  const int32_t value = static_cast<int32_t>(sample * 32768.0f);  // truncates toward zero
  // Full positive level scales to 32768, one more than int16_t holds, so a sample of 1.0 ends as
  // 32767.
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

// Lets unique_ptr close the stream on whichever path leaves save_wav_data.
struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

// Both size fields follow from `count`, so the header goes out first and needs no seek back to
// patch it. The "wb" mode empties a file that already exists at `path`.
bool save_wav_data(const std::string& path, const float* samples, size_t count, int32_t sample_rate) {
  // The RIFF size field holds 36 plus the data bytes in 32 bits, so at most 4294967259 data bytes
  // fit, or 2147483629 samples of two bytes. Comparing `count` with half the limit also keeps
  // `count * 2` below from overflowing.
  constexpr uint64_t kMaxDataBytes = UINT32_MAX - 36u;
  if (static_cast<uint64_t>(count) > kMaxDataBytes / 2) {
    SOTTO_LOG("Failed to write WAV file %s: %zu samples do not fit a WAV header", path.c_str(), count);
    return false;
  }
  // A null pointer is accepted with a count of 0, which gives a file of just the 44-byte header.
  if (count != 0 && samples == nullptr) return false;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    // Copied at once, since building the message may change errno.
    const int error = errno;
    const std::string line = std::string("Failed to open WAV file: ") + std::strerror(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  const uint32_t data_bytes = static_cast<uint32_t>(count * 2);
  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out the tag and this field itself: 44 - 8 = 36, plus the samples. For
  // 1000 samples the field holds 2036.
  put_u32(header + 4, 36u + data_bytes);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  // A 16-byte format chunk: format 1 (PCM), one channel. The byte rate and frame size below follow
  // from two bytes per mono sample, so 16000 Hz gives 32000 bytes per second.
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, static_cast<uint32_t>(sample_rate));
  put_u32(header + 28, static_cast<uint32_t>(sample_rate) * 2u);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, data_bytes);
  std::fwrite(header, 1, sizeof(header), file.get());

  // Convert in blocks so that long recordings need no second full-size buffer.
  constexpr size_t kBlock = 4096;
  uint8_t block[kBlock * 2];
  // The last block may be short: 10000 samples go out as 4096, 4096 and 1808.
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t n = std::min(kBlock, count - start);
    for (size_t i = 0; i < n; ++i) {
      put_u16(block + 2 * i, static_cast<uint16_t>(sample_to_pcm16(samples[start + i])));
    }
    std::fwrite(block, 2, n, file.get());
  }
  return true;
}

size_t fread_exact(void* destination, size_t size, size_t count, FILE* file, const char* what) {
  // With a zero size fread returns 0, which would look like a short read for a nonzero count.
  if (size == 0 || count == 0) return count;
  // fread counts whole elements only: with 10 bytes left, asking for three elements of size 4
  // gives 2, and the call throws.
  const size_t read = std::fread(destination, size, count, file);
  if (read == count) return count;
  std::string message = std::string("Failed to read ") + (what != nullptr ? what : "file") + ": expected " +
                        std::to_string(count) + " element(s) of size " + std::to_string(size) +
                        " but read only " + std::to_string(read);
  if (std::feof(file)) {
    message += " (unexpected end of file)";
  } else if (std::ferror(file)) {
    message += " (I/O error)";
  }
  SOTTO_LOG("%s", message.c_str());
  throw std::runtime_error(std::string(_sotto_filename_without_path(__FILE__)) + ":" +
                           std::to_string(__LINE__) + ":" + "fread_exact" + " - " + message);
}

// On success the caller owns the descriptor and must close it. `size` is written only then, and
// `error` only on failure.
int open_regular_file(const std::string& path, uint64_t& size, std::string& reason, int* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int saved = errno;
    if (error != nullptr) *error = saved;
    reason = "cannot open " + path + ": " + std::strerror(saved);
    return -1;
  }
  struct stat status {};
  // Asking the open descriptor, not the path again, ties the type and length to the very file that
  // will be read, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (error != nullptr) *error = saved;
    reason = "cannot open " + path + ": " + std::strerror(saved);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    if (error != nullptr) *error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    reason = path + " is not a regular file";
    return -1;
  }
  size = static_cast<uint64_t>(status.st_size);
  return fd;
}

FileInformation::FileInformation(std::string file_path) : path(std::move(file_path)) {}

FileInformation::FileInformation(const void* bytes, uint64_t size)
    : buffer(static_cast<const uint8_t*>(bytes)), buffer_size(size) {}

FileInformation::FileInformation(const FileInformation& other) : path(other.path), data(other.data) {
  point_buffer_after_copy(other);
}

FileInformation& FileInformation::operator=(const FileInformation& other) {
  if (this == &other) return *this;
  path = other.path;
  data = other.data;
  point_buffer_after_copy(other);
  return *this;
}

// Own bytes decide: a vector copy has its own heap block, so the source's `buffer` would dangle
// once the source is gone.
void FileInformation::point_buffer_after_copy(const FileInformation& source) {
  if (data.empty()) {
    buffer = source.buffer;
    buffer_size = source.buffer_size;
  } else {
    buffer = data.data();
    buffer_size = data.size();
  }
}

FileInformation::FileInformation(FileInformation&& other) noexcept
    : path(std::move(other.path)),
      buffer(other.buffer),
      buffer_size(other.buffer_size),
      data(std::move(other.data)) {
  // The moved vector keeps its heap block, so `buffer` stays valid here; the
  // source must not keep pointing at it.
  other.buffer = nullptr;
  other.buffer_size = 0;
  other.data.clear();
}

// The vector's block changes owner without moving in memory, so the pointer taken from `other`
// still fits the bytes now held here. The self-check keeps the clearing below from wiping this
// object.
FileInformation& FileInformation::operator=(FileInformation&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  data = std::move(other.data);
  buffer = other.buffer;
  buffer_size = other.buffer_size;
  other.buffer = nullptr;
  other.buffer_size = 0;
  other.data.clear();
  return *this;
}

// Tries the caller's buffer, then bytes already read, then the path. Pointers into `data` last
// until this object is assigned to or destroyed, or its bytes are moved on to an object that ends.
void FileInformation::load(const uint8_t** out_bytes, uint64_t* out_size) {
  if (out_bytes == nullptr || out_size == nullptr) {
    throw std::runtime_error("FileInformation::load: null output pointer");
  }
  if (buffer != nullptr && buffer_size != 0 && data.empty()) {
    *out_bytes = buffer;
    *out_size = buffer_size;
    return;
  }
  if (!data.empty()) {
    *out_bytes = data.data();
    *out_size = data.size();
    return;
  }
  if (path.empty()) throw std::runtime_error("FileInformation::load: empty path and no memory buffer");

  // Only a regular file is read: a folder, a FIFO or a device could block, never
  // end, or report a meaningless length.
  uint64_t length = 0;
  std::string reason;
  const int fd = open_regular_file(path, length, reason);
  if (fd < 0) {
    SOTTO_LOG("%s", reason.c_str());
    throw std::runtime_error("FileInformation::load: cannot open " + path);
  }
  // Exactly the length fstat gave: a file that shrinks meanwhile is a failed read,
  // one that grows is read up to that length.
  bool complete = true;
  // Allocating `length` bytes can throw, and the descriptor has no owner that would close it, so
  // the handler does.
  try {
    data.assign(static_cast<size_t>(length), 0);
    size_t got = 0;
    // One read may return less than asked: for 10 bytes, 6 and then 4. An interrupted read is
    // repeated.
    while (got < data.size()) {
      const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        complete = false;
        break;
      }
    }
  } catch (...) {
    ::close(fd);
    data.clear();
    data.shrink_to_fit();
    throw;
  }
  ::close(fd);
  // Partial bytes must go, because a non-empty `data` counts as loaded on the next call.
  if (!complete) {
    data.clear();
    data.shrink_to_fit();
    throw std::runtime_error("FileInformation::load: failed reading " + path);
  }
  buffer = data.data();
  buffer_size = data.size();
  *out_bytes = buffer;
  *out_size = buffer_size;
}

void FileInformationMap::load(const std::string& name, const uint8_t** out_bytes, uint64_t* out_size) {
  // find, unlike operator[], adds no entry for a missing name. The entry is used in place, so the
  // bytes it reads stay in the map.
  const auto it = find(name);
  if (it == end()) throw std::runtime_error("FileInformationMap::load: missing key '" + name + "'");
  it->second.load(out_bytes, out_size);
}
