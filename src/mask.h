// Credentials masked out of log lines.
#ifndef PARLEY_MASK_H
#define PARLEY_MASK_H

#include <string>

namespace VOVAR {

std::string mask_credentials(const std::string& message);
// What a session's log keeps of a line: mask_credentials(), and the
// credentials of rooms and upload slots.
std::string mask_log_line(const std::string& message);

}  // namespace VOVAR

#endif
