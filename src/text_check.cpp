// libstrophe sends invalid UTF-8 and XML-forbidden characters raw; the server
// then ends the stream and every later message of the call is lost. Such
// input is refused before any network traffic.
#include "text_check.h"

#include <cstdio>
#include <stdexcept>

namespace VOVAR {

namespace {

bool xml_allows(unsigned long cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

std::string code_point_name(unsigned long cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04lX", cp);
  return buf;
}

}  // namespace

void check_xml_text(const std::string& text, const char* name, std::size_t index,
                    const char* argument) {
  // The label is built only for the error: a million texts are checked.
  auto what = [&] {
    std::string s = name;
    if (index > 0) s += "[" + std::to_string(index) + "]";
    return s;
  };
  auto refuse = [&](const std::string& why) {
    return ArgumentError(argument ? argument : name, what() + why);
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned long cp;
    std::size_t len;
    const unsigned char c = s[i];
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      len = 0;
    }
    if (len == 0 || i + len > n) {
      throw refuse(" is not valid UTF-8 (at byte " + std::to_string(i + 1) + ")");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        throw refuse(" is not valid UTF-8 (at byte " + std::to_string(i + 1) + ")");
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      throw refuse(" is not valid UTF-8 (at byte " + std::to_string(i + 1) + ")");
    }
    if (!xml_allows(cp)) {
      throw refuse(" holds " + code_point_name(cp) + ", a character XML 1.0 does not allow");
    }
    i += len;
  }
}

void check_password(const std::string& password) {
  if (password.size() > kMaxPasswordBytes) {
    throw ArgumentError("password", "password is longer than " +
                                        std::to_string(kMaxPasswordBytes) + " bytes");
  }
}

}  // namespace VOVAR
