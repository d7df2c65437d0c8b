/*
 * Turns a buffer of samples into speaker turns whose ids stay unique across calls. A call to
 * diarize takes the mutex and goes through the virtual run_diarization to Impl::run, which feeds a
 * new session and maps its labels to ids. The engine and the id counters live in Impl and outlast
 * the calls, while the label mapping lives in a StreamState made for each call. Construction
 * through create goes by way of a replaceable, process-wide factory.
 */
#include "core/speaker-diarizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/sotto-utils/debug-utils.h"
#include "diarization/engine.h"
#include "diarization/streaming-session.h"

namespace {

std::unique_ptr<SpeakerDiarizer> make_default_diarizer(const SpeakerDiarizerOptions& options) {
  return std::make_unique<SpeakerDiarizer>(options);
}

// A function-local static is built on first use, so the factory is ready even for code that runs
// during static initialization.
SpeakerDiarizer::Factory& current_factory() {
  static SpeakerDiarizer::Factory factory = make_default_diarizer;
  return factory;
}

diarization::ModelSource source_of(const SpeakerDiarizerModel& model) {
  diarization::ModelSource source;
  source.path = model.path;
  source.data = model.data;
  source.size = static_cast<size_t>(model.size);
  return source;
}

diarization::ModelSources sources_of(const SpeakerDiarizerOptions& options) {
  diarization::ModelSources sources;
  sources.segmentation = source_of(options.segmentation_model);
  sources.embedding = source_of(options.embedding_model);
  return sources;
}

// The session validates the cadence again; checking it here turns a bad
// option into a construction failure instead of a failure of every call.
void check_analyze_cadence(double cadence) {
  // Both ends are tested with comparisons that NaN fails, so NaN throws like a negative value;
  // exactly 10 passes.
  if (cadence == 0.0 || (cadence > 0.0 && cadence <= 10.0)) return;
  throw std::runtime_error("StreamingDiarizationConfig::analyze_cadence must be >0 and <=10");
}

uint64_t random_seed() {
  std::random_device device("/dev/urandom");
  const uint64_t high = static_cast<uint32_t>(device());
  const uint64_t low = static_cast<uint32_t>(device());
  // Each draw is widened to 64 bits first, since shifting a 32-bit value by 32 is undefined. High
  // 1 and low 2 give 4294967298.
  return (high << 32) | low;
}

}  // namespace

struct SpeakerDiarizer::Impl {
  // The per-call memory of the id mapping.
  struct StreamState {
    std::unique_ptr<diarization::StreamingDiarizationSession> session;
    // Starts at -1, meaning no snapshot has been mapped yet.
    int32_t last_refresh_count = -1;
    std::vector<diarization::StreamingDiarizationTurn> previous_turns;
    std::map<int32_t, uint64_t> id_by_label;
    std::vector<SpeakerTurn> speaker_turns;
  };

  explicit Impl(const SpeakerDiarizerOptions& opts) : engine(sources_of(opts)), options(opts) {
    next_speaker_id = random_seed();
  }

  std::vector<SpeakerTurn> run(const float* samples, uint64_t count, int32_t sample_rate) {
    StreamState state;
    state.session = std::make_unique<diarization::StreamingDiarizationSession>(
        engine, diarization::StreamingDiarizationConfig{options.analyze_cadence, 1e18, 0.0});
    state.session->start_session();
    // One piece of audio, then the end: the session reads the caller's samples where they lie.
    const diarization::StreamingDiarizationSnapshot snapshot =
        state.session->end_session_with_audio(samples, static_cast<size_t>(count), sample_rate);
    map_snapshot_to_stable_ids(state, snapshot);
    return state.speaker_turns;
  }

