// HTTP file upload.
#ifndef PARLEY_UPLOAD_H
#define PARLEY_UPLOAD_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "callback_errors.h"
#include "outbox.h"
#include "stanza.h"
#include "strophe_quirks.h"
#include "task.h"

namespace VOVAR {

// A file to upload (XEP-0363) before the texts go out.
struct FileToSend {
  std::string path, name, content_type;
  double size = 0;
  // Encrypted before the upload: hex of IV and key, the aesgcm:// URL's fragment.
  std::string fragment;
};

// An upload slot: where to PUT the bytes (with which headers), and the URL
// that fetches them afterwards.
struct Slot {
  std::string put_url, get_url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Does the PUT; returns the HTTP status, or 0 with `error` set. It runs on
// the calling thread, between two steps of the session.
using PutFile = std::function<int(const Slot&, const FileToSend&, double seconds,
                                  std::string& error)>;

// The advertised limit in an upload service's disco#info reply; -1 when none,
// or none that makes sense.
double max_file_size(xmpp_stanza_t* query);

// Finds the account's upload service and uploads each file: a slot, then the
// PUT; the files' URLs then go out as messages.
// Its texts may go at once; it is done once every file went up or one failed,
// which fails the call only where nothing else did.
class Uploader : public Task {
 public:
  enum State { kIdle, kBusy, kDone, kFailed };
  // An exception in its reply handler is kept in the outbox's errors.
  Uploader(const std::vector<FileToSend>& files, const std::string& domain, Outbox& outbox,
           PutFile put);
  State state() const { return state_; }
  TaskState advance(const RoundStep& step) override;
  // A question never answered has its reply handler removed with the round.
  void detach(xmpp_conn_t* conn) override;
  void report(Report& report) override;
  static int on_reply(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
  const std::string& condition() const { return condition_; }
  const std::string& text() const { return text_; }

 private:
  enum Step { kItems, kInfo, kSlot, kPut };
  // Moves on when the last request was answered. A PUT waits for `may_put`,
  // and gets a share of the time left before `deadline`.
  void advance(Context& context, Connection& connection, Clock::time_point deadline,
               bool may_put);
  void ask(Context& context, Connection& connection, const char* to, OwnedStanza payload);
  void fail(const std::string& condition, const std::string& text);
  void handle(xmpp_stanza_t* stanza);

  const std::vector<FileToSend>& files_;
  std::string domain_;
  Outbox& outbox_;
  PutFile put_;
  State state_ = kIdle;
  Step step_ = kItems;
  bool answered_ = false;
  std::vector<std::string> candidates_;
  std::size_t candidate_ = 0;
  std::string service_;
  double max_size_ = -1;  // unknown
  std::size_t file_ = 0;
  Slot slot_;
  std::string pending_id_;
  unsigned serial_ = 0;
  std::string condition_, text_;
};

}  // namespace VOVAR

#endif
