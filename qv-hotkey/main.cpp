// qv-hotkey: push-to-talk keys, microphone recording and text injection for the host,
// in JSON lines on standard input and output.
#include <unistd.h>

#include "protocol/standard-output.h"
#include "qv-hotkey/app.h"

int main() {
  protocol::claim_standard_output();
  ::_exit(qv_hotkey::runHelper());
}
