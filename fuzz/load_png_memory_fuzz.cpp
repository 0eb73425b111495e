// Any bytes through LoadPngMemory, at the image's own depth and, for every
// tenth input, reduced to 16 colours. The chunks' checksums are mended first
// (but for every seventh input, which keeps the bytes as they came), so that
// mutations reach the decoder and the reader's finishing of its rows rather
// than stopping at the checksum of the chunk they changed.
#include "fuzz/load_check.h"
#include "tests/support/mutations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dibload::mutations::Bytes bytes(data, data + size);
  if (size % 7 != 0) dibload::mutations::MendPngChecksums(bytes);
  CheckLoad(LoadPngMemory, bytes.data(), bytes.size(), size % 10 == 0 ? 4 : 24);
  return 0;
}
