// A check of an Ogg Vorbis file's comment and setup headers before stb_vorbis (behind
// miniaudio) reads them. stb_vorbis trusts their size fields: a comment length past its
// packet makes it loop for minutes, a comment count or a codebook size whose byte count
// overflows its 32-bit arithmetic makes it allocate too little and write past the end.
#pragma once

#include <cstdio>

namespace qv_whisper {

// Reads the Ogg stream on `stream` from its start (which holds "OggS") and returns false
// when its comment header has a length or count that runs past the packet, or a codebook
// of its setup header holds more values than stb_vorbis can count. The headers are read
// as stb_vorbis reads them: as far as the file goes, the bits past a packet's end as
// zeros. The stream's position is left anywhere.
bool vorbis_headers_fit(std::FILE* stream);

}  // namespace qv_whisper
