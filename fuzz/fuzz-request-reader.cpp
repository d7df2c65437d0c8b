// The request reader of qv-speech, qv-hotkey and qv-tap (helper-io): any bytes on
// standard input become requests or "bad-json" lines, every request a JSON object.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "helper-io/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int input = ::memfd_create("qv-fuzz-input", MFD_CLOEXEC);
  static const int output = [] {
    const int fd = ::memfd_create("qv-fuzz-output", MFD_CLOEXEC);
    helper_io::configure({"qv-fuzz", "", fd, fd});
    return fd;
  }();
  if (input < 0 || output < 0) return 0;
  if (::ftruncate(input, 0) != 0 || ::pwrite(input, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  ::lseek(input, 0, SEEK_SET);
  ::ftruncate(output, 0);
  ::lseek(output, 0, SEEK_SET);
  bool ended = false;
  helper_io::readRequests([](helper_io::json request) {
        if (!request.is_object()) __builtin_trap();
        helper_io::emitLine(request);  // written back as a line record
      },
      [&ended] { ended = true; }, input);
  if (!ended) __builtin_trap();
  return 0;
}
