// A check that a file holds a whole ggml Whisper model before whisper.cpp loads it.
//
// whisper.cpp reads its model files without checking their sizes: a file cut short
// before its tensors loads as an empty "test" model (the load succeeds and every
// decoding then fails), one cut inside a tensor loads with part of that tensor missing,
// a damaged length field can make it read for minutes or write past a buffer, and a
// damaged hyper-parameter makes it ask for more memory than there is and abort. The
// check walks the file's records (header, mel filters, vocabulary, tensors) by their
// sizes alone, without reading any weights, and bounds the hyper-parameters by what
// the file holds.
#pragma once

#include <cstdio>
#include <string>

namespace qv_whisper {

// Walks the ggml Whisper model open on `file`, whose size is `size` bytes, from its
// start. Returns an empty text when every record is whole, at least one tensor is
// there and the hyper-parameters fit the file, else what is wrong. A file that does not begin with the ggml magic passes:
// whisper.cpp refuses it itself, with its own reason.
std::string model_file_problem(std::FILE* file, long long size);

}  // namespace qv_whisper
