// The messages of one call, handed over a window at a time, and how far each got.
#ifndef PARLEY_OUTBOX_H
#define PARLEY_OUTBOX_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "callback_errors.h"
#include "sm.h"
#include "stanza.h"

namespace VOVAR {

// What happened to each message: one row per recipient and text.
enum RowStatus : unsigned char {
  kNotSent = 0,
  kUnconfirmed = 1,  // written, not (yet) confirmed by the server
  kAccepted = 2,
  kRejected = 3,
  kDelivered = 4  // accepted, and the recipient's client acknowledged it (XEP-0184)
};

// The message of one text, or of a file's URL with the file as out-of-band
// data; `id` null for none; `replace` (not null) the id of the message it
// corrects (XEP-0308). With `receipt`, a chat message with an id asks for a
// delivery receipt (XEP-0184): the receipt names the id, so one without an id
// asks for none.
OwnedStanza text_message(xmpp_ctx_t* ctx, const char* type, const std::string& to,
                         const char* id, const std::string& text, bool file,
                         const char* replace = nullptr, bool receipt = false,
                         const char* delay = nullptr);
// What the outbox writes for a stanza: the library's text, with CR as "&#13;".
std::string wire_text(xmpp_stanza_t* stanza);

// The messages of one call and how far each got.
class Outbox {
 public:
  // `groupchat`: the texts go to a room, and the room's reflection of each
  // message confirms it instead of a ping.
  // `files` more texts follow `texts`: each an uploaded file's URL, set with
  // set_file_url(), and sent with it as out-of-band data; one left without a
  // URL is not sent. The texts (to every recipient) are handed over first; the
  // files' messages only once settle_files() said the uploads are over.
  // An exception in its reply handlers is kept in `errors`.
  Outbox(CallbackErrors& errors, const std::vector<std::string>& texts,
         const std::vector<std::string>& recipients, bool confirm,
         bool groupchat = false, std::size_t files = 0);
  CallbackErrors& callback_errors() const { return *callback_errors_; }

  std::size_t rows() const { return per_recipient() * recipients_.size(); }
  std::size_t per_recipient() const { return texts_.size() + urls_.size(); }
  void set_file_url(std::size_t file, const std::string& url) { urls_[file] = url; }
  void settle_files() { files_settled_ = true; }
  // Rows (in order) keep these ids, and go with these first-tried times
  // (XEP-0203 stamps, "" for none): messages tried before, sent again.
  void set_ids(std::vector<std::string> ids, std::vector<std::string> delays);
  // Every text goes as a correction of the message `id`.
  void set_replace(const std::string& id) { replace_ = id; }
  // The messages ask for delivery receipts: only when someone waits for them,
  // as a receipt that finds the sender gone lands in its offline store.
  void ask_receipts() { ask_receipts_ = true; }
  // On a stream with stream management, an ack request (<r/>) confirms in
  // place of a ping, and the server's count says which messages it has.
  void confirm_by_count(StreamManagement* sm) { sm_ = sm; }
  // Rows settled before (by an earlier stream in the same call): not sent
  // again, their status kept.
  void keep_settled(const std::vector<unsigned char>& status);
  // The library wrote a message, `count`th of the stream's stanzas.
  void on_written(const std::string& id, std::uint32_t count);
  // The server has handled the stream's first `h` stanzas.
  void on_ack(std::uint32_t h);
  // Each row's count on its stream (0: not written there).
  const std::vector<std::uint32_t>& counts() const { return counts_; }
  // Every chat message is sealed (encrypted end to end) by `seal`: it gets
  // the fallback body, and `seal` adds the text encrypted for `to`.
  using Seal = std::function<void(xmpp_ctx_t* ctx, xmpp_stanza_t* message, const std::string& to,
                                  const std::string& text)>;
  void seal_with(Seal seal, std::string fallback) {
    seal_ = std::move(seal);
    fallback_ = std::move(fallback);
  }
  bool all_handed() const { return next_ >= rows(); }
  std::size_t handed() const { return next_; }  // rows handed over (or skipped)
  std::size_t pings_sent() const { return pings_; }
  // Every text handed over and confirmed (or, without confirmation, written).
  bool texts_settled() const { return next_ >= text_rows() && pending_.empty(); }
  // Every message handed over and every ping answered.
  bool all_confirmed() const { return all_handed() && pending_.empty(); }
  // No accepted message still waits for its recipient's receipt.
  bool receipts_settled() const { return awaiting_receipt_ == 0; }

