// Readers of the keys of a request object, shared by every helper. Each reads one key
// with a type test and never throws: a request that is not an object, a missing key and
// a key of another type all read as absent, and the caller's default applies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace protocol {

using json = nlohmann::json;

// The request's "id" (any JSON type), or null when it has none.
json request_id(const json& request);

// A request key read with a type test: the value when the key holds that JSON type,
// else nullptr.
const std::string* string_field(const json& request, const char* key);
const bool* bool_field(const json& request, const char* key);

// Numbers of either kind (integer or floating) as a double; Booleans are not numbers.
bool number_field(const json& request, const char* key, double& value);

// A whole number: an integer, or a floating number without a fractional part (2.0 reads
// as 2, as the platform's number reading gives it). A number that no signed 64-bit integer
// holds (1e300, 18446744073709551615) is no integer: false, as for a missing key, so the
// caller's default applies and nothing is clamped. False too when the key is absent, holds
// no number, or holds a number with a fraction (number_field tells these last cases apart).
bool integer_field(const json& request, const char* key, std::int64_t& value);

}  // namespace protocol
