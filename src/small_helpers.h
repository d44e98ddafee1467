// Small tests on strings and times that many files of the core need
// (starts_with() among them). Include it from sources only: a header that
// pulled it in would clash with the local copies some files still keep.
#ifndef PARLEY_SMALL_HELPERS_H
#define PARLEY_SMALL_HELPERS_H

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.h"
#include "starts_with.h"

namespace VOVAR {

// Whether the library's `a` is `b`; its getters give null for "none".
inline bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// ASCII letters made lower case; other bytes as they are.
std::string lower(std::string s);

// Addresses compare without ASCII case: nodeprep and nameprep fold it.
bool same_address(std::string_view a, std::string_view b);

// A budget in seconds on the call's clock.
inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The UTF-8 character at `s[i]` of `n` bytes: its length, with its code point
// in `cp`, or 0 where no valid character starts there (a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF).
inline std::size_t utf8_char(const unsigned char* s, std::size_t n, std::size_t i,
                             unsigned long& cp) {
  const unsigned char c = s[i];
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1F, len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0F, len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07, len = 4;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace VOVAR

#endif
