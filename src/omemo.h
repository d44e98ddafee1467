// End-to-end encryption of one round's chat messages (OMEMO as today's
// clients speak it): finds every recipient's devices and the account's own
// others, builds the sessions it lacks from their bundles, publishes this
// device, and then seals each message. Nothing goes to a recipient for whom
// no trusted device could be found: the round fails first.
#ifndef PARLEY_OMEMO_H
#define PARLEY_OMEMO_H

#include <strophe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "clock.h"
#include "omemo_open.h"
#include "omemo_store.h"
#include "stanza.h"
#include "task.h"

namespace VOVAR {

class SignalCore;

// Whether this build can encrypt at all.
bool omemo_built();

// The texts wait until every recipient's devices are known; it fails the
// round when a recipient has none that can read them.
class Encryption : public Task {
 public:
  enum State { kStart, kAsking, kReady, kFailed };
  // Opens the account's key store in `dir` (waiting for its lock until
  // `deadline`); throws when it cannot be had, or without the library.
  Encryption(CallbackErrors& errors, const std::string& dir, const std::string& account,
             const std::vector<std::string>& recipients, const std::string& id_prefix,
             Clock::time_point deadline);
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // Sends the round's questions once; then waits for their answers.
  void advance(Context& context, Connection& connection);
  State state() const { return state_; }
  // Seals `text` for `to` into `message`, which has the fallback body.
  void seal(xmpp_ctx_t* ctx, xmpp_stanza_t* message, const std::string& to,
            const std::string& text);
  // Decrypts a message that came, on the store this round holds.
  OpenedMessage open(xmpp_stanza_t* message);
  // Writes the store when anything changed: before the sealed messages go out.
  // False when it could not (the round has failed then, "key_store").
  bool save_if_changed();
  // Forgets the answers still owed, before the round's state goes.
  void detach(xmpp_conn_t* conn) override;
  // As a task: the questions, then the store saved before each write.
  TaskState advance(const RoundStep& step) override;
  bool failed() const override { return state_ == kFailed; }
  bool commit() override { return save_if_changed(); }
  void report(Report& report) override;
  bool report_timeout(Report& report) const override;

  // After kFailed: the recipient, a fixed word and words for people.
  const std::string& recipient() const { return failed_for_; }
  Detail detail() const { return detail_; }
  const std::string& what() const { return what_; }
  // What the user should know though nothing failed, one line each, "word:
  // words": "new_device" (keys made), "damaged" (a store set aside),
  // "publish" (the server refused to publish this device), "foreign" (another
  // account's store set aside), "undecided" (a new device waits for trust).
  const std::vector<std::string>& notices() const { return notices_; }
  std::string waiting_for() const;

 private:
  struct Question {
    enum Kind { list, bundle, publish_list, publish_bundle } kind;
    std::string jid;
    std::int32_t device = 0;
  };
  struct Peer {
    bool answered = false;
    bool list_error = false;
    bool list_hidden = false;  // shown to contacts only, or to nobody
    std::string list_why;
    std::vector<std::int32_t> listed;
    std::map<std::int32_t, std::string> unusable;  // device: why
  };
  static int on_answer(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  void answer(xmpp_stanza_t* stanza);
  void ask(Connection& connection, OwnedStanza iq, Question q);
  void take_list(const std::string& jid, xmpp_stanza_t* stanza);
  void take_bundle(const Question& q, xmpp_stanza_t* stanza);
  // The devices of `jid` that get messages: listed, trusted, with a session.
  std::vector<std::int32_t> targets(const std::string& jid) const;
  bool eligible(const std::string& jid, std::int32_t device) const;
  void settle();
  // Says that a device seen for the first time after a verification waits.
  void tell_undecided(const std::string& jid, std::int32_t device);

  CallbackErrors& errors_;
  std::unique_ptr<KeyStore> store_;
  std::unique_ptr<SignalCore> core_;
  const std::string account_;
  std::vector<std::string> recipients_;  // bare, each once
  const std::string prefix_;
  State state_ = kStart;
  Context* context_ = nullptr;
  Connection* connection_ = nullptr;
  std::map<std::string, Question> asked_;  // id: question
  std::size_t next_id_ = 0;
  std::map<std::string, Peer> peers_;
  std::map<std::string, std::vector<std::int32_t>> targets_;
  bool changed_ = false;
  std::string failed_for_, what_;
  Detail detail_ = Detail::none;
  std::vector<std::string> notices_;
  std::set<DeviceKey> new_undecided_;
  std::string bundle_digest_;
};

}  // namespace VOVAR

#endif
