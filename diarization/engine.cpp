/*
 * Sets up the diarization models from configuration texts and runs them on one chunk of audio at a
 * time. Construction opens the segmentation session, reads the settings by regular-expression
 * search, then opens the embedding session and loads the PLDA model, both of which depend on
 * settings already read. For each chunk, segmentation comes first: its output fixes the frame and
 * speaker counts that the embedding step uses to index the scores. Those counts, the sessions and
 * the settings are members shared by the calls.
 */
#include "diarization/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>

#include "diarization/embedded-config.h"
#include "diarization/embedded-plda.h"
#include "diarization/embedding-ort.h"
#include "diarization/fbank-frame-store.h"
#include "diarization/fbank.h"
#include "diarization/resample.h"

namespace diarization {

namespace {

// The explicit size means the data needs no terminating zero.
std::string text_of(const char* data, size_t size) { return std::string(data, size); }

// Leaves `out` untouched when the key is absent or its value is not a bare true or false, so a
// caller can preset a default and ignore the result.
bool json_bool(const std::string& text, const std::string& key, bool& out) {
  std::smatch match;
  const std::regex re("\"" + key + "\"\\s*:\\s*(true|false)");
  if (!std::regex_search(text, match, re)) return false;
  out = match[1].str() == "true";
  return true;
}

// Takes only the leading sign and digits, so 128.0 reads as 128. `out` keeps its value when
// nothing matches; a number outside the int range makes std::stoi throw.
bool try_regex_int(const std::string& text, const std::string& key_pattern, int32_t& out) {
  std::smatch match;
  const std::regex re("\"" + key_pattern + "\"\\s*:\\s*([-+0-9]+)");
  if (!std::regex_search(text, match, re)) return false;
  out = std::stoi(match[1].str(), nullptr, 10);
  return true;
}

}  // namespace

// For required settings: a missing key is an exception, unlike in the try_ readers, which report
// false and keep the caller's value. The key becomes part of the pattern unescaped, so special
// characters in it act as regular-expression syntax.
double json_double(const std::string& text, const std::string& key) {
  std::smatch match;
  const std::regex re("\"" + key + "\"\\s*:\\s*([-+0-9.eE]+)");
  if (!std::regex_search(text, match, re)) throw std::runtime_error("json missing \"" + key + "\"");
  return std::stod(match[1].str());
}

// Callers escape the dots in dotted keys, as in "clustering\\.Fa"; a bare dot would match any
// character.
bool try_regex_double(const std::string& text, const std::string& key_pattern, double& out) {
  std::smatch match;
  const std::regex re("\"" + key_pattern + "\"\\s*:\\s*([-+0-9.eE]+)");
  if (!std::regex_search(text, match, re)) return false;
  out = std::stod(match[1].str());
  return true;
}

// Either a non-empty path or non-empty bytes will do. This checks only that something was given,
// not that the file exists or holds a model; that surfaces when the session is opened.
void require_model(const ModelSource& source, const std::string& what) {
  if (!source.path.empty() || (source.data != nullptr && source.size != 0)) return;
  throw std::runtime_error("Speaker diarization needs the " + what +
                           " model, which is no longer compiled into the library. Download the diarization "
                           "models and pass the directory holding them (see docs/diarization-models.md).");
}

namespace {

// Expects a source that has passed require_model; otherwise an empty path would reach the runtime.
Ort::Session open_session(Ort::Env& env, const Ort::SessionOptions& options, const ModelSource& source) {
  if (source.data != nullptr && source.size != 0) return Ort::Session(env, source.data, source.size, options);
  return Ort::Session(env, source.path.c_str(), options);
}

}  // namespace

Ort::Session make_segmentation_session(Ort::Env& env, const Ort::SessionOptions& options, const ModelSource& source) {
  require_model(source, "segmentation");
  return open_session(env, options, source);
}

// Held by pointer, unlike the segmentation session, so that the engine can leave it empty until
// its settings are read and release it on its own.
std::unique_ptr<Ort::Session> make_embedding_session(Ort::Env& env, const Ort::SessionOptions& options,
                                                     const ModelSource& source) {
  require_model(source, "speaker embedding");
  return std::make_unique<Ort::Session>(open_session(env, options, source));
}

ConfigurationTexts built_in_configuration_texts() {
  using namespace embedded_builtin;
  ConfigurationTexts texts;
  texts.segmentation = text_of(segmentation_json, segmentation_json_size);
  texts.embedding = text_of(embedding_json, embedding_json_size);
  texts.receptive_field = text_of(receptive_field_json, receptive_field_json_size);
  texts.pipeline = text_of(pipeline_snapshot_json, pipeline_snapshot_json_size);
  texts.speaker_bounds = text_of(golden_speaker_bounds_json, golden_speaker_bounds_json_size);
  return texts;
}

// The temporary texts live until the delegated constructor returns, which is long enough because
// the settings are copied out of them.
DiarizationEngine::DiarizationEngine(const ModelSources& sources)
    : DiarizationEngine(sources, built_in_configuration_texts()) {}

// The environment has to exist before a session is opened on it. It is also declared ahead of the
// sessions, so it is destroyed after them.
DiarizationEngine::DiarizationEngine(const ModelSources& sources, const ConfigurationTexts& texts) {
  env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "diarization");
  session_options = Ort::SessionOptions();
  segmentation_session = make_segmentation_session(env, session_options, sources.segmentation);
  memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  if (segmentation_session.GetInputCount() < 1 || segmentation_session.GetOutputCount() < 1) {
    throw std::runtime_error("segmentation model: expected an input and an output");
  }
  // Fetched once and kept as members, because each segmentation run passes raw pointers to these
  // names.
  segmentation_input_name = segmentation_session.GetInputNameAllocated(0, allocator);
  segmentation_output_name = segmentation_session.GetOutputNameAllocated(0, allocator);

