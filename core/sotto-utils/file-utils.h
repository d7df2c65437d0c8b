// File helpers: debug WAV writer, exact binary reads and model files given by
// path or by a caller's memory buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Writes `count` samples as a 16-bit mono PCM WAV file (samples clamped to
// [-1, 1]; NaN becomes -1). Returns false when the file cannot be created or the
// sample count does not fit the WAV header's 32-bit size fields.
bool save_wav_data(const std::string& path, const float* samples, size_t count, int32_t sample_rate);

// Reads exactly `count` elements of `size` bytes into `destination` and returns
// `count`; otherwise logs and throws std::runtime_error. `what` names what is
// read in the message ("file" when null).
size_t fread_exact(void* destination, size_t size, size_t count, FILE* file, const char* what = nullptr);

// Opens `path` read-only without blocking (a FIFO without a writer or a device
// never holds up the caller) and checks with fstat that it is a regular file.
// Returns the open descriptor and sets `size` to the file's length; otherwise
// returns -1 and sets `reason` ("cannot open <path>: <system error>" or
// "<path> is not a regular file"). `error` (when given) receives the errno
// value of the failure, EISDIR for a folder and EINVAL for other non-regular files.
int open_regular_file(const std::string& path, uint64_t& size, std::string& reason, int* error = nullptr);

// One model file, given by path (read whole on first use and kept) or by a
// caller's memory buffer (not owned, not copied).
struct FileInformation {
  std::string path;                 // empty when given by memory
  const uint8_t* buffer = nullptr;  // bytes in use: the caller's buffer or data.data()
  uint64_t buffer_size = 0;
  std::vector<uint8_t> data;  // owned bytes, filled when read from `path`

  FileInformation() = default;
  explicit FileInformation(std::string file_path);
  FileInformation(const void* bytes, uint64_t size);

  // Copies share the caller's buffer but own a copy of `data`.
  FileInformation(const FileInformation& other);
  FileInformation& operator=(const FileInformation& other);
  FileInformation(FileInformation&& other) noexcept;
  FileInformation& operator=(FileInformation&& other) noexcept;
  ~FileInformation() = default;

  // Hands out the bytes and their count, reading `path` on first use. Throws
  // std::runtime_error ("FileInformation::load: ...") on failure.
  void load(const uint8_t** out_bytes, uint64_t* out_size);

 private:
  // After `data` was copied from `source`: point at the own copy, or share the
  // source's caller buffer when there are no own bytes.
  void point_buffer_after_copy(const FileInformation& source);
};

// Logical model-file name ("encoder.ort", ...) to its file.
class FileInformationMap : public std::map<std::string, FileInformation> {
 public:
  bool contains(const std::string& name) const { return find(name) != end(); }
  // Loads the entry (reading it at most once). A missing name throws
  // "FileInformationMap::load: missing key '<name>'".
  void load(const std::string& name, const uint8_t** out_bytes, uint64_t* out_size);
};
