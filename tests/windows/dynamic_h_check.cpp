// Compiled only: every member of dibload/dynamic.h has exactly the type of
// the call of its name in dibload.h, so that the loader cannot drift from
// the header.
#include <dibload/dynamic.h>

#include <type_traits>

#define DIBLOAD_SAME_TYPE(result, convention, name, parameters)                          \
  static_assert(std::is_same_v<decltype(DibloadCalls::name), decltype(&::name)>, #name \
                " in dynamic.h differs from dibload.h");
DIBLOAD_DYNAMIC_CALLS(DIBLOAD_SAME_TYPE)