  // Starting values. Those the embedding card must supply are overwritten or construction fails;
  // embedding_exclude_overlap and the clustering parameters keep theirs when the pipeline text
  // lacks the key.
  embedding_sample_rate = 16000;
  num_mel_bins = 80;
  frame_length_ms = 25.0f;
  frame_shift_ms = 10.0f;
  embedding_dim = 256;
  embedding_exclude_overlap = false;
  min_num_samples = 800;
  embedding_session.reset();
  fbank_first = true;
  plda.reset();
  vbx_params = clustering_vbx::VbxClusteringParams{};

  init_config_and_models(sources.embedding, texts);
}

// Releases the embedding session while env and session_options still exist; the remaining members
// follow in reverse order of declaration.
DiarizationEngine::~DiarizationEngine() {
  plda.reset();
  embedding_session.reset();
}

// The order matters: the pipeline text supplies the LDA dimension for the PLDA load, and the
// embedding card supplies the filter-bank settings for the length search. An exception from here
// fails the construction.
void DiarizationEngine::init_config_and_models(const ModelSource& embedding, const ConfigurationTexts& texts) {
  using namespace embedded_builtin;
  const std::string& segmentation = texts.segmentation;
  const std::string& embedding_card = texts.embedding;
  const std::string& receptive_field = texts.receptive_field;
  const std::string& pipeline = texts.pipeline;

  // Integers are read as doubles and truncated, so 16000, 16000.0 and 1.6e4 all give 16000.
  sample_rate = static_cast<int32_t>(json_double(segmentation, "sample_rate"));
  num_channels = static_cast<int32_t>(json_double(segmentation, "num_channels"));
  chunk_num_samples = static_cast<int32_t>(json_double(segmentation, "chunk_num_samples"));
  if (!json_bool(segmentation, "export_includes_powerset_to_multilabel", export_includes_powerset_to_multilabel)) {
    throw std::runtime_error("json missing bool \"export_includes_powerset_to_multilabel\"");
  }
  // The step defaults to a tenth of the chunk, 1.0 s for a 10 s chunk, and the next line replaces
  // it only if the card names its own.
  chunk_step = 0.1 * json_double(segmentation, "chunk_duration_sec");
  try_regex_double(segmentation, "chunk_step_sec", chunk_step);
  chunk_duration = json_double(segmentation, "chunk_duration_sec");

  receptive_field_duration = json_double(receptive_field, "duration");
  receptive_field_step = json_double(receptive_field, "step");

  // The pipeline keys are optional, so the results are ignored and a missing key leaves the member
  // as it was.
  try_regex_double(pipeline, "segmentation\\.min_duration_off", min_duration_off);
  try_regex_double(pipeline, "segmentation\\.min_duration_on", min_duration_on);
  json_bool(pipeline, "embedding_exclude_overlap", embedding_exclude_overlap);
  try_regex_double(pipeline, "clustering\\.threshold", vbx_params.threshold);
  try_regex_double(pipeline, "clustering\\.Fa", vbx_params.Fa);
  try_regex_double(pipeline, "clustering\\.Fb", vbx_params.Fb);
  try_regex_int(pipeline, "clustering\\.lda_dimension", vbx_params.lda_dimension);

  speaker_bounds_json = texts.speaker_bounds;

  embedding_sample_rate = static_cast<int32_t>(json_double(embedding_card, "sample_rate"));
  num_mel_bins = static_cast<int32_t>(json_double(embedding_card, "num_mel_bins"));
  frame_length_ms = static_cast<float>(json_double(embedding_card, "frame_length_ms"));
  frame_shift_ms = static_cast<float>(json_double(embedding_card, "frame_shift_ms"));
  embedding_dim = static_cast<int32_t>(json_double(embedding_card, "embedding_dim"));
  fbank_first = embedding_ort::embedding_json_inputs_fbank_first(embedding_card);

  embedding_session = make_embedding_session(env, session_options, embedding);
  // Runs the model repeatedly, so it needs the open session and all the embedding settings above.
  // The result later sets how many clean frames a speaker needs when overlap is excluded.
  min_num_samples = embedding_ort::discover_min_num_samples_embedding(
      *embedding_session, memory_info, allocator, fbank_first, embedding_sample_rate, num_mel_bins,
      frame_length_ms, frame_shift_ms, embedding_dim);

  plda = std::make_unique<plda_vbx::PldaModel>();
  // The array sizes are fixed by the compiled-in tables; only the LDA dimension comes from the
  // configuration.
  plda->load_from_arrays(xvec_mean1, 256, xvec_mean2, 128, xvec_lda, 256, 128, plda_mu, 128, plda_tr, 128, plda_psi,
                         128, vbx_params.lda_dimension);
  // Set after the texts are read and not taken from them. The upper limit is so large that it does
  // not constrain the speaker count in practice.
  vbx_params.min_speakers = 1;
  vbx_params.max_speakers = 1000000000;
  vbx_params.num_speakers = -1;
}

