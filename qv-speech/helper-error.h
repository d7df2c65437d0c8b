// The error qv-speech's layers throw for a request they cannot serve.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv_speech {

// An error of the analyzer layer or of the helper: its description is what "detail"
// carries. The description is kept whole, NUL characters of a request's text included;
// what() ends at the first of them.
class HelperError : public std::runtime_error {
 public:
  explicit HelperError(const std::string& description)
      : std::runtime_error(description), description_(std::make_shared<const std::string>(description)) {}
  const std::string& description() const { return *description_; }

 private:
  std::shared_ptr<const std::string> description_;  // shared: copying the error never throws
};

// The "detail" text of a failure: a HelperError's whole description, any other error's
// what().
inline std::string errorDetail(const std::exception& error) {
  const auto* helperError = dynamic_cast<const HelperError*>(&error);
  return helperError ? helperError->description() : std::string(error.what());
}

}  // namespace qv_speech
