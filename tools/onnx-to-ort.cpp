// onnx-to-ort: converts an ONNX model file to ONNX Runtime's own format.
//
//   onnx-to-ort <input.onnx> <output.ort> [--optimize basic|extended|all]
//
// Graph optimisation is off unless asked for, so the file stays portable and
// keeps every input, output and metadata entry of the source graph. "basic"
// folds constants and removes redundant nodes (any execution provider);
// "extended" adds the CPU provider's fusions; "all" adds layout changes that
// depend on the instruction set of the converting machine.
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool parse_level(const char* text, GraphOptimizationLevel* level) {
  const struct {
    const char* name;
    GraphOptimizationLevel level;
  } levels[] = {{"basic", ORT_ENABLE_BASIC}, {"extended", ORT_ENABLE_EXTENDED}, {"all", ORT_ENABLE_ALL}};
  for (const auto& l : levels) {
    if (std::strcmp(text, l.name) == 0) {
      *level = l.level;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  GraphOptimizationLevel level = ORT_DISABLE_ALL;
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--optimize") == 0 && parse_level(argv[4], &level))) {
    std::fprintf(stderr, "usage: onnx-to-ort <input.onnx> <output.ort> [--optimize basic|extended|all]\n");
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
