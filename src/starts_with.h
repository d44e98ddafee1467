// The one test of a prefix the core needs (C++17 has no starts_with); part of
// small_helpers.h, which includes it.
#ifndef PARLEY_STARTS_WITH_H
#define PARLEY_STARTS_WITH_H

#include <string_view>

namespace VOVAR {

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace VOVAR

#endif
