/*
 * Looks up one key in a parsed request and hands it back as a copy, a pointer into the request, or
 * a number stored in the caller's variable, which a failed read leaves untouched.
 */
#include "protocol/request-fields.h"

#include <cmath>
#include <limits>

namespace protocol {

json request_id(const json& request) {
  if (request.is_object()) {
    const auto it = request.find("id");
    if (it != request.end()) return *it;
  }
  return nullptr;
}

const std::string* string_field(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return nullptr;
  // Points into the request itself, so it is good only while the request lives and this value is
  // not replaced.
  return &it->get_ref<const std::string&>();
}

const bool* bool_field(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_boolean()) return nullptr;
  return &it->get_ref<const bool&>();
}

bool number_field(const json& request, const char* key, double& value) {
  if (!request.is_object()) return false;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_number()) return false;
  // An integer beyond 2^53 may be rounded here: 9007199254740993 reads as 9007199254740992.
  value = it->get<double>();
  return true;
}

bool integer_field(const json& request, const char* key, std::int64_t& value) {
  if (!request.is_object()) return false;
  const auto it = request.find(key);
  if (it == request.end()) return false;
  switch (it->type()) {
    // The parser stores integers without a minus sign as unsigned, so 5 arrives here and -5 in the
    // next case.
    case json::value_t::number_unsigned: {
      const std::uint64_t u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      value = static_cast<std::int64_t>(u);
      return true;
    }
    case json::value_t::number_integer:
      value = it->get<std::int64_t>();
      return true;
    case json::value_t::number_float: {
      const double d = it->get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return false;
      // -2^63 is the lowest integer and 2^63 the first double past the highest; every
      // whole double from the one up to the other converts exactly.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
      // The range test must come first, since converting a double that does not fit is undefined;
      // -0.0 becomes 0.
      value = static_cast<std::int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace protocol
