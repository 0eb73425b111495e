// The real dibload.dll under wine, as a Windows host calls it: loaded with
// LoadLibrary, every entry point found by its plain exported name and called
// through __stdcall function pointers (a wrong convention or a decorated name
// shows here), the toolkit through cdecl ones. Checks the corpus pictures
// against the Linux library's (corpus_pixels.tsv), the result codes, the
// progress sequences, a box shown with showErrors 1 (read through a hook on
// the thread's window calls and closed), and that thousands of calls leave
// the stack as it was.
//
//   dll_test CORPUS_DIR CORPUS_PIXELS_TSV STAND_IN_DIBS_TSV
#include <windows.h>

#include "tests/support/dib_samples.h"

#include <dibload/version.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Progress = short(__cdecl*)(int);
using FileLoad = short(__stdcall*)(const char*, short, short, HBITMAP*, HPALETTE*, Progress, short);
using MemoryLoad = short(__stdcall*)(const void*, DWORD, short, short, HBITMAP*, HPALETTE*, Progress, short);
using JpegMemoryLoad = short(__stdcall*)(const void*, DWORD, short, short, short, HBITMAP*, HPALETTE*, Progress,
                                         short);
using BlockStep = HGLOBAL(__cdecl*)(HGLOBAL);
using RectCopy = HGLOBAL(__cdecl*)(HGLOBAL, DWORD, DWORD, DWORD, DWORD);

// Looks up the DLL's exports by name, calls them through typed pointers and compares codes,
// pictures, progress calls and the stack pointer with expected values. main() sets `library`
// first, since Find depends on it, then gathers the load functions in a Loads that most checks
// receive; the later calls are looked up together as NewCalls. Callbacks pass what they see
// through globals: Record appends to `calls`, which has to be cleared before a load whose progress
// is examined, and the window hook fills boxCaption and boxText. `failures` counts the failed
// checks and decides the exit code.
int failures = 0;
// A failed check is counted and printed, and the function goes on, so code that would use a bad
// pointer afterwards needs its own test. The do/while makes the macro one statement, which lets it
// stand under an if without braces.
#define CHECK(condition, ...)                                      \
  do {                                                             \
    if (!(condition)) {                                            \
      ++failures;                                                  \
      std::printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #condition); \
      std::printf(__VA_ARGS__);                                    \
      std::printf("\n");                                           \
    }                                                              \
  } while (0)

HMODULE library = nullptr;

// Nothing compares F with the real function: the type the caller names must match its arguments
// and calling convention. A missing export is counted as a failure and comes back as null.
template <class F>
F Find(const char* name) {
  auto* f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  CHECK(f != nullptr, "%s is not exported under its plain name", name);
  return f;
}

// Shares its name with the Win32 ReadFile; the single argument selects this one. A file that does
// not open gives an empty vector and no error, so callers rely on their later checks.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Picture {
  int width = 0, height = 0;
  std::uint32_t hash = 0;
};

// The bitmap read back at 24 bits, top row first, hashed as the Linux side does.
Picture ReadBack(HBITMAP bitmap) {
  Picture p;
  BITMAP record{};
  // A handle that is not a bitmap, null included, gives the all-zero picture.
  if (GetObjectA(bitmap, sizeof record, &record) != sizeof record) return p;
  p.width = record.bmWidth;
  p.height = record.bmHeight;
  // Rows are padded to a multiple of 4 bytes: a width of 125 needs 375 bytes and takes 376.
  const int stride = (p.width * 3 + 3) / 4 * 4;
  std::vector<unsigned char> rows(std::size_t(stride) * p.height);
  BITMAPINFO info{};
  // The negative height asks GetDIBits for the top row first, the order in which the hash runs.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), p.width, -p.height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(p.height), rows.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // An incomplete read also gives the all-zero picture, so part of an image is never hashed.
  if (lines != p.height) return {};
  // A 32-bit FNV-1a hash, relying on unsigned wrap-around. GetDIBits stores blue first, so px[2],
  // px[1], px[0] feeds red, green, blue; the padding at the end of a row is left out.
  std::uint32_t hash = 2166136261u;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const unsigned char* px = rows.data() + std::size_t(y) * stride + 3 * x;
      for (unsigned char c : {px[2], px[1], px[0]}) hash = (hash ^ c) * 16777619u;
    }
  }
  p.hash = hash;
  return p;
}

// The JPEG memory load has a type of its own because it takes one more short, between the bits and
// the option; the calls here pass 1 for it.
struct Loads {
  FileLoad bmpFile, pngFile, jpegFile, gifFile;
  MemoryLoad bmpMemory, pngMemory, gifMemory;
  JpegMemoryLoad jpegMemory;
};

// `family` is the name of a corpus folder; whatever is not jpeg, bmp or png goes to the GIF load.
// The colour option is fixed at 0.
short LoadFromMemory(const Loads& l, const std::string& family, const std::vector<unsigned char>& bytes, short bits,
                     HBITMAP* bitmap, HPALETTE* palette, Progress progress = nullptr, short show = 0) {
  const auto n = static_cast<DWORD>(bytes.size());
  if (family == "jpeg") return l.jpegMemory(bytes.data(), n, bits, 1, 0, bitmap, palette, progress, show);
  const MemoryLoad load = family == "bmp" ? l.bmpMemory : family == "png" ? l.pngMemory : l.gifMemory;
  return load(bytes.data(), n, bits, 0, bitmap, palette, progress, show);
}