std::vector<float> DiarizationEngine::extract_chunk_audio(const float* audio, int64_t total, int64_t start,
                                                          int32_t num_samples, int32_t channels) {
  if (num_samples < 0 || channels < 0) throw std::runtime_error("extract_chunk_audio: negative size");
  const size_t n = static_cast<size_t>(num_samples);
  // Zero-filled first, so whatever the copy below does not reach stays silent.
  std::vector<float> out(static_cast<size_t>(channels) * n, 0.0f);
  if (channels == 0 || n == 0) return out;
  // The part of [start, start + n) that lies inside [0, total).
  const int64_t begin = std::max<int64_t>(start, 0);
  // Clips the window to the audio. With total 100 and 20 samples from start 90, samples 90 to 99
  // are copied and the last 10 stay zero; from start -5, samples 0 to 14 land at offset 5. A
  // window wholly outside gives begin >= end and copies nothing.
  const int64_t end = std::min<int64_t>(start + num_samples, total);
  if (audio != nullptr && begin < end) {
    std::copy(audio + begin, audio + end, out.begin() + (begin - start));
  }
  // The source is mono: channel 0 is complete by now and is duplicated into the others.
  for (int32_t c = 1; c < channels; ++c) {
    std::copy(out.begin(), out.begin() + static_cast<ptrdiff_t>(n), out.begin() + static_cast<ptrdiff_t>(c * n));
  }
  return out;
}

