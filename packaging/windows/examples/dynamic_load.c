/* Loads each image named on the command line through dibload.dll found at
 * run time (dibload/dynamic.h: no import library), by the load of its
 * format, and prints its size and depth as the device bitmap tells them.
 *
 *   gcc dynamic_load.c -I..\include -o dynamic_load.exe -lgdi32
 *   cl dynamic_load.c /I..\include gdi32.lib
 *   dynamic_load.exe photo.jpg logo.png anim.gif scan.bmp */
#include <stdio.h>
#include <string.h>

#include <dibload/dynamic.h>

static short Load(const DibloadCalls* dibload, const char* path, HBITMAP* bitmap, HPALETTE* palette) {
  const char* dot = strrchr(path, '.');
  const char* kind = dot != NULL ? dot + 1 : "";
  if (_stricmp(kind, "png") == 0) return dibload->LoadPngFile(path, 24, 0, bitmap, palette, NULL, 0);
  if (_stricmp(kind, "jpg") == 0 || _stricmp(kind, "jpeg") == 0)
    return dibload->LoadJpegFile(path, 24, 0, bitmap, palette, NULL, 0);
  if (_stricmp(kind, "gif") == 0) return dibload->LoadGifFile(path, 24, 0, bitmap, palette, NULL, 0);
  return dibload->LoadBmpFile(path, 24, 0, bitmap, palette, NULL, 0);
}

int main(int argc, char** argv) {
  DibloadCalls dibload;
  int failures = 0;
  int i;
  if (!DibloadOpen(&dibload, "dibload.dll")) {
    printf("dibload.dll cannot be loaded, or lacks a call\n");
    return 1;
  }
  for (i = 1; i < argc; ++i) {
    HBITMAP bitmap = NULL;
    HPALETTE palette = NULL;
    BITMAP facts;
    const short result = Load(&dibload, argv[i], &bitmap, &palette);
    if (result != DIBLOAD_OK || GetObjectA(bitmap, sizeof facts, &facts) != sizeof facts) {
      char text[128];
      dibload.GetResultText(result, text, sizeof text);
      printf("%s: failed, result %d: %s\n", argv[i], result, text);
      ++failures;
      continue;
    }
    printf("%s: %ld x %ld, %d bits%s\n", argv[i], facts.bmWidth, facts.bmHeight, facts.bmBitsPixel,
           palette != NULL ? ", with a palette" : "");
    DeleteObject(bitmap);
    if (palette != NULL) DeleteObject(palette);
  }
  DibloadClose(&dibload);
  return failures == 0 ? 0 : 1;
}
