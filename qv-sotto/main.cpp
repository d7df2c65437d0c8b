// qv-sotto: local speech-to-text helper speaking JSON lines on standard input and output.
#include <string>
#include <vector>

#include "qv-sotto/program.h"

int main(int argc, char** argv) { return qv_sotto::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
