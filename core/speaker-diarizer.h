// Speaker diarization as the transcriber sees it: the speaker turns a
// diarizer reports, and the diarizer itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// SpeakerDiarizerModel and SpeakerDiarizerOptions, the records a diarizer is
// built from, are part of the transcriber options.
#include "core/transcriber-options.h"

// One speaker turn, in seconds from the start of the diarized buffer.
struct SpeakerTurn {
  float start = 0.0f;
  float duration = 0.0f;
  uint64_t speaker_id = 0;
  int32_t speaker_index = 0;
};

// Finds who spoke when in a buffer of mono float samples.
//
// The diarization engine is not part of this build yet: constructing a
// diarizer checks that both models are given and then fails with a clear
// message. A derived class (a test double, and later the engine) supplies
// `diarize`; the transcriber builds its diarizer through `create`, whose
// factory can be replaced.
class SpeakerDiarizer {
 public:
  using Factory = std::function<std::unique_ptr<SpeakerDiarizer>(const SpeakerDiarizerOptions&)>;

  explicit SpeakerDiarizer(const SpeakerDiarizerOptions& options);
  virtual ~SpeakerDiarizer();

  SpeakerDiarizer(const SpeakerDiarizer&) = delete;
  SpeakerDiarizer& operator=(const SpeakerDiarizer&) = delete;

  // Runs one complete diarization over the buffer, under the diarizer's own
  // mutex. Never throws: a failure inside is logged and gives no turns.
  std::vector<SpeakerTurn> diarize(const float* samples, uint64_t count, int32_t sample_rate);

  const SpeakerDiarizerOptions& get_options() const { return options; }

  // Builds a diarizer through the current factory (by default the real
  // diarizer). Throws when the diarizer cannot be built.
  static std::unique_ptr<SpeakerDiarizer> create(const SpeakerDiarizerOptions& options);

  // Replaces the factory used by `create`; an empty factory restores the
  // default. Returns the previous factory. Not thread-safe: call it while no
  // transcriber is being built.
  static Factory set_factory(Factory factory);

 protected:
  // For derived classes that bring their own engine: keeps the options
  // without checking the models.
  struct NoModelCheck {};
  SpeakerDiarizer(const SpeakerDiarizerOptions& options, NoModelCheck);

  // One diarization over the whole buffer; may throw.
  virtual std::vector<SpeakerTurn> run_diarization(const float* samples, uint64_t count, int32_t sample_rate);

 private:
  SpeakerDiarizerOptions options;
  std::mutex diarize_mutex;
};
