// qv-speech's request handling: the dispatcher, one-shot transcription, language assets
// and streaming sessions, over the analyzer layer of a backend; and the process that
// serves them (the ready line, the reader thread, the request task and the exit).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv-speech/clock.h"
#include "qv-speech/result-collector.h"
#include "qv-speech/speech-backend.h"

namespace qv_speech {

using json = nlohmann::json;

constexpr const char* kVersion = "0.2.0";
constexpr const char* kHelperName = "qv-speech";

// Streaming sessions open or finishing at once, at most. Each holds a recognizer of its
// own (with PocketSphinx about 90 MB and two threads); a "stream" beyond the limit is
// answered "busy".
constexpr std::size_t kMaxStreams = 4;

// Where the handlers' lines go: the line writer in the helper, a recorder in tests.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(const json& object) = 0;
  // {"id", "error"} and the extras (an extra "id" or "error" wins).
  void error(const json& id, const std::string& code, const json& extras = json::object());
};

// The helper's own line writer (helper-io).
class StdoutSink final : public LineSink {
 public:
  void line(const json& object) override;
};

// The text that names a stream: a string is its own text, a number its decimal form
// (7 and 7.0 both give "7"), true and false "1" and "0", null "<null>", arrays and
// objects their compact JSON.
std::string keyText(const json& value);

// One streaming session.
struct StreamSession {
  json id;
  std::string key;
  double t0 = 0.0;
  std::string engine;
  Locale locale;
  ModulePtr module;
  std::unique_ptr<SpeechAnalyzer> analyzer;
  AudioFormat inFormat;
  AudioFormat format;
  std::shared_ptr<AnalyzerInputStream> cont;
  std::vector<Piece> finals;    // written by the collector only
  std::string volatileText;     // written by the collector only
  std::int64_t chunks = 0;      // written by "chunk" only, while the session is open
  std::int64_t frames = 0;
  // Last, so that it is stopped before the fields its callback uses go.
  std::unique_ptr<ResultCollector> collector;
};

struct HelperSettings {
  // How long the end of a module's results is awaited once the analyzer has finished.
  double resultTimeoutMs = 30000.0;
};

class SpeechHelper {
 public:
  enum class Next { kContinue, kExit };

  SpeechHelper(std::shared_ptr<SpeechBackend> backend, const Clock& clock, LineSink& sink,
               std::function<std::string()> osVersion, HelperSettings settings = {});
  // Stops the open sessions and waits for every task of the helper.
  ~SpeechHelper();
  SpeechHelper(const SpeechHelper&) = delete;
  SpeechHelper& operator=(const SpeechHelper&) = delete;

  json readyLine() const;
  // Serves one request; kExit after the "shutdown" reply.
  Next dispatch(const json& request);

  void handleStatus(const json& request, const json& id);
  // Throws HelperError (or the backend's error) instead of writing an error line.
  void handleInstall(const Locale& locale, const ModuleList& modules, const json& id);
  void handleWarm(const json& request, const json& id);
  void handleTranscribe(const json& request, const json& id);
  void handleStreamOpen(const json& request, const json& id);
  void handleChunk(const json& request);
  void handleEnd(const json& request);
  void handleCancel(const json& request);

  // Waits for the "end" and "cancel" tasks started so far (tests).
  void waitForTasks();
  std::size_t openStreams() const { return streams_.size(); }

 private:
  std::shared_ptr<StreamSession> lookupSession(const json& request);
  void finishSession(const std::shared_ptr<StreamSession>& session, double endReceivedMs);
  void cancelSession(const std::shared_ptr<StreamSession>& session);
  // Gives back what a session that has left the open-stream table holds (its analyzer and
  // its place under kMaxStreams), before its last line is written.
  void releaseSession(StreamSession& session);
  void spawn(std::function<void()> body);
  void reportInstallProgress(const json& id, const InstallationRequest& request, const Locale& locale,
                             CancelToken& token);
  static std::string installedKey(const Locale& locale, const TranscriberModule& module);

  std::shared_ptr<SpeechBackend> backend_;
  const Clock& clock_;
  LineSink& sink_;
  std::function<std::string()> osVersion_;
  HelperSettings settings_;
  // Read and changed only by the request task.
  std::map<std::string, std::shared_ptr<StreamSession>> streams_;
  std::set<std::string> installed_;
  // Sessions open or finishing; changed by the request task and the finishing tasks.
  std::atomic<std::size_t> liveStreams_{0};

  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMutex_;
  std::vector<Background> tasks_;
};

// Serves the host on standard input and output with `backend` and `clock`; never returns
// (the process exits with status 0 at end of input or after "shutdown"). Call
// helper_io::configure first.
[[noreturn]] void runProcess(std::shared_ptr<SpeechBackend> backend, const Clock& clock);

}  // namespace qv_speech
