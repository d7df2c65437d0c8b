// One stream of audio through a transcriber: its voice-activity detector, its
// transcript output and the optional debug recording of its input.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transcript-output.h"

class VoiceActivityDetector;

// The detector, the transcript output and the optional debug recording of one
// stream of audio. The batch stream has id -1.
class TranscriberStream {
 public:
  // The rate of a stream's audio: what its detector and its lines hold.
  static constexpr int32_t kSampleRate = 16000;

  // Makes an empty output. With a recording folder, creates that folder (one
  // level) and deletes an earlier recording of this stream.
  TranscriberStream(std::unique_ptr<VoiceActivityDetector> detector, int32_t stream_id,
                    const std::string& wav_directory);
  ~TranscriberStream();

  TranscriberStream(const TranscriberStream&) = delete;
  TranscriberStream& operator=(const TranscriberStream&) = delete;

  // "input_batch.wav" for the batch stream, else "input_<id>.wav".
  std::string get_wav_filename() const;

  // Appends the samples to the recording and rewrites the file when a new
  // whole second was reached; with no samples, always rewrites it. Does
  // nothing without a recording folder.
  void save_audio_data_to_wav(const float* samples, uint64_t count, int32_t sample_rate);

  std::unique_ptr<VoiceActivityDetector> detector;
  std::mutex mutex;
  std::unique_ptr<TranscriptStreamOutput> output;
  std::string wav_directory;
  std::vector<float> wav_buffer;
  int32_t wav_sample_rate = 16000;
  int32_t stream_id = -1;
};
