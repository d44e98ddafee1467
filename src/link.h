// A session kept across calls: the connection object R users hold.
#ifndef PARLEY_LINK_H
#define PARLEY_LINK_H

#include <strophe.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery.h"
#include "runtime.h"
#include "session.h"
#include "session_log.h"

namespace VOVAR {

// One account's session, kept open between calls, with the log sink that
// must outlive its context. Nobody turns the library's loop between calls:
// each use first checks that the stream still works, and logs in again
// within the same budget when it does not. A text is only ever handed over
// on a stream that just answered, and never again after that, so a
// reconnection neither loses nor repeats a message.
// The stream belongs to the process that made the link. A forked child
// that uses (or frees) its copy must not write a byte on the parent's TLS
// stream, not even a close: it logs in on its own instead.
class Link {
 public:
  // Without a resource in `jid` the session binds one of its own, the same
  // for every login: a correction must come from the full JID of the
  // message it corrects.
  Link(const std::string& jid, const std::string& password, const std::string& server_host,
       int server_port, bool server_direct_tls = false);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Logs in; false with the failure in `report`.
  bool connect(double budget, xmpp_log_level_t level, Report& report, const Runtime& runtime);
  // One call's delivery through the session (no probe).
  void deliver(const DeliveryOptions& options, const std::vector<std::string>& recipients,
               const std::vector<std::string>& texts, xmpp_log_level_t level,
               Report& report, const Runtime& runtime);
  // Closes the stream cleanly within `budget`.
  void disconnect(double budget, const Runtime& runtime);

  bool open() const { return !inherited() && session_ && session_->logged_in(); }
  std::size_t logins() const { return logins_; }
  const std::string& full_jid() const { return jid_; }
  // Where the last login went, for the connection's print.
  std::string where() const;
  // The log lines of the last call.
  const SessionLog& log() const { return log_; }

 private:
  // Opens (again) when the stream no longer works; false with the failure
  // in the turn's report.
  // `by_count`: the round is confirmed by the server's count (no room).
  bool ready(Turn& turn, bool by_count);
  // Logs in again after the stream died: takes it back where the server
  // allows (then `h` is the server's count of our stanzas), else a new login.
  bool reopen(Turn& turn, const std::optional<ResumeState>& state, const Endpoint& where,
              std::optional<std::uint32_t>* h);
  std::unique_ptr<Session> new_session();
  bool inherited() const;
  // In a forked child: lets go of the parent's session without touching it,
  // and takes a resource of its own, so that its login does not replace
  // the parent's.
  void adopt();

  std::string jid_;
  const std::string password_, server_host_;
  const int server_port_;
  const bool server_direct_tls_;
  pid_t owner_;
  std::size_t logins_ = 0;
  SessionLog log_;  // before the session: the library keeps its pointer
  std::unique_ptr<Session> session_;
};

}  // namespace VOVAR

#endif