// The chunk is wrapped, not copied, so it must hold num_channels x chunk_num_samples floats and
// stay valid until the run ends.
std::vector<float> DiarizationEngine::run_segmentation_ort_single(const float* chunk) {
  const std::array<int64_t, 3> shape{1, num_channels, chunk_num_samples};
  Ort::Value input = Ort::Value::CreateTensor<float>(
      memory_info, const_cast<float*>(chunk),
      static_cast<size_t>(num_channels) * static_cast<size_t>(chunk_num_samples), shape.data(), shape.size());
  const char* input_names[1] = {segmentation_input_name.get()};
  const char* output_names[1] = {segmentation_output_name.get()};
  std::vector<Ort::Value> outputs =
      segmentation_session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  if (outputs.size() != 1 || !outputs[0].IsTensor()) throw std::runtime_error("unexpected ORT output rank");
  Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> dims = info.GetShape();
  if (dims.size() != 3 || dims[0] != 1) throw std::runtime_error("unexpected ORT output rank");
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("segmentation model: output is not a float tensor");
  }
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  // Both sizes and their product must fit in int32_t. Dividing the limit avoids overflowing the
  // product, and the zero test avoids dividing by zero: 70000 x 40000 fails because 2147483647 /
  // 40000 is 53687.
  if (dims[1] < 0 || dims[2] < 0 || dims[1] > kLimit || dims[2] > kLimit ||
      (dims[2] != 0 && dims[1] > kLimit / dims[2])) {
    throw std::runtime_error("segmentation model: output dimensions out of range");
  }
  const int32_t frames = static_cast<int32_t>(dims[1]);
  const int32_t speakers = static_cast<int32_t>(dims[2]);
  // Zero frames means no size has been fixed yet. Later chunks must agree, because the embedding
  // step indexes scores with these stored counts.
  if (num_frames == 0) {
    num_frames = frames;
    num_local_speakers = speakers;
  } else if (frames != num_frames || speakers != num_local_speakers) {
    throw std::runtime_error("ORT output shape changed across chunks");
  }
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(speakers);
  if (info.GetElementCount() < count) {
    throw std::runtime_error("segmentation model: output has fewer values than frames x speakers");
  }
  if (count == 0) return {};
  const float* values = outputs[0].GetTensorData<float>();
  // Copied out because the tensor's memory goes away with `outputs` on return.
  return std::vector<float>(values, values + count);
}

std::vector<float> DiarizationEngine::run_embedding_ort_single(const float* mono_chunk, const float* segmentation) {
  return run_embedding_ort_single(mono_chunk, segmentation, nullptr, 0);
}

