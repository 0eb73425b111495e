// The rule of the seams that fail the nth allocation (platform/testing.h),
// written once for the stand-in and for the Windows test seams: counting
// starts when the schedule is armed; with nth 0 nothing fails, otherwise the
// nth fails alone or, unless onlyThatOne, with every one after it. Not
// synchronised: its owner holds its own lock around every call.
#pragma once

namespace dibload::platform {

class FailureSchedule {
 public:
  void Arm(long nth, bool onlyThatOne) {
    counted_ = 0;
    failAt_ = nth;
    onlyThatOne_ = onlyThatOne;
  }
  // Counts one more attempt; false when it is to fail.
  bool Allows() {
    ++counted_;
    if (failAt_ == 0) return true;
    return onlyThatOne_ ? counted_ != failAt_ : counted_ < failAt_;
  }
  long Counted() const { return counted_; }

 private:
  long counted_ = 0;
  long failAt_ = 0;
  bool onlyThatOne_ = true;
};

}  // namespace dibload::platform
