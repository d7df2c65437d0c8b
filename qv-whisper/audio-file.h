// Audio files to 16 kHz mono float samples.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv_whisper {

// Decodes the whole audio file at `path` (WAV, FLAC, MP3 or Ogg Vorbis) into mono
// 32-bit float samples at 16000 Hz, the channels mixed and the rate converted; `samples`
// is replaced; NaN and infinite values (a float file may hold them) become 0. Only a
// regular file is read: a folder, a FIFO, a device or a socket is
// refused at once without waiting on it, and "-" is a file of that name, never standard
// input. At most `max_samples` samples are taken; a longer file is refused rather than
// read to its end. Returns false, with a message on standard error, when the file
// cannot be opened, decoded or is too long.
bool read_audio_file(const std::string& path, std::size_t max_samples, std::vector<float>& samples);

// How many blocks of memory the Ogg Vorbis decoder had lost on the last read_audio_file
// (it keeps the setup memory of a stream with damaged headers); they were freed then.
std::size_t blocks_reclaimed_by_last_read();

}  // namespace qv_whisper
