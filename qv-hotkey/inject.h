// Text injection: the text goes on the pasteboard, the paste keystroke is posted, and
// after the delay (once the target has fetched the text, or after a bounded wait) the
// pasteboard gets its previous contents back and the request its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv-hotkey/platform.h"

namespace qv_hotkey {

// How long "inject" waits past its delay for the target to fetch the text before the
// pasteboard is restored anyway.
constexpr double kFetchGraceMs = 2000;

class Injector {
 public:
  explicit Injector(Platform& platform);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Serves "inject": writes its reply (or its error) itself, with `id`.
  void injectText(const nlohmann::json& id, const std::string& text, std::int64_t restoreMs, bool dryRun);
  // Carries out every pending restore now, with its reply ("shutdown", end of input).
  void finishAllInjects();

 private:
  struct PendingInject;
  void finishInject(const std::shared_ptr<PendingInject>& pending);

  Platform& platform_;
  MainLoop& loop_;
  // Injections waiting for their restore, oldest first.
  std::vector<std::shared_ptr<PendingInject>> injects_;
};

}  // namespace qv_hotkey
