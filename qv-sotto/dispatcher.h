// The dispatcher: the request loop, one line at a time from the input, one reply per request.
#pragma once

#include <functional>
#include <istream>
#include <nlohmann/json.hpp>

#include "qv-sotto/sotto-front.h"

namespace qv_sotto {

// Answers a request without an operation (a transcription), given the parsed value
// (any JSON type) and its reply id; returns the reply.
using RequestHandler = std::function<json(const json& request, const json& id)>;
// Writes one line record.
using LineWriter = std::function<void(const json& line)>;

enum class LoopEnd { kEndOfInput, kShutdown };

// Reads requests from `in` until its end or a "shutdown", answering "ping", "status"
// and "shutdown" itself, unknown operations with "unknown-op", lines that do not parse
// with "bad-json", and everything else through `transcribe`. A failure while handling
// one request is answered and never ends the loop.
LoopEnd run_request_loop(std::istream& in, const ServerSettings& settings, const RequestHandler& transcribe,
                         const LineWriter& write);

}  // namespace qv_sotto