// A global because this kind of progress function receives only the percentage and no context. It
// grows across loads until a caller clears it.
std::vector<int> calls;
short __cdecl Record(int percent) {
  calls.push_back(percent);
  return 1;
}

// Every valid corpus file, loaded at 24 bits (from memory and from the file)
// and reduced to 16 diffused colours: the same picture and the same progress
// calls as the Linux library's.
void CorpusMatchesTheLinuxLibrary(const Loads& l, const std::string& corpus, const std::string& expectedPath) {
  std::ifstream expected(expectedPath);
  // If the file is missing the loop below reads nothing, and the count at the end fails as well.
  CHECK(expected.good(), "no %s: run the Linux build's corpus_pixels first", expectedPath.c_str());
  std::string line;
  int checked = 0;
  while (std::getline(expected, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    // A row is the file name, then width, height, hash and progress list at 24 bits (fields 1 to
    // 4), then the same four at 16 colours (5 to 8). Rows of another length are skipped.
    if (fields.size() != 9) continue;
    const std::string& file = fields[0];
    // The folder is the family: "png/basn0g08.png" gives "png".
    const std::string family = file.substr(0, file.find('/'));
    const std::string path = corpus + "/" + file;
    const std::vector<unsigned char> bytes = ReadFile(path);
    struct Run {
      short bits, option;
      bool fromMemory;
      std::size_t field;
    };
    // The last number is the field where the expected values of the run begin. The memory and file
    // loads at 24 bits share field 1, so both must give the same picture and the same progress.
    for (const Run& run : {Run{24, 0, true, 1}, Run{24, 0, false, 1}, Run{4, 1, true, 5}}) {
      HBITMAP bitmap = nullptr;
      HPALETTE palette = nullptr;
      calls.clear();
      short code = 0;
      if (run.fromMemory) {
        const auto n = static_cast<DWORD>(bytes.size());
        code = family == "jpeg" ? l.jpegMemory(bytes.data(), n, run.bits, 1, run.option, &bitmap, &palette, Record, 0)
                                : (family == "bmp" ? l.bmpMemory : family == "png" ? l.pngMemory : l.gifMemory)(
                                      bytes.data(), n, run.bits, run.option, &bitmap, &palette, Record, 0);
      } else {
        const FileLoad load = family == "bmp" ? l.bmpFile : family == "png" ? l.pngFile
                              : family == "jpeg" ? l.jpegFile : l.gifFile;
        code = load(path.c_str(), run.bits, run.option, &bitmap, &palette, Record, 0);
      }
      CHECK(code == 1, "%s (%d bits): code %d", file.c_str(), run.bits, code);
      // The handles are neither read nor deleted after a failure, since a failed load does not set
      // them.
      if (code != 1) continue;
      const Picture got = ReadBack(bitmap);
      std::ostringstream sequence;
      // Joined with commas, such as 30,61,92,100,100, to match the text of the table's progress
      // column.
      for (std::size_t i = 0; i < calls.size(); ++i) sequence << (i ? "," : "") << calls[i];
      const std::string want = fields[run.field] + " " + fields[run.field + 1] + " " + fields[run.field + 2];
      const std::string have = std::to_string(got.width) + " " + std::to_string(got.height) + " " + std::to_string(got.hash);
      CHECK(have == want, "%s (%d bits, %s): %s, the Linux library gives %s", file.c_str(), run.bits,
            run.fromMemory ? "memory" : "file", have.c_str(), want.c_str());
      CHECK(sequence.str() == fields[run.field + 3], "%s (%d bits): progress %s, the Linux library's %s", file.c_str(),
            run.bits, sequence.str().c_str(), fields[run.field + 3].c_str());
      DeleteObject(bitmap);
      if (palette != nullptr) DeleteObject(palette);
    }
    ++checked;
  }
  // Keeps a missing or cut table, or one whose rows were skipped, from passing with little
  // compared. Rows count here even when their loads failed.
  CHECK(checked > 200, "only %d corpus pictures", checked);
  std::printf("corpus: %d pictures compared, at 24 bits and at 16 colours\n", checked);
}

// The caller works out pixelBytes as padded row length times height; it is not checked against the
// size. The colour table stays zero, so up to 8 bits each entry is black, while the pixel bytes
// vary with their position.
std::vector<unsigned char> BmpOf(int width, int height, int bits, std::uint32_t pixelBytes) {
  const int colours = bits <= 8 ? 1 << bits : 0;
  const std::uint32_t offBits = 14 + 40 + 4 * colours;
  std::vector<unsigned char> file(offBits + pixelBytes, 0);
  // 0x4D42 is stored low byte first and so gives the letters BM. The pixel offset counts from the
  // start of the file: at 8 bits it is 14 + 40 + 1024 = 1078.
  BITMAPFILEHEADER fh{0x4D42, offBits + pixelBytes, 0, 0, offBits};
  BITMAPINFOHEADER ih{40, width, height, 1, WORD(bits), BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(file.data(), &fh, 14);
  std::memcpy(file.data() + 14, &ih, 40);
  for (std::size_t i = offBits; i < file.size(); ++i) file[i] = static_cast<unsigned char>(i * 7);
  return file;
}

void CodesAndProgress(const Loads& l) {
  // A made-up handle value, only compared and never used, which shows whether a failed load wrote
  // to its output.
  HBITMAP bitmap = reinterpret_cast<HBITMAP>(0x1234);
  HPALETTE palette = nullptr;
  CHECK(l.bmpFile("Z:\\no\\such.bmp", 24, 0, &bitmap, &palette, nullptr, 0) == -85, "missing BMP");
  CHECK(bitmap == reinterpret_cast<HBITMAP>(0x1234), "outputs untouched after a failure");
  const unsigned char text[] = "not an image at all";
  CHECK(l.bmpMemory(text, sizeof text, 24, 0, &bitmap, &palette, nullptr, 0) == -90, "not a BMP");
  CHECK(l.pngMemory(text, sizeof text, 24, 0, &bitmap, &palette, nullptr, 0) == -120, "not a PNG");
  CHECK(l.gifMemory(text, sizeof text, 24, 0, &bitmap, &palette, nullptr, 0) == -130, "not a GIF");
  // A JPEG failure carries the JPEG library's own number and not one of the negative codes, so
  // only its range is checked; 1 would mean success.
  const short jpeg = l.jpegMemory(text, sizeof text, 24, 1, 0, &bitmap, &palette, nullptr, 0);
  CHECK(jpeg >= 0 && jpeg != 1, "not a JPEG: the library's code, got %d", jpeg);

  // A BMP block of 100,000 bytes (8 bits, 4 x 24,734): 30, 61, 92, 100 on the
  // whole scale, then the entry point's 100.
  const std::vector<unsigned char> block = BmpOf(4, 24734, 8, 4 * 24734);
  calls.clear();
  // The file is 1078 + 98,936 = 100,014 bytes; without its 14-byte file header that leaves the
  // 100,000 named above.
  CHECK(l.bmpMemory(block.data(), DWORD(block.size()), 8, 0, &bitmap, &palette, Record, 0) == 1, "BMP load");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  CHECK((calls == std::vector<int>{30, 61, 92, 100, 100}), "BMP progress: %zu calls", calls.size());
  DeleteObject(bitmap);
  DeleteObject(palette);
}

// Every format's progress through the DLL: about 25 calls, never going down,
// the entry point's 100 last.
void ProgressOfEveryFormat(const Loads& l, const std::string& corpus) {
  for (const char* file : {"png/basn0g08.png", "jpeg/testorig.jpg", "gif/gen_gct256_bird.gif", "bmp/pal8w125.bmp"}) {
    const std::string name = file;
    const std::string family = name.substr(0, name.find('/'));
    calls.clear();
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    const short code = LoadFromMemory(l, family, ReadFile(corpus + "/" + name), 24, &bitmap, &palette, Record);
    CHECK(code == 1, "%s: code %d", file, code);
    bool rising = true;
    // Equal neighbours are accepted, because the closing 100 may follow another 100.
    for (std::size_t i = 1; i < calls.size(); ++i) rising = rising && calls[i] >= calls[i - 1];
    // The test for an empty list has to come before back(), which is undefined on an empty vector.
    // The limit of 40 leaves room above the usual count.
    CHECK(rising && !calls.empty() && calls.back() == 100 && calls.size() <= 40, "%s: %zu calls", file, calls.size());
    DeleteObject(bitmap);
    if (palette != nullptr) DeleteObject(palette);
  }
}

// The stack pointer, as the loop below sees it.
#if defined(__x86_64__)
#define READ_STACK_POINTER(into) asm volatile("mov %%rsp, %0" : "=r"(into))
#else
// A macro and not a function, since a function would read the pointer inside its own call.
// volatile keeps the compiler from dropping a read or merging the two.
#define READ_STACK_POINTER(into) asm volatile("mov %%esp, %0" : "=r"(into))
#endif

// Each entry point called many times through its pointer: the stack pointer
// must come back where it was (on x86 a stdcall function removes its
// arguments; x64 has one convention, and the check costs nothing there).
void StackStaysBalanced(const Loads& l) {
  // These bytes begin like none of the four formats, so the memory loads fail early and leave
  // nothing to free.
  const unsigned char junk[16] = {1, 2, 3};
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  std::uintptr_t before = 0, after = 0;
  READ_STACK_POINTER(before);
  // Repetition makes a small error add up: 4 bytes left behind by one function would move the
  // pointer by 12,000 after 3000 passes. The result codes are ignored here.
  for (int i = 0; i < 3000; ++i) {
    l.bmpFile("Z:\\no\\such", 24, 0, &bitmap, &palette, nullptr, 0);
    l.pngFile("Z:\\no\\such", 24, 0, &bitmap, &palette, nullptr, 0);
    l.jpegFile("Z:\\no\\such", 24, 0, &bitmap, &palette, nullptr, 0);
    l.gifFile("Z:\\no\\such", 24, 0, &bitmap, &palette, nullptr, 0);
    l.bmpMemory(junk, sizeof junk, 24, 0, &bitmap, &palette, nullptr, 0);
    l.pngMemory(junk, sizeof junk, 24, 0, &bitmap, &palette, nullptr, 0);
    l.jpegMemory(junk, sizeof junk, 24, 1, 0, &bitmap, &palette, nullptr, 0);
    l.gifMemory(junk, sizeof junk, 24, 0, &bitmap, &palette, nullptr, 0);
  }
  READ_STACK_POINTER(after);
  CHECK(before == after, "the stack moved by %d bytes", int(after - before));
}

void Toolkit() {
  const auto dib8To24 = Find<BlockStep>("Dib8To24");
  const auto dib24To1 = Find<BlockStep>("Dib24To1");
  const auto copy = Find<RectCopy>("CopyDibRect");
  if (dib8To24 == nullptr || dib24To1 == nullptr || copy == nullptr) return;
  const std::vector<unsigned char> bmp = BmpOf(8, 4, 8, 32);
  // A packed DIB is the BMP file without its 14-byte file header, here 40 + 1024 + 32 = 1096
  // bytes.
  HGLOBAL block = GlobalAlloc(GHND, bmp.size() - 14);
  std::memcpy(GlobalLock(block), bmp.data() + 14, bmp.size() - 14);
  GlobalUnlock(block);
  HGLOBAL wide = dib8To24(block);
  // 8 pixels at 24 bits take 24 bytes, which needs no padding, so four rows make 96 bytes after
  // the 40-byte header, with no colour table.
  CHECK(wide != nullptr && GlobalSize(wide) == 40 + 24 * 4, "Dib8To24");
  HGLOBAL one = wide != nullptr ? dib24To1(wide) : nullptr;
  // Two table entries take 8 bytes; 8 pixels at 1 bit fit in one byte, padded to 4, for each of
  // the four rows.
  CHECK(one != nullptr && GlobalSize(one) == 40 + 8 + 4 * 4, "Dib24To1");
  HGLOBAL rect = copy(block, 1, 1, 3, 2);
  // The arguments are left, top, width and height. 3 pixels at 8 bits are padded to 4 bytes, two
  // rows are copied, and the whole 256-entry table comes along.
  CHECK(rect != nullptr && GlobalSize(rect) == 40 + 1024 + 4 * 2, "CopyDibRect");
  // The steps leave their source to the caller, so the inputs are freed here together with the
  // results.
  for (HGLOBAL h : {block, wide, one, rect}) {
    if (h != nullptr) GlobalFree(h);
  }
}

// Written by the hook while the load is still waiting in its message box, and read after that load
// has returned.
std::string boxCaption, boxText;
HHOOK hook = nullptr;

// The box read once its dialog is set up (WM_INITDIALOG has returned) and
// closed: whether it ever becomes the active window depends on the other
// programs that run beside this one.
LRESULT CALLBACK OnWindowCall(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && call != nullptr && call->message == WM_INITDIALOG) {
    HWND box = call->hwnd;
    char name[64] = {};
    GetClassNameA(box, name, sizeof name);
    // "#32770" is the window class of system dialogs, message boxes included; other windows are
    // passed over.
    if (std::strcmp(name, "#32770") == 0) {
      char text[256] = {};
      GetWindowTextA(box, text, sizeof text);
      boxCaption = text;
      // Emptied so that a failed read of the control leaves an empty string and not the caption a
      // second time.
      text[0] = '\0';
      GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the box's text control
      boxText = text;
      // Posted and not sent, so the command waits in the queue until this hook has returned and
      // the box runs its message loop; there it acts like a press of OK.
      PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(hook, code, wParam, lParam);
}

void TheBoxIsShown(const Loads& l) {
  // The hook has to be in place before the load: the box is modal, and the command posted by the
  // hook is what lets the call return. No module is needed because the hook covers only this
  // thread and its function is in this program.
  hook = SetWindowsHookExA(WH_CALLWNDPROCRET, OnWindowCall, nullptr, GetCurrentThreadId());
  CHECK(hook != nullptr, "no hook");
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  CHECK(l.bmpFile("Z:\\no\\such.bmp", 24, 0, &bitmap, &palette, nullptr, 1) == -85, "missing BMP, shown");
  UnhookWindowsHookEx(hook);
  char want[80] = {};
  // The string's number is the result code as an unsigned 16-bit value: 65536 - 85 = 65451.
  LoadStringA(library, 65451, want, sizeof want);
  // The test for an empty text matters because two failed reads would otherwise compare as equal.
  CHECK(boxText == want && !boxText.empty(), "box text [%s], the string table's [%s]", boxText.c_str(), want);
  CHECK(!boxCaption.empty(), "box caption");
}

// The stand-in's CreateDIBitmap and GetDIBits held against the system's: the
// same sample DIBs, read back at 24 and 32 bits, the same bytes.
void TheStandInDecodesAsTheSystemDoes(const std::string& expectedPath) {
  std::ifstream expected(expectedPath);
  CHECK(expected.good(), "no %s", expectedPath.c_str());
  std::map<std::string, std::string> standIn;
  // Keyed by the sample's name, the part before the first tab; the whole line is kept, since
  // Decoded() builds the same kind of line.
  for (std::string line; std::getline(expected, line);) standIn[line.substr(0, line.find('\t'))] = line;
  HDC dc = GetDC(nullptr);
  for (const auto& s : dibload::samples::Samples()) {
    const std::string line = dibload::samples::Decoded(dc, s);
    CHECK(line == standIn[s.name], "%s: the system gives [%s], the stand-in [%s]", s.name.c_str(), line.c_str(),
          standIn[s.name].c_str());
  }
  ReleaseDC(nullptr, dc);
}

// The version resource, as Explorer's properties and installers read it:
// the file and product versions of the build's one number.
void TheVersionResourceIsTheProjectVersion() {
  char path[MAX_PATH] = {};
  // Asks for the path of the module that was loaded, so the resource is read from the same file
  // that the other checks call.
  GetModuleFileNameA(library, path, sizeof path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size != 0, "dibload.dll has no version resource");
  if (size == 0) return;
  std::vector<char> info(size);
  CHECK(GetFileVersionInfoA(path, 0, size, info.data()), "GetFileVersionInfo");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer that comes back points into `info`: it is not freed and is valid only while that
  // buffer lives.
  CHECK(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr, "no fixed part");
  if (fixed == nullptr) return;
  char number[64];
  // Each DWORD packs two numbers, high word first: version 1.2.3 has 0x00010002 in the MS part and
  // 3 in the high word of the LS part. The fourth number is not compared.
  std::snprintf(number, sizeof number, "%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
  CHECK(std::string(number) == DIBLOAD_PROJECT_VERSION, "file version %s, the project's %s", number, DIBLOAD_PROJECT_VERSION);
  for (const char* field : {"FileVersion", "ProductVersion", "ProductName", "FileDescription", "LegalCopyright"}) {
    char* text = nullptr;
    // 040904B0 selects the string table by language (0409, US English) and code page (04B0,
    // Unicode).
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + field;
    // For strings the length includes the terminating zero, so more than 1 means that the field is
    // not empty.
    CHECK(VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) && length > 1,
          "no %s", field);
  }
  char* text = nullptr;
  if (VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<void**>(&text), &length))
    CHECK(std::string(text) == DIBLOAD_PROJECT_VERSION, "FileVersion %s", text);
}

// ---- The calls beside the loads, each by its exported name ---------------

using DetectCall = short(__stdcall*)(const void*, DWORD);
using DibFileLoad = short(__stdcall*)(const char*, short, short, HPALETTE, HGLOBAL*, Progress, short);
using DibMemoryLoad = short(__stdcall*)(const void*, DWORD, short, short, short, HPALETTE, HGLOBAL*, Progress, short);
using ContextProgress = short(__cdecl*)(void*, int);
// The options and facts as the header lays them out (the test does not
// include the header, to call the DLL as a host of another toolchain would).
struct Options {
  // Set by the caller to the size of the struct before the call; a size of 4 is answered with -141
  // below. The order and types of the members must stay as the DLL expects them, because the
  // compiler cannot compare the two.
  DWORD size;
  short targetBits, quantizeOption, scale, showErrors;
  Progress progress;
  ContextProgress progressWithContext;
  void* progressContext;
  DWORD maxPixels;
  DWORD flags;
};
struct Facts {
  // Set by the caller before the call, as in Options; the other members are the answer.
  DWORD size;
  // Numbered as DetectImageFormat does in the cases checked below: 1 for a BMP, 4 for a GIF.
  short format, bitsPerPixel;
  DWORD width, height, colorCount;
  short transparent, interlaced, jpegColorSpace, orientation;
  LONG imageCount;
};
using FileLoadEx = short(__stdcall*)(const char*, const Options*, HBITMAP*, HPALETTE*);
using MemoryLoadEx = short(__stdcall*)(const void*, DWORD, const Options*, HBITMAP*, HPALETTE*);
using DibFileLoadEx = short(__stdcall*)(const char*, const Options*, HPALETTE, HGLOBAL*);
using DibMemoryLoadEx = short(__stdcall*)(const void*, DWORD, const Options*, HPALETTE, HGLOBAL*);
using FactsFile = short(__stdcall*)(const char*, Facts*);
using FactsMemory = short(__stdcall*)(const void*, DWORD, Facts*);
using ScanNamed = short(__stdcall*)(const char*, char*, short*, short*, short*, short*, short*, short*, char*, short*);
using ScanBuffer = short(__stdcall*)(const void*, DWORD, char*, short*, short*, short*, short*, short*, short*, char*,
                                     short*);
using TextCall = DWORD(__stdcall*)(short, char*, DWORD);
using VersionCall = DWORD(__stdcall*)();
using VersionTextCall = const char*(__stdcall*)();

// Constructing one performs the sixteen lookups through its member initialisers, so the DLL must
// be loaded by then, and each missing export is counted as a failure on the spot.
struct NewCalls {
  DetectCall detect = Find<DetectCall>("DetectImageFormat");
  FileLoad imageFile = Find<FileLoad>("LoadImageFile");
  JpegMemoryLoad imageMemory = Find<JpegMemoryLoad>("LoadImageMemory");
  DibFileLoad dibFile = Find<DibFileLoad>("LoadImageDibFile");
  DibMemoryLoad dibMemory = Find<DibMemoryLoad>("LoadImageDibMemory");
  FileLoadEx fileEx = Find<FileLoadEx>("LoadImageFileEx");
  MemoryLoadEx memoryEx = Find<MemoryLoadEx>("LoadImageMemoryEx");
  DibFileLoadEx dibFileEx = Find<DibFileLoadEx>("LoadImageDibFileEx");
  DibMemoryLoadEx dibMemoryEx = Find<DibMemoryLoadEx>("LoadImageDibMemoryEx");
  FactsFile factsFile = Find<FactsFile>("ReadImageFactsFile");
  FactsMemory factsMemory = Find<FactsMemory>("ReadImageFactsMemory");
  ScanNamed scanNamed = Find<ScanNamed>("ScanGifNamedFile");
  ScanBuffer scanBuffer = Find<ScanBuffer>("ScanGifBuffer");
  TextCall text = Find<TextCall>("GetResultText");
  VersionCall version = Find<VersionCall>("DibloadVersion");
  VersionTextCall versionText = Find<VersionTextCall>("DibloadVersionText");
  // Find has already reported what is missing; this only keeps the caller from calling through a
  // null pointer.
  bool Complete() const {
    return detect && imageFile && imageMemory && dibFile && dibMemory && fileEx && memoryEx && dibFileEx &&
           dibMemoryEx && factsFile && factsMemory && scanNamed && scanBuffer && text && version && versionText;
  }
};

// The context is the address of an int in the calling function, which must outlive the load. The
// percentage is ignored: only the number of calls counts.
short __cdecl CountCalls(void* context, int) {
  ++*static_cast<int*>(context);
  return 1;
}

// The 24-bit rows of a bitmap, bottom-up, as GetDIBits gives them.
std::vector<unsigned char> Rows24(HBITMAP bitmap, int width, int height) {
  std::vector<unsigned char> rows(std::size_t((width * 3 + 3) / 4 * 4) * height);
  BITMAPINFO info{};
  // The positive height gives the bottom row first, the order of the rows in a DIB block, so the
  // caller can compare the two byte by byte.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(height), rows.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  return lines == height ? rows : std::vector<unsigned char>{};
}

void TheCallsBesideTheLoads(const Loads& l, const std::string& corpus) {
  const NewCalls n;
  if (!n.Complete()) return;
  // Two bytes are enough for a BMP, three for a JPEG and four for a PNG or a GIF; "GIF" without
  // its fourth byte stays unknown and gives 0.
  CHECK(n.detect("BM", 2) == 1 && n.detect("\xFF\xD8\xFF", 3) == 2 && n.detect("\x89PNG", 4) == 3 &&
            n.detect("GIF8", 4) == 4 && n.detect("GIF", 3) == 0,
        "DetectImageFormat");

  // The any-image loads: the picture of each format's own entry point.
  for (const char* file : {"bmp/pal8w125.bmp", "png/basn3p08.png", "jpeg/testorig.jpg", "gif/gen_gct16_bird.gif"}) {
    const std::string name = file, path = corpus + "/" + name;
    const std::vector<unsigned char> bytes = ReadFile(path);
    HBITMAP own = nullptr, anyFile = nullptr, anyMemory = nullptr;
    HPALETTE p1 = nullptr, p2 = nullptr, p3 = nullptr;
    // Loaded at 8 bits, so that the choice of colours enters the comparison as well; ReadBack
    // turns the palette entries into colours before hashing.
    const short ownCode = LoadFromMemory(l, name.substr(0, name.find('/')), bytes, 8, &own, &p1);
    const short fileCode = n.imageFile(path.c_str(), 8, 0, &anyFile, &p2, nullptr, 0);
    const short memoryCode = n.imageMemory(bytes.data(), DWORD(bytes.size()), 8, 1, 0, &anyMemory, &p3, nullptr, 0);
    CHECK(ownCode == 1 && fileCode == 1 && memoryCode == 1, "%s: codes %d %d %d", file, ownCode, fileCode, memoryCode);
    if (ownCode == 1 && fileCode == 1 && memoryCode == 1) {
      const Picture a = ReadBack(own), b = ReadBack(anyFile), c = ReadBack(anyMemory);
      CHECK(a.hash == b.hash && a.hash == c.hash && a.width == b.width, "%s: another picture", file);
    }
    // Some of these stay null: a failed load sets none, and a load need not hand out a palette.
    for (HGDIOBJ o : {HGDIOBJ(own), HGDIOBJ(anyFile), HGDIOBJ(anyMemory), HGDIOBJ(p1), HGDIOBJ(p2), HGDIOBJ(p3)}) {
      if (o != nullptr) DeleteObject(o);
    }

    // The DIB load: the bytes that the bitmap load's bitmap gives back.
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    HGLOBAL dib = nullptr;
    CHECK(n.imageFile(path.c_str(), 24, 0, &bitmap, &palette, nullptr, 0) == 1, "%s: bitmap", file);
    CHECK(n.dibFile(path.c_str(), 24, 0, nullptr, &dib, nullptr, 0) == 1 && dib != nullptr, "%s: DIB", file);
    if (bitmap != nullptr && dib != nullptr) {
      const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
      if (header->biBitCount == 24) {
        const std::vector<unsigned char> rows = Rows24(bitmap, header->biWidth, header->biHeight);
        // The pixels follow the 40-byte header and the colour table, which at 24 bits is present
        // only if biClrUsed says so, at 4 bytes an entry.
        const auto* pixels = reinterpret_cast<const unsigned char*>(header) + 40 + 4 * header->biClrUsed;
        CHECK(!rows.empty() && std::memcmp(rows.data(), pixels, rows.size()) == 0, "%s: the DIB's bytes", file);
      }
      GlobalUnlock(dib);
    }
    if (dib != nullptr) GlobalFree(dib);
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (palette != nullptr) DeleteObject(palette);
  }

  // The clipboard takes the DIB block as it is and gives the same bytes back.
  {
    const std::vector<unsigned char> bytes = ReadFile(corpus + "/png/basn3p08.png");
    HGLOBAL dib = nullptr;
    CHECK(n.dibMemory(bytes.data(), DWORD(bytes.size()), 8, 1, 0, nullptr, &dib, nullptr, 0) == 1, "DIB for the clipboard");
    if (dib != nullptr) {
      const SIZE_T size = GlobalSize(dib);
      std::vector<unsigned char> before(size);
      // Copied now because the block belongs to the clipboard once it is handed over.
      std::memcpy(before.data(), GlobalLock(dib), size);
      GlobalUnlock(dib);
      CHECK(OpenClipboard(nullptr) && EmptyClipboard(), "the clipboard opens");
      const bool set = SetClipboardData(CF_DIB, dib) != nullptr;  // the clipboard owns the block from here
      CHECK(set, "SetClipboardData(CF_DIB)");
      // Ownership passes only on success, so after a refusal the block must still be freed here.
      if (!set) GlobalFree(dib);
      CloseClipboard();
      // Closing and opening again reads the data as the next user of the clipboard would.
      CHECK(OpenClipboard(nullptr), "the clipboard opens again");
      HANDLE back = GetClipboardData(CF_DIB);
      CHECK(back != nullptr, "GetClipboardData(CF_DIB)");
      if (back != nullptr) {
        const void* got = GlobalLock(back);
        // The returned block may be larger than the one handed in, so its size is a lower bound
        // and only the first `size` bytes are compared.
        CHECK(got != nullptr && GlobalSize(back) >= size && std::memcmp(got, before.data(), size) == 0,
              "the clipboard's DIB differs");
        GlobalUnlock(back);
      }
      // Frees the block that the clipboard owns; the handle from GetClipboardData is only
      // unlocked, never freed here.
      EmptyClipboard();
      CloseClipboard();
    }
  }

  // The loads with options: a progress function with a context, the bound,
  // the orientation flag.
  {
    const std::string path = corpus + "/jpeg/hopper_orientation_6.jpg";
    const std::vector<unsigned char> bytes = ReadFile(path);
    int heard = 0;
    // Zeroed first, so the members not set below hold 0.
    Options o{};
    o.size = sizeof o;
    o.targetBits = 24;
    o.progressWithContext = CountCalls;
    // `heard` lives in this block, as the calls that use `o` do. It is checked after the first
    // load only.
    o.progressContext = &heard;
    o.flags = 1;
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    HGLOBAL dib = nullptr;
    CHECK(n.fileEx(path.c_str(), &o, &bitmap, &palette) == 1 && heard > 0, "LoadImageFileEx: %d calls", heard);
    if (bitmap != nullptr) DeleteObject(bitmap);
    CHECK(n.memoryEx(bytes.data(), DWORD(bytes.size()), &o, &bitmap, &palette) == 1, "LoadImageMemoryEx");
    if (bitmap != nullptr) DeleteObject(bitmap);
    CHECK(n.dibFileEx(path.c_str(), &o, nullptr, &dib) == 1, "LoadImageDibFileEx");
    if (dib != nullptr) GlobalFree(dib);
    // The picture has more than 100 pixels, so the load must stop with -124 and hand out no block.
    o.maxPixels = 100;
    CHECK(n.dibMemoryEx(bytes.data(), DWORD(bytes.size()), &o, nullptr, &dib) == -124, "the bound");
    // Comes last because a size smaller than the struct makes `o` unusable for further loads.
    o.size = 4;
    CHECK(n.fileEx(path.c_str(), &o, &bitmap, &palette) == -141, "options too small");
  }

  Facts f{};
  // Set once and enough for the later calls too, which reuse `f` and overwrite the facts in it.
  f.size = sizeof f;
  CHECK(n.factsFile((corpus + "/bmp/pal8w125.bmp").c_str(), &f) == 1 && f.width == 125 && f.height == 62 &&
            f.bitsPerPixel == 8 && f.format == 1,
        "ReadImageFactsFile");
  const std::vector<unsigned char> gif = ReadFile(corpus + "/gif/gen_anim3_bird.gif");
  CHECK(n.factsMemory(gif.data(), DWORD(gif.size()), &f) == 1 && f.format == 4 && f.imageCount == 3,
        "ReadImageFactsMemory");

  // The scan calls take no length for these two buffers, so their sizes must cover whatever the
  // library writes.
  char descriptor[8], interlace[20];
  short w = 0, h = 0, bits = 0, table = 0, background = 0, colours = 0, interlaced = 0;
  CHECK(n.scanNamed((corpus + "/gif/gen_gct2_bird.gif").c_str(), descriptor, &w, &h, &bits, &table, &background,
                    &colours, interlace, &interlaced) == 1 && colours == 2,
        "ScanGifNamedFile");
  CHECK(n.scanBuffer(gif.data(), DWORD(gif.size()), descriptor, &w, &h, &bits, &table, &background, &colours,
                     interlace, &interlaced) == 1 && std::strcmp(descriptor, "img") == 0,
        "ScanGifBuffer");

  char text[128] = {}, want[128] = {};
  LoadStringA(library, 65451, want, sizeof want);
  // The return value is the length of the text without its terminating zero, the same as strlen.
  CHECK(n.text(-85, text, sizeof text) == std::strlen(want) && std::strcmp(text, want) == 0, "GetResultText: [%s]", text);
  // One byte holds only the terminating zero, yet the full length is still returned, so a caller
  // can learn from it how large a buffer to use.
  CHECK(n.text(-85, text, 1) == std::strlen(want) && text[0] == '\0', "GetResultText into 1 byte");
  // Positive codes other than 1 are the JPEG library's; they must have a text too.
  CHECK(n.text(63, text, sizeof text) > 0 && text[0] != '\0', "GetResultText on a libjpeg code");
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", DIBLOAD_VERSION_MAJOR, DIBLOAD_VERSION_MINOR,
                DIBLOAD_VERSION_PATCH);
  CHECK(n.version() == DWORD(DIBLOAD_VERSION) && std::strcmp(n.versionText(), expected) == 0, "version %s",
        n.versionText());

  // Stdcall: each call removes its own arguments.
  std::uintptr_t before = 0, after = 0;
  READ_STACK_POINTER(before);
  // The same test as StackStaysBalanced for these sixteen functions. The inputs are a path that
  // does not exist or a single byte, so the loads have nothing to hand out and nothing is freed.
  for (int i = 0; i < 1000; ++i) {
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    HGLOBAL dib = nullptr;
    Options o{};
    n.detect("x", 1);
    n.imageFile("Z:\\no\\such", 24, 0, &bitmap, &palette, nullptr, 0);
    n.imageMemory("x", 1, 24, 1, 0, &bitmap, &palette, nullptr, 0);
    n.dibFile("Z:\\no\\such", 24, 0, nullptr, &dib, nullptr, 0);
    n.dibMemory("x", 1, 24, 1, 0, nullptr, &dib, nullptr, 0);
    n.fileEx("Z:\\no\\such", &o, &bitmap, &palette);
    n.memoryEx("x", 1, &o, &bitmap, &palette);
    n.dibFileEx("Z:\\no\\such", &o, nullptr, &dib);
    n.dibMemoryEx("x", 1, &o, nullptr, &dib);
    n.factsFile("Z:\\no\\such", &f);
    n.factsMemory("x", 1, &f);
    n.scanNamed("Z:\\no\\such", descriptor, &w, &h, &bits, &table, &background, &colours, interlace, &interlaced);
    n.scanBuffer("x", 1, descriptor, &w, &h, &bits, &table, &background, &colours, interlace, &interlaced);
    n.text(-85, text, sizeof text);
    n.version();
    n.versionText();
  }
  READ_STACK_POINTER(after);
  CHECK(before == after, "the new calls moved the stack by %d bytes", int(after - before));
  std::printf("the calls beside the loads: checked\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Without buffering, lines already printed are not lost if a call into the DLL crashes the
  // program.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // 2 marks a wrong command line, apart from 1 for failed checks or a DLL that does not load.
  if (argc != 4) return 2;
  library = LoadLibraryA("dibload.dll");
  if (library == nullptr) {
    std::printf("FAILED: dibload.dll does not load\n");
    return 1;
  }
  // Filled by position, so the order must follow the members of Loads. The compiler would not
  // notice two entries of the same type changing places.
  Loads l{Find<FileLoad>("LoadBmpFile"), Find<FileLoad>("LoadPngFile"), Find<FileLoad>("LoadJpegFile"),
          Find<FileLoad>("LoadGifFile"), Find<MemoryLoad>("LoadBmpMemory"), Find<MemoryLoad>("LoadPngMemory"),
          Find<MemoryLoad>("LoadGifMemory"), Find<JpegMemoryLoad>("LoadJpegMemory")};
  // Stdcall decoration adds the bytes of the arguments: seven of 4 bytes each on x86 make @28.
  CHECK(GetProcAddress(library, "_LoadBmpFile@28") == nullptr && GetProcAddress(library, "LoadBmpFile@28") == nullptr,
        "decorated names are exported");
  // The checks call the pointers in `l` without testing them, so they run only when each lookup
  // succeeded.
  if (failures == 0) {
    StackStaysBalanced(l);
    CodesAndProgress(l);
    Toolkit();
    TheBoxIsShown(l);
    ProgressOfEveryFormat(l, argv[1]);
    CorpusMatchesTheLinuxLibrary(l, argv[1], argv[2]);
    TheStandInDecodesAsTheSystemDoes(argv[3]);
    TheVersionResourceIsTheProjectVersion();
    TheCallsBesideTheLoads(l, argv[1]);
  }
  std::printf("%s: %d failure(s)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
