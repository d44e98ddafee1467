// Credentials masked out of log lines, and the console log sink.
#ifndef PARLEY_MASK_H
#define PARLEY_MASK_H

#include <strophe.h>

#include <string>

namespace VOVAR {

// Console log sink.
const xmpp_log_t* logger_for(xmpp_log_level_t level);
std::string mask_credentials(const std::string& message);
// What a session's log keeps of a line: mask_credentials(), and the
// credentials of rooms and upload slots.
std::string mask_log_line(const std::string& message);

}  // namespace VOVAR

#endif
