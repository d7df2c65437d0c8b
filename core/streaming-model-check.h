// Load-time check that a streaming model folder can work: its configuration
// against the tokenizer and against the sessions' own inputs and outputs.
//
// A folder that starts but fails every request (a dimension the runs feed that
// a model fixes otherwise, model files swapped, a start or end token outside
// the vocabulary, a tokenizer that cannot give text) is refused when it is
// loaded instead. Only what the runs rely on is checked: the exact set of
// inputs a session takes (names, element types, ranks and every fixed
// dimension against what the runs feed), the outputs they read and their
// element types, and the width of the decoder's scores.
#pragma once

#include <string>

class SottoStreamingModel;

// Empty when the loaded model passes, otherwise the first problem found, as a
// sentence naming the file and what disagrees.
std::string streaming_model_problem(const SottoStreamingModel& model);
