// Handing the texts to the library a window at a time, and learning which of
// them the server has processed. Confirmation is an XMPP ping (XEP-0199) after
// each batch: the server handles one stream's stanzas in order, so its reply
// (a result or an error) means every message before it was processed, and an
// error reply to a message, which names the message's id, arrives before it.
#include <cstdlib>

#include "outbox.h"
#include "small_helpers.h"

namespace VOVAR {

namespace {

// At most this much is handed over and not yet confirmed (or, without
// confirmation, not yet written): the queue stays small whatever the number
// of texts, and a text bigger than the window goes alone.
constexpr std::size_t kWindowBytes = 256 * 1024;
constexpr std::size_t kWindowMessages = 4096;
// Bounded work per loop step.
constexpr std::size_t kStepMessages = 256;
// A ping after this many messages or bytes, and at the end of each step: a
// ping costs the server about what a message does, and a finer grain would
// only make fewer texts "unconfirmed" when a stream dies mid-burst.
constexpr std::size_t kBatchMessages = 256;
constexpr std::size_t kBatchBytes = 64 * 1024;
// An ack request is cheaper still, and a throttled server's first ack must
// come soon: what tells a live stream from a silent one.
constexpr std::size_t kAckBatchMessages = 32;
constexpr std::size_t kAckBatchBytes = 8 * 1024;

const char kPingNs[] = "urn:xmpp:ping";
const char kOobNs[] = "jabber:x:oob";
const char kCorrectionNs[] = "urn:xmpp:message-correct:0";
const char kReceiptsNs[] = "urn:xmpp:receipts";
const char kDelayNs[] = "urn:xmpp:delay";
const char kStanzaIdNs[] = "urn:xmpp:sid:0";

int ping_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  auto* outbox = static_cast<Outbox*>(userdata);
  return guarded(&outbox->callback_errors(), 0, [&] {
    outbox->on_ping_reply(xmpp_stanza_get_id(stanza));
    return 0;  // one reply per ping
  });
}

}  // namespace

Outbox::Outbox(CallbackErrors& errors, const std::vector<std::string>& texts,
               const std::vector<std::string>& recipients, bool confirm,
               bool groupchat, std::size_t files)
    : callback_errors_(&errors),
      texts_(texts),
      urls_(files),
      recipients_(recipients),
      confirm_(confirm),
      groupchat_(groupchat),
      prefix_(confirm ? random_name(12) : std::string()),
      status_((texts.size() + files) * recipients.size(), kNotSent) {}

std::size_t Outbox::row_at(std::size_t n) const {
  const std::size_t texts = texts_.size(), files = urls_.size();
  if (n < text_rows()) return n / texts * per_recipient() + n % texts;
  n -= text_rows();
  return n / files * per_recipient() + texts + n % files;
}

void Outbox::hand_over(Context& context, Connection& connection) {
  std::size_t handed_now = 0;
  // The files' messages wait for the uploads; the texts do not.
  while (!all_handed() && handed_now < kStepMessages &&
         (next_ < text_rows() || files_settled_)) {
    const std::size_t row = row_at(next_);
    const std::size_t t = row % per_recipient();
    const std::string& text = t < texts_.size() ? texts_[t] : urls_[t - texts_.size()];
    // A file whose upload did not happen: its message is not sent.
    if ((t >= texts_.size() && text.empty()) || settled_before(row)) {
      ++next_;
      continue;
    }
    const std::size_t bytes = 2 * text.size() + recipients_[row / per_recipient()].size() + 64;
    if (window_msgs_ > 0 &&
        (window_bytes_ + bytes > kWindowBytes || window_msgs_ >= kWindowMessages)) {
      break;
    }
    const std::size_t wire = send_text(context, connection, row);
    ++next_;
    ++handed_now;
    window_bytes_ += bytes;
    ++window_msgs_;
    batch_bytes_ += bytes;
    ++batch_msgs_;
    pending_.push_back({handed_++, static_cast<long>(row), bytes, wire});
    if (confirm_ && !groupchat_ &&
        (batch_msgs_ >= (sm_ ? kAckBatchMessages : kBatchMessages) ||
         batch_bytes_ >= (sm_ ? kAckBatchBytes : kBatchBytes))) {
      send_ping(context, connection);
    }
  }
  if (confirm_ && !groupchat_ && batch_msgs_ > 0) send_ping(context, connection);
  // After a resumption the server sends again what we had not acked, the
  // error replies to settled rows among it: an ack request waits for them.
  if (sm_ && confirm_ && !groupchat_ && !settled_.empty() && pings_ == 0 && all_handed()) {
    send_ping(context, connection);
  }
}

