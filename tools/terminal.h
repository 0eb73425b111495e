// Standard error as the tool uses it: one line for each failure or warning,
// and a progress line (one load's bar, or a batch's count of files) that the
// lines never tear, from any thread.
#pragma once

#include <string>

namespace dibload::tools {

// Writes "dibload: TEXT" as one line, the progress line cleared first and
// drawn again after it.
void Say(const std::string& text);

// The progress line: `text` replaces what it showed (nothing when standard
// error is not a terminal, or after Quiet()). Empty text clears it.
void ShowProgress(const std::string& text);
bool ProgressShown();  // standard error is a terminal and not quieted
void Quiet();

}  // namespace dibload::tools
