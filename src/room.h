// Joining a chat room, sending to it and leaving it.
#ifndef PARLEY_ROOM_H
#define PARLEY_ROOM_H

#include <string>

#include "clock.h"
#include "callback_errors.h"
#include "outbox.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

// Joining a chat room (XEP-0045) before the texts go to it, and leaving it.
// It asks the room for its information (XEP-0030) first: an address that is
// no room, or a room that needs a password we lack, fails without a join, so
// a join never creates a room by mistake where the service would let it.
// The texts wait until it joined; it fails the round when the room refuses.
class Room : public Task {
 public:
  enum State { kIdle, kAsking, kJoining, kJoined, kFailed };
  // `id` names our information query; the room's reflections of our messages
  // confirm them in `outbox`.
  // An exception in its handlers is kept in `errors`; one reading the
  // room's information fails the room instead.
  Room(CallbackErrors& errors, const std::string& room, const std::string& nick,
       const std::string& password, const std::string& id, Outbox* outbox);
  State state() const { return state_; }
  // Asks, then joins once the answer allows it (or none came by the time the
  // query is given up, at most `deadline`).
  void advance(Context& context, Connection& connection, Clock::time_point deadline);
  void leave(Context& context, Connection& connection);
  // As a task: its handlers for the round, the ask and join, and the leave.
  void attach(xmpp_conn_t* conn) override;
  void detach(xmpp_conn_t* conn) override;
  TaskState advance(const RoundStep& step) override;
  bool failed() const override { return state_ == kFailed; }
  void report(Report& report) override;
  bool report_timeout(Report& report) const override;
  Leaving end(Context& context, Connection& connection) override;
  // Registered for every presence, and for groupchat messages (reflections).
  static int on_presence(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_groupchat(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  static int on_info(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  const std::string& what() const { return what_; }
  const std::string& condition() const { return condition_; }
  const std::string& text() const { return text_; }
  // The room put us out (a kick, a ban): there is nothing left to leave.
  bool removed() const { return removed_; }
  // Our nickname in the room, as the room last named it.
  const std::string& nick() const { return nick_; }
  // What the room still owes us, for a call that ran out of time.
  std::string waiting_for() const;

 private:
  void ask(Context& context, Connection& connection);
  void join(Context& context, Connection& connection);
  void presence(Context& context, Connection& connection, const char* type,
                bool with_join);
  void handle(xmpp_ctx_t* ctx, xmpp_stanza_t* stanza);
  bool handle_info(xmpp_ctx_t* ctx, xmpp_stanza_t* stanza);
  // Our unavailable presence from the room: removed, or renamed (303).
  void handle_removal(xmpp_stanza_t* x);
  std::string occupant() const { return room_ + "/" + nick_; }
  void fail(const std::string& what, const std::string& condition, const std::string& text);
  // The server's refusal of our join, with what the room requires.
  std::string refusal_words(const StanzaError& e) const;

  CallbackErrors* errors_;
  std::string room_, nick_, password_, info_id_;
  Outbox* outbox_;
  int conflicts_ = 0;
  bool asked_ = false;       // the information query is settled
  bool join_sent_ = false;
  bool left_ = false;        // we left, or the room removed us
  bool removed_ = false;
  bool members_only_ = false, password_protected_ = false;
  bool created_ = false;
  Clock::time_point give_up_;
  State state_ = kIdle;
  std::string what_, condition_, text_;
};

}  // namespace VOVAR

#endif