OwnedStanza text_message(xmpp_ctx_t* ctx, const char* type, const std::string& to,
                         const char* id, const std::string& text, bool file,
                         const char* replace, bool receipt, const char* delay) {
  OwnedStanza message = make_message(ctx, type, to, id);
  set_body(message.get(), text);
  if (replace) set_attribute(add_child(message.get(), "replace", kCorrectionNs), "id", replace);
  // A try after the first carries the first one's time (XEP-0203) and its id
  // as origin-id too (XEP-0359), so that a client that got it can tell. Not
  // on every message: on a throttled server the bytes are the pace.
  if (delay && *delay) {
    set_attribute(add_child(message.get(), "delay", kDelayNs), "stamp", delay);
    if (id) set_attribute(add_child(message.get(), "origin-id", kStanzaIdNs), "id", id);
  }
  // Out-of-band data (XEP-0066): clients show the file inline.
  if (file) add_text(add_child(add_child(message.get(), "x", kOobNs), "url"), text);
  // Rooms do not answer receipts for their occupants (XEP-0184 says not to ask).
  if (receipt && id && is(type, "chat")) {
    add_child(message.get(), "request", kReceiptsNs);
  }
  return message;
}

std::string wire_text(xmpp_stanza_t* stanza) {
  const std::string text = stanza_text(stanza);
  // A raw CR would reach the receiver as LF (XML line-end handling); only a
  // character reference keeps it, and the library does not write one. CR can
  // only stand in the text and attribute values here.
  std::string wire;
  wire.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\r') {
      wire += "&#13;";
    } else {
      wire += c;
    }
  }
  return wire;
}

std::size_t Outbox::send_text(Context& context, Connection& connection, std::size_t row) {
  const std::size_t t = row % per_recipient();
  const bool file = t >= texts_.size();
  const std::string& text = file ? urls_[t - texts_.size()] : texts_[t];
  const std::string& to = recipients_[row / per_recipient()];
  const char* type = groupchat_ ? "groupchat" : "chat";
  const char* replace = replace_.empty() ? nullptr : replace_.c_str();
  if (!confirm_) {
    xmpp_send(connection.conn, text_message(context.ctx, type, to, nullptr, text, file, replace).get());
    return 0;
  }
  // An id, so that an error reply names the message it concerns.
  const std::string id = row_id(row);
  const char* delay = row < delays_.size() ? delays_[row].c_str() : nullptr;
  if (seal_) {
    // A file's URL goes inside too, with no out-of-band copy beside it.
    OwnedStanza message = text_message(context.ctx, type, to, id.c_str(), fallback_, false,
                                       replace, ask_receipts_, delay);
    seal_(context.ctx, message.get(), to, text);
    const std::string wire = wire_text(message.get());
    xmpp_send_raw(connection.conn, wire.data(), wire.size());
    return wire.size();
  }
  const std::string wire =
      wire_text(text_message(context.ctx, type, to, id.c_str(), text, file, replace,
                             ask_receipts_, delay).get());
  xmpp_send_raw(connection.conn, wire.data(), wire.size());
  return wire.size();
}

