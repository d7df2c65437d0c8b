/*
 * Plays the speech services from a JSON script, so that a test decides which assets exist, what is
 * recognized and which step fails. The backend, its asset inventory, each installation and each
 * recognizer share one state built from the script. An installation or a reservation changes that
 * state, and later status calls see the change. A recognizer hands out the scripted results as
 * audio is fed and the remaining ones on finish. Failures are looked up by step name and thrown as
 * HelperError.
 */
#include "tests/qv-speech/doubles/scripted-backend.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qv_speech {

namespace {

using nlohmann::json;

AssetStatus statusFromName(const std::string& name) {
  if (name == "supported") return AssetStatus::kSupported;
  if (name == "downloading") return AssetStatus::kDownloading;
  if (name == "installed") return AssetStatus::kInstalled;
  // Any other name, including a misspelt one, counts as unsupported and raises no error.
  return AssetStatus::kUnsupported;
}

const char* moduleName(ModuleKind kind) {
  return kind == ModuleKind::kSpeechTranscriber ? "transcriber" : "dictation";
}

// A missing key, a value that is not a string and an empty string all give "". Callers take that
// as "no error scripted", so an error with an empty message has no effect.
std::string text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number(const json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

std::vector<Locale> locales(const json& script, const char* key) {
  std::vector<Locale> out;
  const auto it = script.find(key);
  if (it == script.end() || !it->is_array()) return out;
  for (const json& item : *it) {
    if (item.is_string()) out.push_back(Locale{item.get<std::string>()});
  }
  return out;
}

struct ScriptedResult {
  ModuleResult result;
  std::optional<double> at;
};

// The mutex guards the statuses and the reservations, which change while requests run. The script
// and the results are fixed after construction and are read without it.
class ScriptedState {
 public:
  ScriptedState(json script, const Clock& clock) : script_(std::move(script)), clock_(clock) {
    if (!script_.is_object()) throw HelperError("the speech script is not a JSON object");
    const auto assets = script_.find("assets");
    if (assets != script_.end() && assets->is_object()) {
      for (const auto& [locale, modules] : assets->items()) {
        if (!modules.is_object()) continue;
        for (const auto& [module, status] : modules.items()) {
          // The status is filed under the same normalized key that status() looks up, so the
          // script may spell a locale differently from the request.
          if (status.is_string()) statuses_[key(Locale{locale}, module)] = statusFromName(status.get<std::string>());
        }
      }
    }
    for (const Locale& locale : locales(script_, "reserved")) reserved_.push_back(locale);
    const auto results = script_.find("results");
    if (results != script_.end() && results->is_array()) {
      for (const json& item : *results) {
        if (!item.is_object()) continue;
        ScriptedResult entry;
        entry.result.text = text(item, "text");
        entry.result.start = number(item, "start", 0.0);
        // The defaults build on each other: a result with only "start": 2 also ends at 2 and has 2
        // as its finalization time.
        entry.result.end = number(item, "end", entry.result.start);
        entry.result.isFinal = item.value("final", false);
        entry.result.finalizationTime = number(item, "fin", entry.result.end);
        // Without a numeric "at" the result has no due time and is held back until finish().
        if (item.contains("at") && item["at"].is_number()) entry.at = item["at"].get<double>();
        results_.push_back(entry);
      }
    }
  }

  const json& script() const { return script_; }
  const Clock& clock() const { return clock_; }
  const std::vector<ScriptedResult>& results() const { return results_; }

  std::string error(const char* step) const {
    const auto errors = script_.find("errors");
    return errors != script_.end() && errors->is_object() ? text(*errors, step) : std::string();
  }

  AssetStatus status(const TranscriberModule& module) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = statuses_.find(key(module.locale(), moduleName(module.kind())));
    return it == statuses_.end() ? AssetStatus::kUnsupported : it->second;
  }
  void setStatus(const TranscriberModule& module, AssetStatus status) {
    std::lock_guard<std::mutex> hold(mutex_);
    statuses_[key(module.locale(), moduleName(module.kind()))] = status;
  }
  std::vector<Locale> reserved() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reserved_;
  }
  void addReserved(const Locale& locale) {
    std::lock_guard<std::mutex> hold(mutex_);
    reserved_.push_back(locale);
  }

