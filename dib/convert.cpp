#include "dib/convert.h"

#include <algorithm>

#include "dib/dib_block.h"
#include "dib/quantize.h"
#include "report/show_error.h"

namespace dibload::dib {
namespace {

// What a reduction to `depth` works with: the depth of the rows, the size of
// the table, and whether it is the 16-colour mode of targetBits 0.
struct Reduction {
  short depth = 0;
  short maxColors = 16;
  short reductionMode = 1;
  short quantizeOption = 0;
};

// A cap on the colours, below what the depth holds; 0 for none.
short CapOf(short maxColors) { return maxColors >= 2 && maxColors <= 255 ? maxColors : 0; }

Reduction PlanReduction(short depth, short quantizeOption, short paletteCount, short maxColors = 0) {
  Reduction plan{depth, 16, 1, quantizeOption};
  if (depth == 8) {
    plan.maxColors = 256;
  } else if (depth == 0) {
    plan = {4, 16, 0, 1};
  }
  if (depth != 0 && CapOf(maxColors) != 0) plan.maxColors = std::min(plan.maxColors, CapOf(maxColors));
  if (paletteCount > 0) plan.reductionMode = 2;
  return plan;
}

// A palette image with more colour-table entries than the cap allows.
bool BeyondCap(const void* image, short sourceBits, short maxColors) {
  return (sourceBits == 4 || sourceBits == 8) && CapOf(maxColors) != 0 &&
         DibColorCount(image) > static_cast<DWORD>(CapOf(maxColors));
}

// Allocates the reduced block of `source` and has the quantiser fill it; the
// block's address, locked, or the failure code (shown).
short Reduce(const void* source, const Reduction& plan, short paletteCount, const PALETTEENTRY* paletteEntries,
             short showErrors, ProgressCallback progress, short* continueFlag, void** reduced) {
  // Only a 24-bit block that holds all that its header claims is reduced;
  // the header is not read before the block's size is known to cover it.
  const auto checked = CheckHeldSource(source, {24, true});
  if (!checked) {
    ShowLoadError(DIBLOAD_E_COLOR_REDUCTION, showErrors);
    return DIBLOAD_E_COLOR_REDUCTION;
  }
  const DibGeometry& g = checked->geometry;
  // The reduced block's size: 40 + 4 x maxColors + stride x height. A depth
  // that no stride can be made for fails like a block that cannot be had.
  const auto stride = RowStride(g.width, static_cast<unsigned>(std::max<short>(plan.depth, 1)));
  const auto size = stride ? CheckedSize(*stride, g.height, kHeaderSize + 4u * plan.maxColors) : std::nullopt;
  NewBlock block(size ? *size : 0);
  if (!size || !block) {
    ShowLoadError(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
    return DIBLOAD_E_NO_IMAGE_MEMORY;
  }
  if (QuantizeImage(source, block.data(), plan.depth, plan.maxColors, plan.quantizeOption, plan.reductionMode,
                    paletteCount, paletteEntries, showErrors, progress, continueFlag) != 1) {
    ShowLoadError(DIBLOAD_E_COLOR_REDUCTION, showErrors);
    return DIBLOAD_E_COLOR_REDUCTION;  // the block frees itself
  }
  *reduced = block.ReleaseLocked();
  return DIBLOAD_OK;
}

// A widening or one-bit step on the held image; -86 (shown) when it could
// not make its block, the image then unchanged.
short Step(void** image, HGLOBAL (*step)(HGLOBAL), short showErrors) {
  if (ReplaceImage(image, step)) return DIBLOAD_OK;
  ShowLoadError(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
  return DIBLOAD_E_NO_IMAGE_MEMORY;
}

}  // namespace

short ReduceColors(void** image, short depth, short quantizeOption, short paletteCount,
                   const PALETTEENTRY* paletteEntries, short showErrors, ProgressCallback progress,
                   short* continueFlag, short maxColors) {
  const Reduction plan = PlanReduction(depth, quantizeOption, paletteCount, maxColors);
  const short count = std::min(paletteCount, plan.maxColors);
  void* reduced = nullptr;
  const short result = Reduce(*image, plan, count > 0 ? count : 0, paletteEntries, showErrors, progress, continueFlag,
                              &reduced);
  if (result != DIBLOAD_OK) return result;
  FreeHeldBlock(*image);
  *image = reduced;
  return DIBLOAD_OK;
}

short ReduceColorsCopy(const void* source, void** result, short depth, short quantizeOption, short showErrors,
                       ProgressCallback progress) {
  return Reduce(source, PlanReduction(depth, quantizeOption, 0), 0, nullptr, showErrors, progress, nullptr, result);
}

short ConvertDepth(void** image, short sourceBits, short targetBits, short quantizeOption, short paletteCount,
                   const PALETTEENTRY* paletteEntries, short showErrors, ProgressCallback progress,
                   short* continueFlag, short maxColors) {
  if (targetBits == sourceBits && paletteCount == 0 && !BeyondCap(*image, sourceBits, maxColors)) {
    return DIBLOAD_OK;
  }
  const auto reduce = [&](short depth) {
    return ReduceColors(image, depth, quantizeOption, paletteCount, paletteEntries, showErrors, progress,
                        continueFlag, maxColors);
  };
  // An image is never widened for its own sake; one with more colours than
  // the cap is brought under it at its own depth.
  const bool beyondCap = BeyondCap(*image, sourceBits, maxColors);
  switch (sourceBits) {
    case 4:
      if (targetBits == 1) return Step(image, Dib4To1, showErrors);
      if (targetBits > 4 && !beyondCap) return DIBLOAD_OK;
      if (const short widened = Step(image, Dib4To24, showErrors); widened != DIBLOAD_OK) return widened;
      return reduce(targetBits > 4 ? short{4} : targetBits);
    case 8:
      if (targetBits == 1) return Step(image, Dib8To1, showErrors);
      if (targetBits == 24 && !beyondCap) return DIBLOAD_OK;
      if (const short widened = Step(image, Dib8To24, showErrors); widened != DIBLOAD_OK) return widened;
      return reduce(targetBits == 24 ? short{8} : targetBits);
    case 24:
      if (targetBits == 1) return Step(image, Dib24To1, showErrors);
      if (targetBits == 24) return DIBLOAD_OK;
      return reduce(targetBits);
    default:  // 1 bit: never widened, never reduced
      return DIBLOAD_OK;
  }
}

}  // namespace dibload::dib

extern "C" {

using namespace dibload::dib;
using dibload::ShowLoadError;

short DIBLOAD_CDECL ConvertDib(HGLOBAL source, HGLOBAL* resultBlock, short sourceBits, short targetBits,
                               short quantizeOption, short showErrors, ProgressCallback progress) {
  if (resultBlock == nullptr) {
    ShowLoadError(DIBLOAD_E_NO_OUTPUT, showErrors);
    return DIBLOAD_E_NO_OUTPUT;
  }
  if (targetBits == sourceBits) return DIBLOAD_OK;
  // A widening then a reduction of the new block: the reduced block, or after
  // a failed reduction the widened one, goes to the caller unlocked.
  const auto widenAndReduce = [&](HGLOBAL (*widen)(HGLOBAL)) -> short {
    HGLOBAL wide = source != nullptr ? widen(source) : nullptr;
    void* image = wide != nullptr ? GlobalLock(wide) : nullptr;
    if (image == nullptr) {
      if (wide != nullptr) GlobalFree(wide);
      *resultBlock = nullptr;
      ShowLoadError(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
      return DIBLOAD_E_NO_IMAGE_MEMORY;
    }
    const short result = ReduceColors(&image, targetBits, quantizeOption, 0, nullptr, showErrors, progress);
    HGLOBAL handle = GlobalHandle(image);
    GlobalUnlock(handle);
    *resultBlock = handle;
    return result;
  };
  switch (sourceBits) {
    case 4:
      if (targetBits == 1) return *resultBlock = Dib4To1(source), DIBLOAD_OK;
      if (targetBits == 0) return widenAndReduce(Dib4To24);
      return DIBLOAD_OK;
    case 8:
      if (targetBits == 1) return *resultBlock = Dib8To1(source), DIBLOAD_OK;
      if (targetBits == 24) return DIBLOAD_OK;
      return widenAndReduce(Dib8To24);
    case 24: {
      if (targetBits == 1) return *resultBlock = Dib24To1(source), DIBLOAD_OK;
      void* locked = source != nullptr ? GlobalLock(source) : nullptr;
      if (locked == nullptr) {
        *resultBlock = nullptr;
        ShowLoadError(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
        return DIBLOAD_E_NO_IMAGE_MEMORY;
      }
      void* reduced = nullptr;
      const short result = ReduceColorsCopy(locked, &reduced, targetBits, quantizeOption, showErrors, progress);
      GlobalUnlock(source);
      HGLOBAL handle = reduced != nullptr ? GlobalHandle(reduced) : nullptr;
      if (handle != nullptr) GlobalUnlock(handle);
      *resultBlock = handle;
      return result;
    }
    default:
      return DIBLOAD_OK;
  }
}

}  // extern "C"
