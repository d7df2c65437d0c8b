/*
 * Answers one JSON request at a time against the single loaded model. run_request_loop hands each
 * line to serve_line, which parses it, answers an op itself and passes other requests to
 * serve_request; that one may first switch the model, then counts tokens or has the transcriber
 * work on the audio. context_ and options_.model_path change together, so a status reply names the
 * model in use. The loop runs until shutdown or the end of input.
 */
#include "qv-whisper/dispatcher.h"

#include <cstdio>
#include <exception>

#include "protocol/line-protocol.h"
#include "protocol/request-fields.h"

namespace qv_whisper {

namespace {

constexpr const char* kNoAudio = "request needs audioPath or pcm16";

}  // namespace

whisper_context_params load_settings(bool gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = gpu;
  params.flash_attn = gpu;
  return params;
}

whisper_context* load_model(WhisperApi& api, const std::string& path, bool gpu) {
  if (path.find('\0') != std::string::npos) {
    std::fprintf(stderr, "%s: model path holds a NUL character\n", kHelperName);
    return nullptr;
  }
  return api.load_model_file(path, load_settings(gpu));
}

json ready_line(const Options& options) {
  json line = json::object();
  line["gpu"] = options.gpu;
  line["model"] = options.model_path;
  line["ready"] = true;
  line["threads"] = options.threads;
  line["whisper"] = kEngineBuild;
  return line;
}

json load_failed_line(const std::string& path) {
  json line = json::object();
  line["error"] = "failed to load model " + path;
  line["ready"] = false;
  return line;
}

RequestServer::RequestServer(WhisperApi& api, Options options, whisper_context* context, Clock clock)
    : api_(api), options_(std::move(options)), context_(context), transcriber_(api, std::move(clock)) {}

RequestServer::~RequestServer() {
  if (context_ != nullptr) api_.free_context(context_);
}

// A text context of 448 gives 224. The current context is asked each time, so the value follows a
// model switch.
int RequestServer::max_prompt_tokens() const { return api_.n_text_ctx(context_) / 2; }

bool RequestServer::switch_model(const std::string& path) {
  // The new model is loaded before the old one is freed, so a failed load leaves the server
  // working; for a moment both are in memory.
  whisper_context* loaded = load_model(api_, path, options_.gpu);
  if (loaded == nullptr) return false;
  whisper_context* old = context_;
  context_ = loaded;
  options_.model_path = path;
  api_.free_context(old);
  return true;
}

bool RequestServer::serve_line(const std::string& line, const LineWriter& write) {
  if (protocol::is_blank(line)) return true;

  json request;
  std::string parse_error;
  if (!protocol::parse_line(line, request, parse_error)) {
    write(protocol::error_reply(nullptr, "bad-json", parse_error));
    return true;
  }
  // Read before the try block so that the catch below can still put the id in its reply.
  const json id = protocol::request_id(request);

  try {
    // An op takes precedence: a model or audio field beside it is ignored.
    if (const std::string* op = protocol::string_field(request, "op")) {
      json reply = json::object();
      reply["id"] = id;
      if (*op == "ping") {
        reply["helper"] = kHelperName;
        reply["ok"] = true;
        reply["version"] = kHelperVersion;
        reply["whisper"] = kEngineBuild;
      } else if (*op == "status") {
        reply["gpu"] = options_.gpu;
        reply["maxPromptTokens"] = max_prompt_tokens();
        reply["model"] = options_.model_path;
        reply["status"] = "installed";
        reply["threads"] = options_.threads;
      } else if (*op == "shutdown") {
        reply["ok"] = true;
        // Written here because returning false skips the shared write below and ends the loop.
        write(reply);
        return false;
      } else {
        reply = protocol::error_reply(id, "unknown-op", *op);
      }
      write(reply);
      return true;
    }
    write(serve_request(request, id));
  } catch (const std::exception& e) {
    // Whatever went wrong with this one request, the helper answers and goes on.
    write(protocol::error_reply(id, "transcription-failed", e.what()));
  }
  return true;
}

json RequestServer::serve_request(const json& request, const json& id) {
  // Paths are compared as text, so naming the current path does not reload the file. A switch
  // lasts for later requests too, even when this one is refused further down.
  if (const std::string* model = protocol::string_field(request, "model"); model != nullptr && *model != options_.model_path) {
    if (!switch_model(*model)) return protocol::error_reply(id, "model-load-failed", "failed to load model " + *model);
  }
  if (const std::string* text = protocol::string_field(request, "tokenize")) {
    // whisper.cpp takes a C string: a NUL would silently count only the text before it.
    if (text->find('\0') != std::string::npos) {
      return protocol::error_reply(id, "bad-request", "tokenize text holds a NUL character");
    }
    if (text->size() > kMaxTextBytes) {
      return protocol::error_reply(id, "bad-request",
                                   "tokenize text longer than " + std::to_string(kMaxTextBytes) + " bytes");
    }
    json reply = json::object();
    reply["id"] = id;
    reply["maxPromptTokens"] = max_prompt_tokens();
    // The call gives the token count negated, so -12 is reported as 12.
    reply["tokens"] = -api_.tokenize_without_room(context_, text->c_str());
    return reply;
  }
  if (protocol::string_field(request, "audioPath") != nullptr || protocol::string_field(request, "pcm16") != nullptr) {
    // context_ and options_ are passed at each call because a switch above may just have changed
    // them.
    return transcriber_.transcribe(request, id, context_, options_);
  }
  return protocol::error_reply(id, "bad-request", kNoAudio);
}

LoopEnd run_request_loop(std::istream& in, RequestServer& server, const LineWriter& write) {
  std::string line;
  // getline also hands out a last line that has no final line feed.
  while (std::getline(in, line)) {
    if (!server.serve_line(line, write)) return LoopEnd::kShutdown;
  }
  return LoopEnd::kEndOfInput;
}

}  // namespace qv_whisper
