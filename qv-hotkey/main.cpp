// qv-hotkey: push-to-talk keys, microphone recording and text injection for the host,
// in JSON lines on standard input and output.
#include <unistd.h>

#include "qv-hotkey/app.h"

int main() {
  const int status = qv_hotkey::runHelper();
  // The request reader may still wait on standard input: end without unwinding it.
  ::_exit(status);
}