// Computes the filter banks once per chunk, then runs the model once per active speaker with that
// speaker's scores as frame weights. The scores must come from the same engine's segmentation,
// laid out frame by frame with K values each.
std::vector<float> DiarizationEngine::run_embedding_ort_single(const float* mono_chunk, const float* segmentation,
                                                               fbank::FbankFrameStore* frame_store,
                                                               int64_t chunk_start) {
  if (num_frames < 1 || num_local_speakers < 1) {
    throw std::runtime_error("run_embedding_ort_single: call run_segmentation_ort_single first");
  }
  const int32_t F = num_frames;
  const int32_t K = num_local_speakers;
  const size_t D = static_cast<size_t>(std::max(embedding_dim, 0));
  // Rows start as NaN and only active speakers' rows are written, so a silent speaker can't be
  // mistaken for one with a real embedding.
  std::vector<float> result(static_cast<size_t>(K) * D, std::numeric_limits<float>::quiet_NaN());

  // One frame strictly above 0.5 makes a speaker active; the scan stops at the first.
  std::vector<int32_t> active;
  for (int32_t s = 0; s < K; ++s) {
    for (int32_t f = 0; f < F; ++f) {
      if (segmentation[static_cast<size_t>(f) * K + s] > 0.5f) {
        active.push_back(s);
        break;
      }
    }
  }
  // Leaves before the costly resampling, filter banks and model runs.
  if (active.empty()) return result;

  // The chunk's own samples when no resampling is needed: no copy.
  std::vector<float> resampled;
  const float* samples = mono_chunk;
  size_t count = static_cast<size_t>(chunk_num_samples);
  const bool same_rate = sample_rate == embedding_sample_rate;
  if (!same_rate) {
    // `resampled` owns the memory that `samples` points to from here on, so it must outlive the
    // feature computation.
    resampled = wav_pcm::linear_resample(mono_chunk, count, sample_rate, embedding_sample_rate);
    samples = resampled.data();
    count = resampled.size();
  }
  const double n = static_cast<double>(count);
  // With overlap excluded, this converts the minimum length from samples to segmentation frames,
  // rounded up. For F = 600, 800 minimum samples and a chunk of 160000, it is 600 * 800 / 160000 =
  // 3, and a speaker then needs more than 3 clean frames.
  const double m =
      embedding_exclude_overlap ? std::ceil(static_cast<double>(F) * static_cast<double>(min_num_samples) / n) : -1.0;

  std::vector<float> features;
  int32_t frames = 0;
  int32_t bins = 0;
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("embedding fbank: unexpected frames or mel dimension");
  }
  const float fbank_rate = static_cast<float>(embedding_sample_rate);
  // The store locates frames by stream sample position, which resampled audio would no longer
  // match, hence the same_rate condition.
  if (frame_store != nullptr && same_rate &&
      frame_store->computes(fbank_rate, num_mel_bins, frame_length_ms, frame_shift_ms)) {
    frame_store->chunk_features(chunk_start, samples, static_cast<int32_t>(count), features, frames, bins);
  } else {
    fbank::wespeaker_like_fbank(fbank_rate, num_mel_bins, frame_length_ms, frame_shift_ms, samples,
                                static_cast<int32_t>(count), features, frames, bins);
  }
  // Catches audio too short for a single frame before the model sees it.
  if (frames < 1 || bins != num_mel_bins) throw std::runtime_error("embedding fbank: unexpected frames or mel dimension");

  std::vector<bool> clean(static_cast<size_t>(F));
  for (int32_t f = 0; f < F; ++f) {
    float sum = 0.0f;
    for (int32_t s = 0; s < K; ++s) sum += segmentation[static_cast<size_t>(f) * K + s];
    // Marks frames without overlap. For scores of 0 and 1, one speaker sums to 1 and passes, two
    // sum to 2 and fail.
    clean[static_cast<size_t>(f)] = sum < 1.99999f;
  }
  std::vector<float> full(static_cast<size_t>(F));
  std::vector<float> clean_weights(static_cast<size_t>(F));
  // The two weight buffers are reused between speakers; each pass overwrites all F entries, so
  // nothing carries over.
  for (int32_t s : active) {
    int32_t c = 0;
    for (int32_t f = 0; f < F; ++f) {
      const float w = segmentation[static_cast<size_t>(f) * K + s];
      full[static_cast<size_t>(f)] = w;
      clean_weights[static_cast<size_t>(f)] = clean[static_cast<size_t>(f)] ? w : 0.0f;
      if (clean_weights[static_cast<size_t>(f)] > 0.5f) ++c;
    }
    const bool use_clean = static_cast<float>(c) > static_cast<float>(m);
    // The weights have one entry per segmentation frame and the features one row per filter-bank
    // frame, so the two lengths are passed separately. The output goes to the row of the speaker's
    // own index, not its position in `active`.
    embedding_ort::run_embedding_ort(*embedding_session, memory_info, allocator, fbank_first, features.data(), frames,
                                     bins, use_clean ? clean_weights.data() : full.data(), F,
                                     result.data() + static_cast<size_t>(s) * D, embedding_dim);
  }
  return result;
}

}  // namespace diarization
