/*
 * Keeps messages and one redrawn progress line apart on standard error: a single lock covers each
 * erase, print and redraw, and the text in `shown` tells how much to blank.
 */
#include "tools/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace dibload::tools {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

bool quiet = false;
std::string shown;  // the progress line now on the terminal

void Erase() {
  // Pads an empty string to the old length: for 12 bytes shown, a return, 12 spaces and a return.
  if (!shown.empty()) std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown.size()), "");
}

void Draw() {
  if (!shown.empty()) std::fprintf(stderr, "\r%s", shown.c_str());
}

}  // namespace

bool ProgressShown() {
  static const bool terminal = isatty(STDERR_FILENO) != 0;
  return terminal && !quiet;
}

void Quiet() { quiet = true; }

void Say(const std::string& text) {
  const std::lock_guard<std::mutex> hold(Lock());
  Erase();
  std::fprintf(stderr, "dibload: %s\n", text.c_str());
  Draw();
  std::fflush(stderr);
}

void ShowProgress(const std::string& text) {
  if (!ProgressShown()) return;
  const std::lock_guard<std::mutex> hold(Lock());
  if (text == shown) return;
  Erase();
  shown = text;
  Draw();
  std::fflush(stderr);
}

}  // namespace dibload::tools
