// onnx-to-ort: converts an ONNX model file to ONNX Runtime's own format.
//
//   onnx-to-ort <input.onnx> <output.ort> [--optimize basic]
//
// Graph optimisation is off unless asked for, so the file stays portable and
// keeps every input, output and metadata entry of the source graph.
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--optimize") == 0)) {
    std::fprintf(stderr, "usage: onnx-to-ort <input.onnx> <output.ort> [--optimize basic]\n");
    return 64;
  }
  const OrtApi* api = OrtGetApiBase()->GetApi(23);
  if (api == nullptr) {
    std::fprintf(stderr, "onnx-to-ort: ONNX Runtime API version 23 is not available\n");
    return 1;
  }
  Ort::InitApi(api);
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "onnx-to-ort");
    Ort::SessionOptions options;
    GraphOptimizationLevel level = ORT_DISABLE_ALL;
    if (argc == 5) {
      if (std::strcmp(argv[4], "basic") != 0) {
        std::fprintf(stderr, "onnx-to-ort: only --optimize basic is supported\n");
        return 64;
      }
      level = ORT_ENABLE_BASIC;
    }
    options.SetGraphOptimizationLevel(level);
    options.AddConfigEntry("session.save_model_format", "ORT");
    options.SetOptimizedModelFilePath(argv[2]);
    Ort::Session session(env, argv[1], options);
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "onnx-to-ort: %s\n", e.what());
    return 1;
  }
  return 0;
}
