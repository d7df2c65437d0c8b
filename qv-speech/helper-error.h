// The error qv-speech's layers throw for a request they cannot serve.
#pragma once

#include <stdexcept>
#include <string>

namespace qv_speech {

// An error of the analyzer layer or of the helper: its text is what "detail" carries.
class HelperError : public std::runtime_error {
 public:
  explicit HelperError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace qv_speech
