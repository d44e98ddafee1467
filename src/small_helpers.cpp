/*
 * Folds case byte by byte: lower() changes its own copy, same_address() compares in place and
 * stops at the first difference.
 */
#include "small_helpers.h"

#include <cctype>

namespace VOVAR {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace VOVAR
