// Becoming a contact: presence subscriptions (RFC 6121), for parley_invite().
#ifndef PARLEY_CONTACT_H
#define PARLEY_CONTACT_H

#include <string>

#include "callback_errors.h"
#include "server_choice.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

// What an invitation round needs.
struct InviteOptions {
  double budget = 0;  // seconds, from the start of the call
  ServerChoice server;
  std::string nick;  // ours, with the request (XEP-0172)
};

// What an invitation found and did.
struct Invited {
  // The contact's roster item before: "none", "to", "from" or "both"; "" when
  // the roster did not list it (or could not be read).
  std::string subscription;
  bool pending_out = false;    // we had asked before (ask="subscribe")
  bool request_found = false;  // the contact had asked to see our presence
  bool approved = false;       // and we said yes
  bool asked = false;          // we asked to see the contact's
  // An error the contact's server sent back about our presence.
  std::string condition, text;
};

// One round: available presence (priority -1, so that no message for the
// bare address comes to us and no stored message is handed over), after
// which Prosody passes on the subscription requests that wait for us, and
// the roster in the same flight; once the roster came (the requests came
// before it), unless the contact already sees our presence we approve, and,
// unless we already see the contact's presence, we ask for it with our
// nickname (XEP-0172); a ping then says the server processed both. ejabberd
// passes no request on to a priority below 0, so the approval goes whether a
// request was seen or not (where none waits, it is a pre-approval, RFC 6121
// 3.4, or ignored), and the roster push it brings says whether one waited.
class Invite : public AskingTask {
 public:
  Invite(const std::string& contact, const std::string& nick, Invited& result);
  // Its presence and roster push handlers.
  void attach(xmpp_conn_t* conn) override;
  void detach(xmpp_conn_t* conn) override;
  TaskState advance(const RoundStep& step) override;
  bool report_timeout(Report& report) const override;
  // Sends the next stanzas once the last ones were answered.
  void advance(Context& context, Connection& connection);
  bool finished() const { return step_ == kFinished; }
  // Every stanza it will send is out.
  bool sent_all() const { return step_ == kConfirming || step_ == kFinished; }
  std::string waiting_for() const;
  // Registered for every presence.
  static int on_presence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  // Registered for roster pushes (RFC 6121 2.1.6).
  static int on_push(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);

 private:
  enum Step { kStart, kRoster, kConfirming, kFinished };
  void handle_presence(xmpp_stanza_t* stanza);
  void handle_reply(xmpp_stanza_t* stanza);
  void handle_push(xmpp_conn_t* conn, xmpp_stanza_t* stanza);
  bool from_contact(xmpp_stanza_t* stanza) const;

  std::string contact_, nick_;
  Invited& result_;
  Step step_ = kStart;
  bool answered_ = false;
  bool approving_ = false;  // our approval is out
};

}  // namespace VOVAR

#endif