  // Carries ids over from labels that overlap the previous turns and gives new ids to the rest. In
  // `run` the state is new, so there are no old labels and each speaker gets a new id.
  void map_snapshot_to_stable_ids(StreamState& state, const diarization::StreamingDiarizationSnapshot& snapshot) {
    if (snapshot.refresh_count == state.last_refresh_count) return;
    const std::vector<int32_t> new_labels = diarization::labels_in_order(snapshot.turns);
    std::vector<int32_t> old_labels;
    for (const auto& old : state.id_by_label) old_labels.push_back(old.first);
    std::map<int32_t, uint64_t> id_by_label;
    for (const auto& [label, old_label] :
         diarization::match_labels_by_overlap(snapshot.turns, new_labels, state.previous_turns, old_labels)) {
      id_by_label[label] = state.id_by_label.at(old_label);
    }
    // With the next id at 500 and the next index at 0, labels 2 and 0 get 500 and 501 with indexes
    // 0 and 1; the following call goes on at 502 and 2.
    for (int32_t a : new_labels) {
      if (id_by_label.count(a) != 0) continue;
      const uint64_t id = next_speaker_id++;
      id_by_label[a] = id;
      speaker_index_by_id[id] = next_speaker_index++;
    }
    state.speaker_turns.clear();
    state.speaker_turns.reserve(snapshot.turns.size());
    for (const auto& turn : snapshot.turns) {
      SpeakerTurn out;
      out.start = static_cast<float>(turn.start);
      out.duration = static_cast<float>(turn.end - turn.start);
      // Relies on `new_labels` covering each turn's speaker; `at` throws for one that is absent.
      out.speaker_id = id_by_label.at(turn.speaker);
      out.speaker_index = speaker_index_by_id.at(out.speaker_id);
      state.speaker_turns.push_back(out);
    }
    // Replaced only now, because the matching above still reads the old mapping and turns.
    state.id_by_label = std::move(id_by_label);
    state.previous_turns = snapshot.turns;
    state.last_refresh_count = snapshot.refresh_count;
  }

  diarization::DiarizationEngine engine;
  SpeakerDiarizerOptions options;
  // The constructor replaces this 0 by the random seed. The counters have no lock of their own and
  // rely on the mutex held by `diarize`.
  uint64_t next_speaker_id = 0;
  int32_t next_speaker_index = 0;
  std::map<uint64_t, int32_t> speaker_index_by_id;
};

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& opts) : options(opts) {
  // Checked before the engine is built, so a bad cadence fails without loading models.
  check_analyze_cadence(options.analyze_cadence);
  impl = std::make_unique<Impl>(options);
}

// Leaves `impl` null, so a derived class must override run_diarization to give turns.
SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& opts, NoModelCheck) : options(opts) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
SpeakerDiarizer::~SpeakerDiarizer() = default;

std::vector<SpeakerTurn> SpeakerDiarizer::diarize(const float* samples, uint64_t count, int32_t sample_rate) {
  // Held for the whole run, so calls on one diarizer take turns.
  std::lock_guard<std::mutex> lock(diarize_mutex);
  try {
    return run_diarization(samples, count, sample_rate);
  } catch (const std::exception& e) {
    SOTTO_LOG("Speaker diarization failed: %s", e.what());
  } catch (...) {
    SOTTO_LOG("Speaker diarization failed: %s", "unknown error");
  }
  // Callers see the same empty result for a failure as for audio without speakers; only the log
  // tells them apart.
  return {};
}

std::vector<SpeakerTurn> SpeakerDiarizer::run_diarization(const float* samples, uint64_t count, int32_t sample_rate) {
  if (!impl) throw std::runtime_error("the diarizer has no engine");
  return impl->run(samples, count, sample_rate);
}

std::unique_ptr<SpeakerDiarizer> SpeakerDiarizer::create(const SpeakerDiarizerOptions& opts) {
  return current_factory()(opts);
}

SpeakerDiarizer::Factory SpeakerDiarizer::set_factory(Factory factory) {
  Factory previous = std::move(current_factory());
  // An empty function is swapped for the default, so `create` has a target to call. Assigning also
  // gives the moved-from static a defined value again.
  current_factory() = factory ? std::move(factory) : Factory(make_default_diarizer);
  return previous;
}