void Outbox::send_ping(Context& context, Connection& connection) {
  if (sm_) {
    xmpp_send_raw_string(connection.conn, "<r xmlns='%s'/>", kSmNs);
    pending_.push_back({handed_++, -1, 0, 0});
    ++pings_;
    batch_bytes_ = 0;
    batch_msgs_ = 0;
    return;
  }
  const std::string id = prefix_ + "-p" + std::to_string(++pings_);
  OwnedStanza iq = make_iq(context.ctx, "get", id);
  add_child(iq.get(), "ping", kPingNs);
  xmpp_id_handler_add(connection.conn, ping_reply, id.c_str(), this);
  xmpp_send(connection.conn, iq.get());
  pending_.push_back({handed_++, -1, 0, 0});
  batch_bytes_ = 0;
  batch_msgs_ = 0;
}

void Outbox::detach(xmpp_conn_t* conn) {
  for (std::size_t n = 1; n <= pings_; ++n) {
    xmpp_id_handler_delete(conn, ping_reply, (prefix_ + "-p" + std::to_string(n)).c_str());
  }
}

void Outbox::note_queue(int queued) {
  const std::size_t waiting = queued > 0 ? static_cast<std::size_t>(queued) : 0;
  const std::size_t written = handed_ > waiting ? handed_ - waiting : 0;
  if (written <= written_) return;
  for (std::size_t i = pending_head_; i < pending_.size() && pending_[i].seq < written; ++i) {
    const Item& item = pending_[i];
    if (item.row >= 0 && status_[item.row] == kNotSent) status_[item.row] = kUnconfirmed;
  }
  written_ = written;
  if (confirm_) return;
  // Without confirmation, being written is as far as a message gets.
  while (pending_head_ < pending_.size() && pending_[pending_head_].seq < written_) {
    window_bytes_ -= pending_[pending_head_].bytes;
    --window_msgs_;
    ++pending_head_;
  }
  compact();
}

bool Outbox::on_ping_reply(const char* id) {
  if (!id || prefix_.empty()) return false;
  const std::string s(id);
  const std::string head = prefix_ + "-p";
  if (!starts_with(s, head)) return false;
  const unsigned long number = std::strtoul(s.c_str() + head.size(), nullptr, 10);
  // Pending pings are numbered on from the last one answered.
  std::size_t count = pings_answered_;
  std::size_t ping_seq = 0;
  bool found = false;
  for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
    if (pending_[i].row < 0 && ++count == number) {
      ping_seq = pending_[i].seq;
      found = true;
      break;
    }
  }
  if (!found) return false;
  confirm_through(ping_seq);
  return true;
}

void Outbox::confirm_through(std::size_t seq) {
  while (pending_head_ < pending_.size() && pending_[pending_head_].seq <= seq) {
    const Item& item = pending_[pending_head_];
    if (item.row >= 0) {
      // A receipt may come before the ping's reply; a rejection stays.
      const unsigned char s = status_[item.row];
      if (s == kNotSent || s == kUnconfirmed) set_status(item.row, kAccepted);
      window_bytes_ -= item.bytes;
      --window_msgs_;
    } else {
      ++pings_answered_;
    }
    ++pending_head_;
  }
  if (written_ < seq + 1) written_ = seq + 1;
  compact();
}

bool Outbox::settled_before(std::size_t row) const {
  return row < settled_.size() && (settled_[row] == kAccepted || settled_[row] == kRejected ||
                                   settled_[row] == kDelivered);
}

void Outbox::keep_settled(const std::vector<unsigned char>& status) {
  settled_ = status;
  for (std::size_t r = 0; r < status_.size() && r < status.size(); ++r) {
    if (settled_before(r)) status_[r] = status[r];
  }
}

void Outbox::on_written(const std::string& id, std::uint32_t count) {
  if (counts_.size() != status_.size()) counts_.assign(status_.size(), 0);
  if (written_cursor_ < pending_head_) written_cursor_ = pending_head_;
  for (std::size_t i = written_cursor_; i < pending_.size(); ++i) {
    Item& item = pending_[i];
    if (item.row < 0 || item.count != 0) continue;
    // Ours are written in the order handed over; another's message is not ours.
    if (row_id(static_cast<std::size_t>(item.row)) != id) return;
    item.count = count;
    counts_[static_cast<std::size_t>(item.row)] = count;
    written_cursor_ = i + 1;
    return;
  }
}

