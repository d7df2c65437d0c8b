// Sets or clears DIARIZATION_PARITY for one scope and restores it after.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace diartest {

class ParityEnv {
 public:
  explicit ParityEnv(const char* value) {
    if (const char* old = getenv(kName)) saved = old;
    apply(value);
  }
  ~ParityEnv() { apply(saved ? saved->c_str() : nullptr); }
  ParityEnv(const ParityEnv&) = delete;
  ParityEnv& operator=(const ParityEnv&) = delete;

 private:
  static constexpr const char* kName = "DIARIZATION_PARITY";
  static void apply(const char* value) {
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  std::optional<std::string> saved;
};

}  // namespace diartest