  // Hands the next messages to the connection while the window allows.
  void hand_over(Context& context, Connection& connection);
  // The library has written all but `queued` of the elements handed to it.
  void note_queue(int queued);
  // The reply handlers of pings still unanswered go with the round.
  void detach(xmpp_conn_t* conn);
  // A reply to one of our pings, or an error reply to one of our messages.
  bool on_ping_reply(const char* id);
  bool on_message_error(const char* id, const std::string& why);
  bool on_reflection(const char* id);
  // A delivery receipt for the message `id`, from `from`: it counts only from
  // the bare address the message went to.
  bool on_receipt(const char* from, const char* id);
  // The stream ended with an error about what we sent (`why`): the largest
  // message in flight, handed over but not confirmed, is the one it answered.
  // It is rejected with `why`; returns its row, or -1 when none was in flight,
  // and its size as written in `bytes`.
  long blame_stream_error(const std::string& why, std::size_t& bytes);

  const std::string& id_prefix() const { return prefix_; }
  const std::vector<unsigned char>& status() const { return status_; }
  const std::map<std::size_t, std::string>& errors() const { return errors_; }

 private:
  struct Item {
    std::size_t seq;  // position among the elements handed to the library
    long row;         // -1: a ping
    std::size_t bytes;  // as counted for the window
    std::size_t wire;   // as written (0 without confirmation)
    std::uint32_t count = 0;  // with stream management: its count once written
  };
  // Returns the message's size as written.
  std::size_t send_text(Context& context, Connection& connection, std::size_t row);
  void set_status(std::size_t row, RowStatus status);
  void send_ping(Context& context, Connection& connection);
  bool settled_before(std::size_t row) const;
  void compact();
  // Everything handed over up to and including the element `seq` was processed.
  void confirm_through(std::size_t seq);
  long row_of(const char* id) const;
  std::string row_id(std::size_t row) const;
  std::size_t text_rows() const { return texts_.size() * recipients_.size(); }
  // The row handed over `n`th: the texts of every recipient, then the files'.
  std::size_t row_at(std::size_t n) const;

  CallbackErrors* callback_errors_;
  const std::vector<std::string>& texts_;
  std::vector<std::string> urls_;
  std::string replace_;
  std::vector<std::string> ids_, delays_;
  std::map<std::string, std::size_t> id_rows_;
  bool ask_receipts_ = false;
  Seal seal_;
  std::string fallback_;
  const std::vector<std::string>& recipients_;
  const bool confirm_;
  const bool groupchat_;
  std::string prefix_;
  std::size_t next_ = 0;  // rows handed over (or skipped), in row_at() order
  bool files_settled_ = false;
  std::size_t handed_ = 0;   // elements handed to the library
  std::size_t written_ = 0;  // of which the library has written
  std::vector<Item> pending_;  // handed, not yet confirmed (or written)
  std::size_t pending_head_ = 0;
  std::size_t window_bytes_ = 0, window_msgs_ = 0;
  std::size_t batch_bytes_ = 0, batch_msgs_ = 0;
  std::size_t pings_ = 0, pings_answered_ = 0;
  std::size_t awaiting_receipt_ = 0;  // rows accepted, not yet delivered
  std::vector<unsigned char> status_;
  std::vector<unsigned char> settled_;
  StreamManagement* sm_ = nullptr;
  std::size_t written_cursor_ = 0;  // the next message item to get a count
  std::vector<std::uint32_t> counts_;
  std::map<std::size_t, std::string> errors_;
};

}  // namespace VOVAR

#endif
