// A ProgressCallback that records its calls and answers as told.
#pragma once

#include <vector>

namespace dibload::test {

struct ProgressRecorder {
  static std::vector<int>& Calls() {
    static std::vector<int> calls;
    return calls;
  }
  // The answers, in turn; the last one repeats.
  static std::vector<short>& Answers() {
    static std::vector<short> answers;
    return answers;
  }
  static void Reset(std::vector<short> answers = {1}) {
    Calls().clear();
    Answers() = std::move(answers);
  }
  static short Callback(int percent) {
    Calls().push_back(percent);
    const auto& answers = Answers();
    return answers[std::min(Calls().size(), answers.size()) - 1];
  }
};

}  // namespace dibload::test
