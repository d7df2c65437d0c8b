/*
 * Holds the state of one audio stream and, given a folder, keeps a debug WAV of its input.
 * Construction deletes the stream's earlier file; each save then appends to a buffer in memory and
 * may rewrite the whole file from it. The saves do not take the stream's mutex, so callers must
 * not overlap them.
 */
#include "core/transcriber-stream.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/voice-activity-detector.h"

namespace fs = std::filesystem;

namespace {

// Recording paths already announced in the log, shared by every transcriber.
std::mutex saved_wav_paths_mutex;
// Callers hold saved_wav_paths_mutex while they use the returned set.
std::set<std::string>& saved_wav_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

TranscriberStream::TranscriberStream(std::unique_ptr<VoiceActivityDetector> vad, int32_t id,
                                     const std::string& directory)
    : detector(std::move(vad)),
      output(std::make_unique<TranscriptStreamOutput>()),
      wav_directory(directory),
      stream_id(id) {
  if (wav_directory.empty()) return;
  fs::create_directory(wav_directory);  // an existing folder is fine; failures throw
  // With an error code, a failed delete does not throw.
  std::error_code ec;
  fs::remove(append_path_component(wav_directory, get_wav_filename()), ec);
}

TranscriberStream::~TranscriberStream() = default;

std::string TranscriberStream::get_wav_filename() const {
  if (stream_id == -1) return "input_batch.wav";
  return "input_" + std::to_string(stream_id) + ".wav";
}

void TranscriberStream::save_audio_data_to_wav(const float* samples, uint64_t count, int32_t sample_rate) {
  if (wav_directory.empty()) return;
  if (samples != nullptr && count > 0) {
    // Integer division counts full blocks of 16000 samples: growing from 15000 to 17000 goes from
    // 0 to 1 and writes, while 17000 to 30000 stays at 1 and returns.
    const size_t seconds_before = wav_buffer.size() / kSampleRate;
    wav_buffer.insert(wav_buffer.end(), samples, samples + count);
    wav_sample_rate = sample_rate;
    if (wav_buffer.size() / kSampleRate == seconds_before) return;
  }
  const std::string path = append_path_component(wav_directory, get_wav_filename());
  {
    std::lock_guard<std::mutex> lock(saved_wav_paths_mutex);
    // The insert succeeds only for a path not yet in the set, so each path is logged once.
    if (saved_wav_paths().insert(path).second) {
      SOTTO_LOG("Saving audio data to WAV file: '%s'", path.c_str());
    }
  }
  save_wav_data(path, wav_buffer.data(), wav_buffer.size(), wav_sample_rate);
}
