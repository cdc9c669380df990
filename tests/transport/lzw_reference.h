// The byte-at-a-time LZW coder that the table-driven one in transport/lzw.cc replaced,
// kept unchanged as the reference that the equality tests compare the fast coder with:
// same status, same output bytes, same source position, on every input.
#pragma once

#include "transport/stream.h"

namespace q2::test {

int ReferenceLzCompress(ITransportStream& source, ITransportStream& destination);
int ReferenceLzDecompress(ITransportStream& source, ITransportStream& destination);

}  // namespace q2::test
