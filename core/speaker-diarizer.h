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
// The diarizer owns one diarization engine (both models loaded once) and
// runs one streaming session over the whole buffer per call. Speakers get
// 64-bit ids counted up from a random seed and a running index in order of
// first appearance; both keep growing over the diarizer's life, so every
// call gives its speakers new ids. The transcriber builds its diarizer
// through `create`, whose factory a test can replace with a double derived
// from this class.
class SpeakerDiarizer {
 public:
  using Factory = std::function<std::unique_ptr<SpeakerDiarizer>(const SpeakerDiarizerOptions&)>;

  // Builds the engine from the two model records (which need to stay valid
  // only during construction). Throws when a model is missing or cannot be
  // loaded, and when the analyze cadence is outside (0, 10] (0 meaning the
  // engine's chunk step).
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
  struct Impl;

  SpeakerDiarizerOptions options;
  std::mutex diarize_mutex;
  std::unique_ptr<Impl> impl;  // the engine and the id counters; none in test doubles
};
