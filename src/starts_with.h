// The one test of a prefix the core needs (C++17 has no starts_with).
#ifndef PARLEY_STARTS_WITH_H
#define PARLEY_STARTS_WITH_H

#include <cstring>
#include <string>

namespace VOVAR {

inline bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace VOVAR

#endif
