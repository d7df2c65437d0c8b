// The line skeleton shared by qv-speech, qv-hotkey and qv-tap: one process-wide output
// lock, the line writer, the error-line writer, the debug-line writer, the request reader,
// the wall clock and the operating-system version text.
//
// Start-up order in every helper:
//   1. configure({"qv-tap", "QV_TAP_DEBUG"});   // before any other thread exists
//   2. emitLine(readyLine);
//   3. start a thread that runs readRequests(handler, onEnd);
// Everything else may then be called from any thread.
//
// A line record is one JSON object, written compactly with its keys in byte order, "/"
// and non-ASCII text unescaped, a floating number without a fractional part as an
// integer (2.0 as 2), followed by a single "\n". Each line is written with one
// unbuffered write sequence under the output lock, so lines from different threads never
// interleave and the host sees a line as soon as its newline is written.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace helper_io {

using json = nlohmann::json;

struct HelperConfig {
  std::string name;           // prefix of the debug lines, e.g. "qv-tap"
  std::string debugVariable;  // e.g. "QV_TAP_DEBUG": debug lines when it is set, to any value
  int outputFd = 1;           // where line records go (1: the host's standard output; tests point this elsewhere)
  int errorFd = 2;            // where debug lines go
};

// Sets the helper's name and output descriptors, and reads the debug variable from the
// environment once. Call it during start-up, before any other thread of the helper runs
// and before the first line is written. Calling it again (tests) is allowed only while no
// other thread uses this module.
void configure(const HelperConfig& config);

// True when the debug variable was present at configure(); never re-read.
bool debugEnabled();

// Writes `object` as one line record. A value that JSON cannot carry (a NaN or infinite
// number) drops the whole line: nothing is written and nothing is reported. Text that is
// not valid UTF-8 is written with U+FFFD in place of each bad byte. Never throws; a write
// error (the host has gone) loses the line.
void emitLine(const json& object);

// The text that emitLine writes for `object`, its "\n" included, in `text`; false (and
// `text` untouched) when the line would be dropped. For a writer that keeps lines to write
// them later.
bool lineText(const json& object, std::string& text);

// Writes `line`, the text of one line record ending in its "\n", as it is, under the
// output lock. For a hot path that builds its line by hand; the caller keeps to the line
// record's form (keys in byte order, no spaces, valid UTF-8).
void emitLineText(const std::string& line);

// Writes `line` as emitLineText does, but only when that cannot make the caller wait:
// no other line is being written, the line is at most PIPE_BUF bytes, and the output
// can take it now (for a pipe: it is not full, so the whole line fits). Returns false,
// having written nothing, otherwise. For a capture thread that must never wait for the
// host: it keeps the lines the output does not take and writes them elsewhere.
bool tryEmitLineText(const std::string& line);

// Writes {"error": code, "id": id} plus every entry of `extras`; an extra named "id" or
// "error" replaces the value given here.
void emitError(const json& id, const std::string& code, const json& extras = json::object());

// Writes "<name>: <text>\n" to the error descriptor in one write when debugEnabled();
// does nothing otherwise. Takes no lock.
void debugLog(const std::string& text);

// Receives one request: a parsed JSON object. Called on the reader's thread, in the order
// of the input lines; it must hand the request on without waiting for it to be served.
using RequestHandler = std::function<void(json request)>;

// Body of the reader thread: reads lines from `fd` (standard input by default) until end
// of input or a read error. A line ends at "\n" (a "\r\n" pair counts as one terminator);
// a last line without a terminator is read too. Each line is trimmed of spaces, tabs and
// the other Unicode space separators at both ends; an empty line is skipped; a line that
// is not a JSON object gets {"error":"bad-json"} (no "id"), written here at once; every
// other line goes to `handle`. At end of input calls `onEnd` once and returns.
void readRequests(const RequestHandler& handle, const std::function<void()>& onEnd, int fd = 0);

// Wall-clock milliseconds since 1970, fraction kept.
double nowMs();

// Milliseconds as the integer fields carry them: truncated toward zero.
std::int64_t wholeMs(double ms);

// `x` rounded to 3 decimals: x * 1000 rounded to the nearest integer, halves away from
// zero, divided by 1000.
double round3(double x);

// The operating-system version as "major.minor.patch", always three numbers (missing
// parts are 0). On Linux it is the kernel release, read from uname: "6.1.0-18-amd64"
// gives "6.1.0".
std::string macosVersion();

// The release text of uname reduced to three numbers; exposed for tests.
std::string versionFromRelease(const std::string& release);

}  // namespace helper_io
