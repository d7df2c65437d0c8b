/*
 * Defines the built-in JSON texts as constant arrays and exposes each as a pointer with a byte
 * length. Nothing is parsed or checked here. The storage is static, so the pointers stay valid for
 * the whole run and must not be freed. The header has to be included: its extern declarations give
 * these const objects external linkage.
 */
#include "diarization/embedded-config.h"

namespace diarization {
namespace embedded_builtin {

namespace {

// Keep the numbers consistent: 16000 samples per second times 10 s is the 160000 in
// chunk_num_samples.
constexpr char kSegmentation[] = R"json({
  "model_type": "segmentation",
  "description": "Local speaker activity of one 10 s chunk of mono 16 kHz audio, per frame and local speaker",
  "source_checkpoint": "segmentation-3ch",
  "subfolder": "segmentation",
  "revision": "1",
  "opset": 17,
  "sample_rate": 16000,
  "num_channels": 1,
  "chunk_duration_sec": 10.0,
  "chunk_step_sec": 1.0,
  "chunk_num_samples": 160000,
  "export_includes_powerset_to_multilabel": true,
  "input_names": ["waveform"],
  "output_names": ["scores"],
  "example_output_shape": [1, 589, 3],
  "notes": "Scores are multilabel activities in [0, 1], one column per local speaker."
}
)json";

// The 998 filter-bank frames follow from a 10 s chunk: (10000 - 25) / 10 rounds down to 997, plus
// the first frame.
constexpr char kEmbedding[] = R"json({
  "model_type": "speaker_embedding",
  "description": "One speaker embedding from log-mel filter banks and per-frame weights",
  "source_checkpoint": "embedding-256",
  "subfolder": "embedding",
  "revision": "1",
  "opset": 17,
  "sample_rate": 16000,
  "num_mel_bins": 80,
  "frame_length_ms": 25.0,
  "frame_shift_ms": 10.0,
  "embedding_dim": 256,
  "input_names": ["fbank", "weights"],
  "output_names": ["embedding"],
  "example_input_shapes": {"fbank": [1, 998, 80], "weights": [1, 589]},
  "notes": "The weights follow the segmentation frames; the model maps them onto the filter-bank frames."
}
)json";

// In seconds; at 16 kHz the step is 270 samples and the duration 991.
constexpr char kReceptiveField[] = R"json({
  "start": 0.0,
  "duration": 0.0619375,
  "step": 0.016875
}
)json";

constexpr char kPipeline[] = R"json({
  "pipeline": "SpeakerDiarization",
  "params": {
    "segmentation.min_duration_off": 0.0,
    "segmentation.threshold": 0.5,
    "segmentation.step": 0.1,
    "clustering.method": "VBxClustering",
    "clustering.threshold": 0.6,
    "clustering.Fa": 0.07,
    "clustering.Fb": 0.8
  },
  "embedding_exclude_overlap": true
}
)json";

constexpr char kSpeakerBounds[] = R"json({
  "num_speakers": null,
  "min_speakers": null,
  "max_speakers": null
}
)json";

}  // namespace

const char* const segmentation_json = kSegmentation;
// Subtracts the terminating zero. sizeof must be taken of the array, since on the exported pointer
// it would give the pointer's size.
const size_t segmentation_json_size = sizeof(kSegmentation) - 1;
const char* const embedding_json = kEmbedding;
const size_t embedding_json_size = sizeof(kEmbedding) - 1;
const char* const receptive_field_json = kReceptiveField;
const size_t receptive_field_json_size = sizeof(kReceptiveField) - 1;
const char* const pipeline_snapshot_json = kPipeline;
const size_t pipeline_snapshot_json_size = sizeof(kPipeline) - 1;
const char* const golden_speaker_bounds_json = kSpeakerBounds;
const size_t golden_speaker_bounds_json_size = sizeof(kSpeakerBounds) - 1;

}  // namespace embedded_builtin
}  // namespace diarization
