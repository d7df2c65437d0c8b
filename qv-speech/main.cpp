// qv-speech: transcription through the speech analyzer, in JSON lines on standard input
// and output. It takes no arguments.
#include "qv-speech/process.h"

int main() { qv_speech::runProcess(); }