 private:
  static std::string key(const Locale& locale, const std::string& module) { return locale.bcp47() + "/" + module; }

  json script_;
  // Only a reference is kept, so the clock must outlive the backend and everything made from it.
  const Clock& clock_;
  std::vector<ScriptedResult> results_;
  std::mutex mutex_;
  std::map<std::string, AssetStatus> statuses_;
  std::vector<Locale> reserved_;
};

class ScriptedInstallation final : public InstallationRequest {
 public:
  ScriptedInstallation(std::shared_ptr<ScriptedState> state, ModuleList modules, json plan)
      : state_(std::move(state)), modules_(std::move(modules)), plan_(std::move(plan)) {}

  double fractionCompleted() const override { return fraction_.load(std::memory_order_acquire); }

  // Plays the scripted steps in order and then either throws or marks the modules installed. With
  // steps 0.5 and 1.0 and a stepMs of 700, the fraction is 0.5 after 700 ms and the installation
  // ends at 1400 ms. A scripted error comes after the progress, and leaves the statuses as they
  // were.
  void downloadAndInstall() override {
    const double stepMs = number(plan_, "stepMs", 0.0);
    const auto steps = plan_.find("progress");
    if (steps != plan_.end() && steps->is_array()) {
      for (const json& step : *steps) {
        // Nothing cancels this token, so a sleep lasts until the clock passes its deadline; on a
        // manual clock the test has to move the time.
        if (stepMs > 0.0) state_->clock().sleepFor(stepMs, token_);
        if (step.is_number()) fraction_.store(step.get<double>(), std::memory_order_release);
      }
    }
    const std::string error = text(plan_, "error");
    if (!error.empty()) throw HelperError(error);
    for (const ModulePtr& module : modules_) state_->setStatus(*module, AssetStatus::kInstalled);
  }

 private:
  std::shared_ptr<ScriptedState> state_;
  ModuleList modules_;
  json plan_;
  // Atomic because progress may be read from another thread while downloadAndInstall() is running.
  std::atomic<double> fraction_{0.0};
  CancelToken token_;
};

class ScriptedAssets final : public AssetInventory {
 public:
  explicit ScriptedAssets(std::shared_ptr<ScriptedState> state) : state_(std::move(state)) {}

  AssetStatus status(const ModuleList& modules) override {
    // Starts from the highest status and takes the lowest one found: installed with supported
    // gives supported. An empty module list therefore counts as installed.
    AssetStatus least = AssetStatus::kInstalled;
    for (const ModulePtr& module : modules) least = std::min(least, state_->status(*module));
    return least;
  }
  std::vector<Locale> reservedLocales() override { return state_->reserved(); }
  bool reserve(const Locale& locale) override {
    const std::string error = state_->error("reserve");
    if (!error.empty()) throw HelperError(error);
    const bool result = state_->script().value("reserveResult", true);
    // A refused reservation is not recorded, so reservedLocales() does not list the locale
    // afterwards.
    if (result) state_->addReserved(locale);
    return result;
  }
  std::unique_ptr<InstallationRequest> installationRequest(const ModuleList& modules) override {
    const std::string error = state_->error("installationRequest");
    if (!error.empty()) throw HelperError(error);
    const json& script = state_->script();
    const auto plan = script.find("install");
    // A null request means there is nothing to download. A script without an "install" object says
    // the same as "nothing": true.
    if (plan == script.end() || !plan->is_object() || plan->value("nothing", false)) return nullptr;
    return std::make_unique<ScriptedInstallation>(state_, modules, *plan);
  }
  std::vector<Locale> installedLocales() override { return locales(state_->script(), "installedLocales"); }
  std::vector<Locale> supportedLocales() override { return locales(state_->script(), "supportedLocales"); }

