// Fuzzer-made blocks through every toolkit operation and ConvertDib. The
// first three bytes choose the operation and its parameters; the rest is
// the block, exactly as long as it is (a header that claims more than its
// block holds is the point). Every block that comes back must be a plain
// DIB that holds what its header claims; nothing may read or write outside a
// block (the sanitizers), nor be left behind; a failed ConvertDib shows one
// box, a successful one none but a reduction's own.
#include <cstdlib>
#include <cstring>

#include <dibload/dibload.h>

#include "dib/dib_block.h"
#include "platform/testing.h"

namespace {

void CheckResult(HGLOBAL block) {
  if (block == nullptr) return;
  void* p = GlobalLock(block);
  if (p == nullptr) std::abort();
  const std::size_t size = GlobalSize(block);
  if (size < dibload::dib::kHeaderSize) std::abort();
  if (!dibload::dib::IsPlainDib(dibload::dib::ReadHeader(p), size)) std::abort();
  // Touch the first and the last byte that the header claims.
  const auto geometry = dibload::dib::MeasureDib(dibload::dib::ReadHeader(p));
  if (!geometry) std::abort();
  volatile std::uint8_t sink = static_cast<std::uint8_t*>(p)[0];
  sink = static_cast<std::uint8_t*>(p)[geometry->totalBytes - 1];
  (void)sink;
  GlobalUnlock(block);
  GlobalFree(block);
}

int stopAt = 0;
int calls = 0;
short DIBLOAD_CDECL Progress(int) { return ++calls == stopAt ? 0 : 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dibload::testing::RecordMessageBoxes(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t operation = data[0] % 16, a = data[1], b = data[2];
  data += 3;
  size -= 3;
  const auto before = dibload::testing::Live();
  HGLOBAL source = GlobalAlloc(GHND, size);
  if (source == nullptr) return 0;
  if (size > 0) {
    void* p = GlobalLock(source);
    std::memcpy(p, data, size);
    GlobalUnlock(source);
  }
  switch (operation) {
    case 0: CheckResult(Dib1To4(source)); break;
    case 1: CheckResult(Dib4To8(source)); break;
    case 2: CheckResult(Dib8To24(source)); break;
    case 3: CheckResult(Dib1To8(source)); break;
    case 4: CheckResult(Dib1To24(source)); break;
    case 5: CheckResult(Dib4To24(source)); break;
    case 6: CheckResult(DitherTo1Bit(source)); break;
    case 7: CheckResult(Dib24To1(source)); break;
    case 8: CheckResult(Dib8To1(source)); break;
    case 9: CheckResult(Dib4To1(source)); break;
    case 10: {
      HGLOBAL copy = DuplicateBlock(source);
      if (copy != nullptr && GlobalSize(copy) != GlobalSize(source)) std::abort();
      if (copy != nullptr) GlobalFree(copy);
      break;
    }
    case 11: CheckResult(CopyDibRect(source, a % 64, b % 64, 1 + a / 4, 1 + b / 4)); break;
    case 12:
      if (size >= dibload::dib::kHeaderSize) {
        void* p = GlobalLock(source);
        const DWORD colors = DibColorCount(p);
        void* pixels = DibPixels(p);
        if (pixels != nullptr && static_cast<std::uint8_t*>(pixels) != static_cast<std::uint8_t*>(p) + 40 + 4 * std::size_t{colors}) {
          std::abort();
        }
        GlobalUnlock(source);
      }
      break;
    default: {  // ConvertDib from each depth to each, with stops and both options
      static const short kDepths[] = {1, 4, 8, 24, 0};
      const short sourceBits = kDepths[a % 4];
      const short targetBits = kDepths[(a / 4) % 5];
      const short quantizeOption = static_cast<short>((a / 20) % 2);
      stopAt = b % 8 == 0 ? 0 : b % 8;
      calls = 0;
      HGLOBAL result = reinterpret_cast<HGLOBAL>(std::uintptr_t{0xB2B2});
      const short code = ConvertDib(source, &result, sourceBits, targetBits, quantizeOption, 1,
                                    (b & 0x80) != 0 ? Progress : nullptr);
      const auto boxes = dibload::testing::TakeMessageBoxes().size();
      if (code != DIBLOAD_OK && code != DIBLOAD_E_NO_IMAGE_MEMORY && code != DIBLOAD_E_COLOR_REDUCTION &&
          code != DIBLOAD_E_NO_OUTPUT) {
        std::abort();
      }
      if (code != DIBLOAD_OK && boxes != 1) std::abort();
      if (code == DIBLOAD_OK && boxes > 1) std::abort();
      if (result != reinterpret_cast<HGLOBAL>(std::uintptr_t{0xB2B2})) {
        if (result == source) std::abort();  // the source stays the caller's
        CheckResult(result);
      }
      break;
    }
  }
  GlobalFree(source);
  if (!(dibload::testing::Live() == before)) std::abort();  // a leak
  return 0;
}
