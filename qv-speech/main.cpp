// qv-speech: transcription through the speech analyzer, in JSON lines on standard input
// and output. It takes no arguments.
#include "protocol/standard-output.h"
#include "qv-speech/process.h"

int main() {
  protocol::claim_standard_output();
  qv_speech::runProcess();
}