 private:
  std::shared_ptr<ScriptedState> state_;
};

class ScriptedRecognizer final : public Recognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<ScriptedState> state) : state_(std::move(state)) {}

  void setContext(const std::vector<std::string>& /*words*/) override { fail("context"); }

  // There are three outcomes: no "format" key gives 16 kHz mono, a value that is not an object,
  // such as null, gives no format at all, and an object gives its own rate and channels.
  std::optional<AudioFormat> bestFormat() override {
    const json& script = state_->script();
    const auto format = script.find("format");
    if (format == script.end()) return AudioFormat::int16(16000, 1);
    if (!format->is_object()) return std::nullopt;
    const double channels = number(*format, "channels", 1);
    // Converting a double outside the range of the 32-bit type is undefined in C++, so a count
    // below 1 or above 4294967295 becomes 0 channels instead of being cast.
    const bool counted = channels >= 1 && channels <= 4294967295.0;
    return AudioFormat::int16(number(*format, "sampleRate", 16000), counted ? static_cast<std::uint32_t>(channels) : 0u);
  }

  void begin() override { fail("start"); }

  void feed(const AudioBuffer& buffer, const std::atomic<bool>& /*cancelled*/, const ResultSink& sink) override {
    fail("feed");
    fed_ += static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
    const auto& results = state_->results();
    // Results go out strictly in script order, so one that is not yet due, or has no "at", holds
    // back those behind it. The small tolerance absorbs rounding: ten feeds of 0.1 s add up to
    // slightly less than 1.0, and a result due at 1.0 must still appear.
    while (next_ < results.size() && results[next_].at && *results[next_].at <= fed_ + 1e-9) {
      sink(results[next_++].result);
    }
  }

  void finish(const ResultSink& sink) override {
    fail("finalize");
    const auto& results = state_->results();
    for (; next_ < results.size(); ++next_) {
      // A result whose "at" was not reached is dropped here. With results at 0.2, without a time
      // and at 0.4, feeding 0.5 s sends the first, finish() sends the second, and the third is
      // skipped.
      if (!results[next_].at) sink(results[next_].result);
    }
  }

  std::string resultsError() const override { return state_->error("results"); }
  bool holdsResultsOpen() const override { return state_->script().value("resultsNeverEnd", false); }

 private:
  void fail(const char* step) const {
    const std::string error = state_->error(step);
    if (!error.empty()) throw HelperError(error);
  }

  std::shared_ptr<ScriptedState> state_;
  double fed_ = 0.0;
  std::size_t next_ = 0;
};

class ScriptedBackend final : public SpeechBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<ScriptedState> state) : state_(state), assets_(state) {}
  AssetInventory& assets() override { return assets_; }
  std::unique_ptr<Recognizer> makeRecognizer(const ModuleList& /*modules*/) override {
    // Each recognizer has its own position and fed time, so every analysis replays the results
    // from the beginning, while asset changes are shared.
    return std::make_unique<ScriptedRecognizer>(state_);
  }

 private:
  std::shared_ptr<ScriptedState> state_;
  ScriptedAssets assets_;
};

}  // namespace

std::shared_ptr<SpeechBackend> makeScriptedBackend(const nlohmann::json& script, const Clock& clock) {
  return std::make_shared<ScriptedBackend>(std::make_shared<ScriptedState>(script, clock));
}

std::shared_ptr<SpeechBackend> makeScriptedBackendFromFile(const std::string& path, const Clock& clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HelperError("cannot read the speech script " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing runs with exceptions turned off; bad JSON gives a discarded value, which is then
  // reported with the path of the script.
  const json script = json::parse(text, nullptr, false);
  if (script.is_discarded()) throw HelperError("the speech script " + path + " is not JSON");
  return makeScriptedBackend(script, clock);
}

}  // namespace qv_speech
