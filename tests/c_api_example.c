/* The README's example, as C: the public headers are C headers, and the
   shared library is enough to load an image and read it back. */
#include <stdio.h>

#include <dibload/dibload.h>

static int calls = 0;

static short DIBLOAD_CDECL ShowProgress(int percent) {
  (void)percent;
  ++calls;
  return 1;
}

static int ShowPicture(const char* path) {
  HBITMAP bitmap = 0;
  HPALETTE palette = 0;
  short result = LoadBmpFile(path, 24, 0, &bitmap, &palette, ShowProgress, 1);
  if (result != DIBLOAD_OK) return result;
  BITMAP record;
  if (GetObject(bitmap, sizeof record, &record) != (int)sizeof record) return 2;
  printf("%ld x %ld, %s palette, %d progress calls\n", (long)record.bmWidth, (long)record.bmHeight,
         palette ? "with a" : "without a", calls);
  DeleteObject(bitmap);
  if (palette) DeleteObject(palette);
  return 0;
}

int main(int argc, char** argv) { return argc == 2 ? ShowPicture(argv[1]) : 2; }