void Outbox::on_ack(std::uint32_t h) {
  bool any = false;
  std::size_t through = 0;
  for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
    const Item& item = pending_[i];
    if (item.row >= 0 && (item.count == 0 || !count_covers(h, item.count))) break;
    through = item.seq;
    any = true;
  }
  if (any) confirm_through(through);
}

bool Outbox::on_reflection(const char* id) {
  const long row = row_of(id);
  if (row < 0) return false;
  for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
    if (pending_[i].row == row) {
      confirm_through(pending_[i].seq);
      return true;
    }
  }
  return false;
}

std::string Outbox::row_id(std::size_t row) const {
  return row < ids_.size() ? ids_[row] : prefix_ + "-" + std::to_string(row + 1);
}

void Outbox::set_ids(std::vector<std::string> ids, std::vector<std::string> delays) {
  ids_ = std::move(ids);
  delays_ = std::move(delays);
  id_rows_.clear();
  for (std::size_t r = 0; r < ids_.size(); ++r) id_rows_[ids_[r]] = r;
}

long Outbox::row_of(const char* id) const {
  if (!id || prefix_.empty()) return -1;
  if (!ids_.empty()) {
    const auto it = id_rows_.find(id);
    if (it != id_rows_.end()) return static_cast<long>(it->second);
  }
  const std::string s(id);
  const std::string head = prefix_ + "-";
  if (!starts_with(s, head)) return -1;
  char* end = nullptr;
  const unsigned long number = std::strtoul(s.c_str() + head.size(), &end, 10);
  if (!end || *end != '\0' || number == 0 || number > rows()) return -1;
  return static_cast<long>(number - 1);
}

void Outbox::compact() {
  if (pending_head_ == pending_.size()) {
    pending_.clear();
    pending_head_ = 0;
    written_cursor_ = 0;
  } else if (pending_head_ > 4096 && pending_head_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + pending_head_);
    written_cursor_ = written_cursor_ > pending_head_ ? written_cursor_ - pending_head_ : 0;
    pending_head_ = 0;
  }
}

void Outbox::set_status(std::size_t row, RowStatus status) {
  if (status_[row] == kAccepted) --awaiting_receipt_;
  status_[row] = status;
  if (status == kAccepted && confirm_ && !groupchat_) ++awaiting_receipt_;
}

bool Outbox::on_receipt(const char* from, const char* id) {
  const long row = row_of(id);
  if (row < 0 || !from) return false;
  const unsigned char s = status_[row];
  if (s != kUnconfirmed && s != kAccepted) return false;
  const std::string& to = recipients_[static_cast<std::size_t>(row) / per_recipient()];
  // Anyone may send us a receipt with a guessed id: only the recipient's counts.
  if (!same_address(jid_bare(from), jid_bare(to))) return false;
  set_status(static_cast<std::size_t>(row), kDelivered);
  return true;
}

long Outbox::blame_stream_error(const std::string& why, std::size_t& bytes) {
  long blamed = -1;
  bytes = 0;
  for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
    const Item& item = pending_[i];
    if (item.row < 0 || status_[item.row] == kRejected) continue;
    // The server stops at the first message over its limit: of equal ones, the first.
    if (blamed < 0 || item.wire > bytes) {
      blamed = item.row;
      bytes = item.wire;
    }
  }
  if (blamed < 0) return -1;
  set_status(static_cast<std::size_t>(blamed), kRejected);
  errors_[static_cast<std::size_t>(blamed)] = why;
  return blamed;
}

bool Outbox::on_message_error(const char* id, const std::string& why) {
  const long row = row_of(id);
  if (row < 0) return false;
  set_status(static_cast<std::size_t>(row), kRejected);
  errors_[row] = why;
  // A room answers a refused message instead of reflecting it: processed.
  if (groupchat_) {
    for (std::size_t i = pending_head_; i < pending_.size(); ++i) {
      if (pending_[i].row == row) {
        confirm_through(pending_[i].seq);
        break;
      }
    }
  }
  return true;
}

}  // namespace VOVAR
