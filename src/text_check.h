// Input the library would send raw, refused before any network.
#ifndef PARLEY_TEXT_CHECK_H
#define PARLEY_TEXT_CHECK_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace VOVAR {

// An argument refused before any network, with the name of the argument (R
// reads it as the condition's field `argument`, not from the message).
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string argument, const std::string& message)
      : std::invalid_argument(message), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// Throws an ArgumentError naming `what` (and `what[index]` when index is not
// 0) unless `text` is UTF-8 that an XML 1.0 document can carry. The error's
// argument is `argument`, or `what` when that is null.
void check_xml_text(const std::string& text, const char* what, std::size_t index = 0,
                    const char* argument = nullptr);

// Longer passwords are refused before any network: a SCRAM login with one
// would run for seconds inside a single library step.
constexpr std::size_t kMaxPasswordBytes = 1024;
void check_password(const std::string& password);

}  // namespace VOVAR

#endif
