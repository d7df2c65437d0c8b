// The dispatcher: the model in use, the line records of the process and the request loop.
#pragma once

#include <whisper.h>

#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>

#include "qv-whisper/command-line.h"
#include "qv-whisper/transcription.h"
#include "qv-whisper/whisper-api.h"

namespace qv_whisper {

using json = nlohmann::json;

constexpr const char* kHelperName = "qv-whisper";
constexpr const char* kHelperVersion = "0.1.0";
// The whisper.cpp source revision the helper is built against.
constexpr const char* kEngineBuild = "a44e07845931421bb6f3447ce0010ed9dc76a118";

// The settings of every model load: whisper.cpp's defaults with use_gpu and flash_attn
// both set to the GPU switch.
whisper_context_params load_settings(bool gpu);

// Loads the model file at `path` (WhisperApi::load_model_file); null when it cannot be
// loaded. A path holding a NUL character is refused without trying: it would name
// another file.
whisper_context* load_model(WhisperApi& api, const std::string& path, bool gpu);

// Line records of the process.
json ready_line(const Options& options);
json load_failed_line(const std::string& path);

// Writes one line record.
using LineWriter = std::function<void(const json& line)>;

// Serves requests with one loaded model, which it owns and frees (also when it is
// replaced by a model switch). `options.threads` is the resolved thread count.
class RequestServer {
 public:
  RequestServer(WhisperApi& api, Options options, whisper_context* context, Clock clock = steady_clock_us());
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Serves one input line (without its line feed), writing its reply, if any. Returns
  // false once "shutdown" has been answered.
  bool serve_line(const std::string& line, const LineWriter& write);

  const Options& options() const { return options_; }
  // The prompt budget of the model in use: its text context size / 2.
  int max_prompt_tokens() const;

 private:
  json serve_request(const json& request, const json& id);
  // Switches to the model at `path`; false, with the model in use kept, when it cannot
  // be loaded.
  bool switch_model(const std::string& path);

  WhisperApi& api_;
  Options options_;
  whisper_context* context_;
  Transcriber transcriber_;
};

enum class LoopEnd { kEndOfInput, kShutdown };

// Reads `in` line by line and serves each line, until its end or "shutdown".
LoopEnd run_request_loop(std::istream& in, RequestServer& server, const LineWriter& write);

}  // namespace qv_whisper
