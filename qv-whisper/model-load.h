// Loading a Whisper model file into whisper.cpp.
#pragma once

#include <whisper.h>

#include <string>

#include "qv-whisper/model-file.h"

namespace qv_whisper {

// Loads the model file at `path` with `params`; null when it cannot be loaded, with the
// reason on standard error (the helper's own, or whisper.cpp's through its log). The file
// is opened once (without waiting: anything but a regular file is refused), walked
// (model-file.h) and streamed to whisper.cpp through its loader callbacks, which hand it
// exactly the records the walk accepted and read only the tensor data from the file
// again. whisper.cpp never sees the path, whatever its length. A file that shrinks while
// it loads gives zeros in place of the missing bytes, so that whisper.cpp finishes the
// load; that context is then freed and the load fails, so no failed load keeps memory.
whisper_context* load_model_file(const std::string& path, const whisper_context_params& params);

// The second half of load_model_file: hands whisper.cpp the walked `image` of `source`.
// Null, with nothing kept, when whisper.cpp refuses it or the source no longer holds
// all of its tensor data.
whisper_context* load_model_image(ModelSource& source, const ModelImage& image, const whisper_context_params& params);

}  // namespace qv_whisper
