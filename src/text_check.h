// Input the library would send raw, refused before any network.
#ifndef PARLEY_TEXT_CHECK_H
#define PARLEY_TEXT_CHECK_H

#include <cstddef>
#include <string>

namespace VOVAR {

// Throws std::invalid_argument naming `what` (and `what[index]` when index is
// not 0) unless `text` is UTF-8 that an XML 1.0 document can carry.
void check_xml_text(const std::string& text, const char* what, std::size_t index = 0);

// Longer passwords are refused before any network: a SCRAM login with one
// would run for seconds inside a single library step.
constexpr std::size_t kMaxPasswordBytes = 1024;
void check_password(const std::string& password);

}  // namespace VOVAR

#endif
