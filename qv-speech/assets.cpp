// Language assets: "status", the install procedure ("install", and the one-shot
// transcription's automatic installation) and "warm".
#include <algorithm>
#include <cmath>
#include <limits>

#include "helper-io/lines.h"
#include "protocol/request-fields.h"
#include "qv-speech/dispatcher.h"
#include "qv-speech/modules.h"
#include "qv-speech/result-collector.h"

namespace qv_speech {

namespace {

constexpr double kProgressEveryMs = 500.0;

// The default is the one dispatch uses for "install", so requests that name no locale all speak of
// the same one.
Locale localeOf(const json& request) {
  const std::string* text = protocol::string_field(request, "locale");
  return Locale{text ? *text : "en_US"};
}

// Sorted by bytes, so the reply does not depend on the order in which the inventory lists its
// locales.
json sortedIdentifiers(const std::vector<Locale>& locales) {
  std::vector<std::string> ids;
  for (const Locale& locale : locales) ids.push_back(locale.identifier);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// The key under which handleInstall remembers a module, such as "en_US/transcriber". It uses the
// identifier as written, so two spellings of one language are remembered apart.
std::string SpeechHelper::installedKey(const Locale& locale, const TranscriberModule& module) {
  return locale.identifier + (module.kind() == ModuleKind::kSpeechTranscriber ? "/transcriber" : "/dictation");
}

// Asks about the two modules separately and reports the lower of the two as "status". The order of
// the AssetStatus enumerators therefore decides the overall answer, and changing it changes the
// reply.
void SpeechHelper::handleStatus(const json& request, const json& id) {
  const Locale locale = localeOf(request);
  AssetInventory& assets = backend_->assets();
  const AssetStatus dictation = assets.status({makeTranscriberModule("dictation", locale, false)});
  const AssetStatus transcriber = assets.status({makeTranscriberModule("transcriber", locale, false)});
  const json installed = sortedIdentifiers(assets.installedLocales());
  const json supported = sortedIdentifiers(assets.supportedLocales());
  sink_.line({{"id", id},
              {"locale", locale.identifier},
              {"status", assetStatusName(std::min(dictation, transcriber))},
              {"dictation", assetStatusName(dictation)},
              {"transcriber", assetStatusName(transcriber)},
              {"installed", installed},
              {"supported", supported}});
}

// Runs on handleInstall's reporter thread while the download runs on the calling one, so `request`
// is used from both at once. The first line goes out immediately and the others follow every 500
// ms: a download of 1.2 seconds gives about three.
void SpeechHelper::reportInstallProgress(const json& id, const InstallationRequest& request, const Locale& locale,
                                         CancelToken& token) {
  while (!token.cancelled()) {
    sink_.line({{"id", id},
                {"event", "asset"},
                {"locale", locale.identifier},
                {"state", "downloading"},
                {"progress", request.fractionCompleted()}});
    if (!clock_.sleepFor(kProgressEveryMs, token)) return;
  }
}

// Tries the cheapest answer first: what this process remembers, then what the inventory says is
// installed, then a download. Each way that succeeds ends in one "installed" line; failures are
// thrown for the caller to answer.
void SpeechHelper::handleInstall(const Locale& locale, const ModuleList& modules, const json& id) {
  const double start = clock_.nowMs();
  const auto installedLine = [&](double ms) {
    return json{{"id", id}, {"event", "asset"}, {"locale", locale.identifier}, {"state", "installed"},
                {"ms", helper_io::wholeMs(ms)}};
  };
  const auto remember = [&] {
    for (const ModulePtr& module : modules) installed_.insert(installedKey(locale, *module));
  };

  // Cached only when this process has installed or confirmed every module asked for.
  const bool cached = std::all_of(modules.begin(), modules.end(), [&](const ModulePtr& module) {
    return installed_.count(installedKey(locale, *module)) > 0;
  });
  if (cached) {
    json line = installedLine(0);
    line["cached"] = true;
    sink_.line(line);
    return;
  }

  AssetInventory& assets = backend_->assets();
  const bool allInstalled = std::all_of(modules.begin(), modules.end(), [&](const ModulePtr& module) {
    return assets.status({module}) == AssetStatus::kInstalled;
  });
  if (allInstalled) {
    const std::vector<Locale> reserved = assets.reservedLocales();
    // Compared by language tag rather than by identifier, and reserve() is called only when no
    // reservation matches. A refusal does not fail the request: the line still says "installed",
    // with "reserved" false.
    bool isReserved = std::any_of(reserved.begin(), reserved.end(),
                                  [&](const Locale& other) { return other.sameLanguageTag(locale); });
    if (!isReserved) isReserved = assets.reserve(locale);
    json line = installedLine(clock_.nowMs() - start);
    line["reserved"] = isReserved;
    // A locale whose reservation was refused is checked again next time.
    if (isReserved) remember();
    sink_.line(line);
    return;
  }

  std::unique_ptr<InstallationRequest> request = assets.installationRequest(modules);
  if (!request) {
    // Nothing to download: installed only if the assets really are there now.
    const AssetStatus now = assets.status(modules);
    if (now != AssetStatus::kInstalled) {
      throw HelperError("no assets to install for " + locale.identifier + " (status " + assetStatusName(now) + ")");
    }
    // Nothing is remembered on this path, so the next request asks the inventory again.
    sink_.line(installedLine(0));
    return;
  }

  CancelToken stop;
  // The thread borrows the request, the locale and the token by reference, so it has to be joined
  // before this function is left.
  std::thread reporter([&] { reportInstallProgress(id, *request, locale, stop); });
  try {
    request->downloadAndInstall();
  } catch (...) {
    // Destroying a thread that was not joined ends the whole process, so the failing path stops
    // and joins the reporter too before passing the error on.
    stop.cancel();
    reporter.join();
    throw;
  }
  // Joined before the last line is written, so that no "downloading" line can follow "installed".
  // The cancellation wakes the reporter from its sleep, so the join does not wait out the 500 ms.
  stop.cancel();
  reporter.join();
  remember();
  sink_.line(installedLine(clock_.nowMs() - start));
}

// Sends a short buffer through the same kind of analyzer run as real audio and drops the results.
// It never installs: missing assets are answered with their status.
void SpeechHelper::handleWarm(const json& request, const json& id) {
  const double start = clock_.nowMs();
  const Locale locale = localeOf(request);
  const std::string* engineText = protocol::string_field(request, "engine");
  const ModulePtr module = makeTranscriberModule(engineText ? *engineText : "transcriber", locale, true);
  const AssetStatus status = backend_->assets().status({module});
  if (status != AssetStatus::kInstalled) {
    sink_.error(id, "asset-not-installed", {{"status", assetStatusName(status)}, {"locale", locale.identifier}});
    return;
  }
  SpeechAnalyzer analyzer({module}, backend_->makeRecognizer({module}));
  const std::optional<AudioFormat> format = analyzer.bestAvailableAudioFormat();
  std::optional<AudioBuffer> silence;
  // A fifth of a second, fraction dropped; a count that no buffer can hold makes none.
  const double fifth = format ? std::floor(format->sampleRate / 5) : 0.0;
  if (fifth >= 1.0 && fifth <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    silence = AudioBuffer::make(*format, static_cast<std::uint32_t>(fifth));
  }
  if (!silence) {
    sink_.error(id, "transcription-failed", {{"detail", "no analyzer format"}});
    return;
  }
  silence->setFrameLength(silence->frameCapacity());
  // Listening starts before the analyzer does, and the callback ignores the pieces, since only the
  // end of the results matters here.
  std::unique_ptr<ResultCollector> collector = startResultCollector(module, [](const Piece&) {});
  try {
    auto input = std::make_shared<AnalyzerInputStream>();
    analyzer.start(input);
    input->yield(std::move(*silence));
    // The input is closed before the finalizing call, which works through to the end of the input.
    input->finish();
    analyzer.finalizeAndFinishThroughEndOfInput();
    collector->await(clock_, settings_.resultTimeoutMs);
  } catch (const std::exception& error) {
    // Only failures of the run itself are answered here, because the collector must be cancelled
    // first. Earlier ones reach dispatch, which answers with the same code.
    collector->cancel();
    sink_.error(id, "transcription-failed", {{"detail", errorDetail(error)}});
    return;
  }
  sink_.line({{"id", id}, {"ok", true}, {"ms", helper_io::wholeMs(clock_.nowMs() - start)}, {"locale", locale.identifier}});
}

}  // namespace qv_speech
