// libstrophe sends invalid UTF-8 and XML-forbidden characters raw; the server
// then ends the stream and every later message of the call is lost. Such
// input is refused before any network traffic.
#include "text_check.h"

#include <cstdio>
#include <stdexcept>

#include "small_helpers.h"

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
    const std::size_t len = utf8_char(s, n, i, cp);
    if (len == 0) {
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
