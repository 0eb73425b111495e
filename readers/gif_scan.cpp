// The GIF scans: a stream's descriptive fields, without decoding a pixel.
#include <cstring>

#include "readers/gif_reader.h"

namespace {

// The fixed texts, of the lengths that callers rely on (4, 3; 4, 15, 3).
constexpr char kNoDescriptor[] = "none";
constexpr char kImage[] = "img";
constexpr char kNoInterlace[] = "none";
constexpr char kInterlaced[] = "interlaced rows";
constexpr char kNotInterlaced[] = "off";
static_assert(sizeof kNoDescriptor == 5 && sizeof kImage == 4 && sizeof kNoInterlace == 5 &&
              sizeof kInterlaced == 16 && sizeof kNotInterlaced == 4);

struct Fields {
  char* descriptorText;
  short* imageWidth;
  short* imageHeight;
  short* bitsPerPixel;
  short* hasColorTable;
  short* backgroundIndex;
  short* colorCount;
  char* interlaceText;
  short* interlaced;
};

// The two inputs as the scan reads them: read n bytes, get one byte (-1 at
// the end of the input), skip n bytes, and whether the input has ended.
class FileInput {
 public:
  explicit FileInput(std::istream* file) : file_(file) {}
  void Read(void* destination, std::size_t n) {
    file_->read(static_cast<char*>(destination), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(file_->gcount()) < n) ended_ = true;
  }
  int GetByte() {
    const int byte = file_->get();
    if (byte == std::char_traits<char>::eof()) {
      ended_ = true;
      return -1;
    }
    return byte;
  }
  void Skip(std::size_t n) { file_->ignore(static_cast<std::streamsize>(n)); }
  bool Ended() const { return ended_; }

 private:
  std::istream* file_;
  bool ended_ = false;
};

class MemoryInput {
 public:
  explicit MemoryInput(TMemAccess* memory) : memory_(memory) {}
  void Read(void* destination, std::size_t n) { memory_->Read(destination, static_cast<DWORD>(n)); }
  // 0 at the end of the block, which ends the sub-block loops (Good tells).
  int GetByte() { return memory_->GetByte(); }
  void Skip(std::size_t n) { memory_->Skip(static_cast<DWORD>(n)); }
  bool Ended() const { return memory_->Good() != 1; }

 private:
  TMemAccess* memory_;
};

void SetText(char* buffer, const char* text, std::size_t bytes) { std::memcpy(buffer, text, bytes); }

void NoteTable(const Fields& f, unsigned packed, unsigned background) {
  *f.bitsPerPixel = static_cast<short>((packed & 7) + 1);
  *f.hasColorTable = 1;
  *f.colorCount = static_cast<short>(1 << *f.bitsPerPixel);
  *f.backgroundIndex = static_cast<short>(background);
}

// Reads sub-blocks until a size byte 0 (or the end of the input).
template <class Input>
void SkipSubBlocks(Input& in, std::uint8_t (&buffer)[256]) {
  for (int n = in.GetByte(); n > 0; n = in.GetByte()) in.Read(buffer, static_cast<std::size_t>(n));
}

template <class Input>
short Scan(Input& in, const Fields& f, bool memory) {
  *f.imageWidth = *f.imageHeight = *f.bitsPerPixel = *f.hasColorTable = *f.colorCount = *f.backgroundIndex = -1;
  SetText(f.descriptorText, kNoDescriptor, sizeof kNoDescriptor);
  SetText(f.interlaceText, kNoInterlace, sizeof kNoInterlace);

  std::uint8_t header[6] = {};
  in.Read(header, 6);
  // The signature, or a version that starts with 8 whatever comes before it.
  if (in.Ended() || (std::memcmp(header, "GIF", 3) != 0 && header[3] != '8')) return -1;
  std::uint8_t screen[7] = {};
  in.Read(screen, 7);
  if (in.Ended()) return 0;
  const unsigned background = screen[5];
  if (screen[4] & 0x80) {
    NoteTable(f, screen[4], background);
    in.Skip(3 * static_cast<std::size_t>(*f.colorCount));
  }

  std::uint8_t buffer[256];
  for (;;) {
    const int b = in.GetByte();
    if (in.Ended()) return 0;
    if (b == 0x3B) return 1;
    if (b == 0x21) {
      const int label = in.GetByte();
      if (label != 0xFE) {
        // The first block is read whatever its size byte says, 0 included.
        const int n = in.GetByte();
        if (n > 0) in.Read(buffer, static_cast<std::size_t>(n));
      }
      SkipSubBlocks(in, buffer);
      if (!memory && in.Ended()) return 0;
      continue;
    }
    if (b != 0x2C) continue;
    std::uint8_t descriptor[9] = {};
    in.Read(descriptor, 9);
    if (!memory && in.Ended()) return 0;
    const unsigned packed = descriptor[8];
    if (packed & 0x40) {
      *f.interlaced = 1;
      SetText(f.interlaceText, kInterlaced, sizeof kInterlaced);
    } else {
      SetText(f.interlaceText, kNotInterlaced, sizeof kNotInterlaced);
      *f.interlaced = 0;
    }
    *f.imageWidth = static_cast<short>(descriptor[4] | descriptor[5] << 8);
    *f.imageHeight = static_cast<short>(descriptor[6] | descriptor[7] << 8);
    SetText(f.descriptorText, kImage, sizeof kImage);
    if (packed & 0x80) NoteTable(f, packed, background);
    if (!memory) return 1;
    in.GetByte();  // the memory scan reads one byte more, and answers for it
    return in.Ended() ? 0 : 1;
  }
}

}  // namespace

short DIBLOAD_CDECL ScanGifFile(std::istream* file, char* descriptorText, short* imageWidth, short* imageHeight,
                                short* bitsPerPixel, short* hasColorTable, short* backgroundIndex, short* colorCount,
                                char* interlaceText, short* interlaced) {
  const Fields fields{descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                      backgroundIndex, colorCount, interlaceText, interlaced};
  if (file == nullptr) return -1;
  FileInput in(file);
  return Scan(in, fields, false);
}

short DIBLOAD_CDECL ScanGifMemory(TMemAccess* memory, char* descriptorText, short* imageWidth, short* imageHeight,
                                  short* bitsPerPixel, short* hasColorTable, short* backgroundIndex,
                                  short* colorCount, char* interlaceText, short* interlaced) {
  const Fields fields{descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                      backgroundIndex, colorCount, interlaceText, interlaced};
  if (memory == nullptr) return -1;
  MemoryInput in(memory);
  return Scan(in, fields, true);
}
