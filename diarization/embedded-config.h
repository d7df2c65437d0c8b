// Configuration texts compiled into the library: the cards of the
// segmentation and speaker-embedding models, the receptive field of one
// segmentation frame, the pipeline's hyper-parameters and the speaker-count
// bounds. Each text comes with its length in bytes.
#pragma once

#include <cstddef>

namespace diarization {
namespace embedded_builtin {

extern const char* const segmentation_json;
extern const size_t segmentation_json_size;
extern const char* const embedding_json;
extern const size_t embedding_json_size;
extern const char* const receptive_field_json;
extern const size_t receptive_field_json_size;
extern const char* const pipeline_snapshot_json;
extern const size_t pipeline_snapshot_json_size;
extern const char* const golden_speaker_bounds_json;
extern const size_t golden_speaker_bounds_json_size;

}  // namespace embedded_builtin
}  // namespace diarization
