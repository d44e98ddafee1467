// HTTP File Upload (XEP-0363): find the account's upload service by service
// discovery (XEP-0030: the server's items, then each item's features), ask it
// for a slot per file, and have the caller PUT the bytes there. Only https
// slots are used: the PUT carries a bearer of the account's rights.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "starts_with.h"
#include "upload.h"


namespace VOVAR {

namespace {

// The URL a message carries for an uploaded file: an encrypted one's is
// aesgcm:// with the key in the fragment, which no HTTP request sends.
std::string shared_url(const std::string& get_url, const std::string& fragment) {
  const std::string https = "https://";
  if (fragment.empty() || get_url.compare(0, https.size(), https) != 0) return get_url;
  return "aesgcm://" + get_url.substr(https.size()) + "#" + fragment;
}

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kUploadNs[] = "urn:xmpp:http:upload:0";
const char kDataNs[] = "jabber:x:data";

// The time a PUT may take: what is left, less a reserve for the messages
// that follow, shared among the files still to go by size (small files
// count as this much), so that one upload that stalls cannot take it all.
constexpr double kMinShareBytes = 64 * 1024;
constexpr double kReserveSeconds = 1;

// Larger sizes are not exact in a double (nor in R): a limit beyond this is
// no limit anyone means.
constexpr double kMaxStatedBytes = 9007199254740992.0;  // 2^53

// A stated size: a plain decimal count of bytes, within the limit above; -1
// for anything else (negative, junk, a sign, an exponent, too large).
double stated_size(const std::string& value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return -1;
  const auto last = value.find_last_not_of(" \t\r\n");
  double size = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
    if (size > kMaxStatedBytes) return -1;
  }
  return size;
}

}  // namespace

// The advertised limit in a disco#info reply's upload form; -1 when none, or
// none that makes sense.
double max_file_size(xmpp_stanza_t* query) {
  for (xmpp_stanza_t* x = xmpp_stanza_get_children(query); x; x = xmpp_stanza_get_next(x)) {
    const char* ns = xmpp_stanza_get_ns(x);
    if (!ns || std::strcmp(ns, kDataNs) != 0) continue;
    bool upload_form = false;
    double size = -1;
    for (xmpp_stanza_t* f = xmpp_stanza_get_children(x); f; f = xmpp_stanza_get_next(f)) {
      const char* var = xmpp_stanza_get_attribute(f, "var");
      if (!var) continue;
      const std::string value = element_text(xmpp_stanza_get_child_by_name(f, "value"));
      if (std::strcmp(var, "FORM_TYPE") == 0 && value == kUploadNs) upload_form = true;
      if (std::strcmp(var, "max-file-size") == 0) size = stated_size(value);
    }
    if (upload_form) return size;
  }
  return -1;
}

Uploader::Uploader(const std::vector<FileToSend>& files, const std::string& domain,
                   Outbox& outbox, PutFile put)
    : files_(files), domain_(domain), outbox_(outbox), put_(std::move(put)) {
  if (files_.empty()) state_ = kDone;
}

void Uploader::fail(const std::string& condition, const std::string& text) {
  state_ = kFailed;
  condition_ = condition;
  text_ = text;
}

int Uploader::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  auto* uploader = static_cast<Uploader*>(self);
  return guarded(&uploader->outbox_.callback_errors(), 0, [&] {
    uploader->handle(stanza);
    return 0;
  });
}

void Uploader::detach(xmpp_conn_t* conn) {
  if (!pending_id_.empty()) xmpp_id_handler_delete(conn, on_reply, pending_id_.c_str());
}

void Uploader::ask(Context& context, Connection& connection, const char* to,
                   OwnedStanza payload) {
  pending_id_ = outbox_.id_prefix() + "-u" + std::to_string(++serial_);
  OwnedStanza iq = make_iq(context.ctx, "get", pending_id_, to);
  add_child(iq.get(), std::move(payload));
  xmpp_id_handler_add(connection.conn, on_reply, pending_id_.c_str(), this);
  answered_ = false;
  xmpp_send(connection.conn, iq.get());
}

void Uploader::handle(xmpp_stanza_t* stanza) {
  const char* id = xmpp_stanza_get_id(stanza);
  if (!id || pending_id_ != id) return;
  answered_ = true;
  const char* type = xmpp_stanza_get_type(stanza);
  const bool error = type && std::strcmp(type, "error") == 0;
  switch (step_) {
    case kItems: {
      if (error) return fail("no-upload-service", "the server does not list its services");
      xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(stanza, kItemsNs);
      for (xmpp_stanza_t* i = query ? xmpp_stanza_get_children(query) : nullptr; i;
           i = xmpp_stanza_get_next(i)) {
        const char* jid = xmpp_stanza_get_attribute(i, "jid");
        if (jid) candidates_.push_back(jid);
      }
      // Some servers serve uploads on their own domain.
      candidates_.push_back(domain_);
      step_ = kInfo;
      return;
    }
    case kInfo: {
      xmpp_stanza_t* query = error ? nullptr : xmpp_stanza_get_child_by_ns(stanza, kInfoNs);
      bool found = false;
      for (xmpp_stanza_t* f = query ? xmpp_stanza_get_children(query) : nullptr; f;
           f = xmpp_stanza_get_next(f)) {
        const char* name = xmpp_stanza_get_name(f);
        const char* var = xmpp_stanza_get_attribute(f, "var");
        if (name && var && std::strcmp(name, "feature") == 0 && std::strcmp(var, kUploadNs) == 0) {
          found = true;
        }
      }
      if (found) {
        service_ = candidates_[candidate_];
        max_size_ = max_file_size(query);
        step_ = kSlot;
      } else if (++candidate_ >= candidates_.size()) {
        fail("no-upload-service", domain_ + " offers no HTTP upload service");
      }
      return;
    }
    case kSlot: {
      if (error) {
        // Which file: servers refuse some that others take (ejabberd an empty one).
        const FileToSend& file = files_[file_];
        return fail("slot-refused", service_ + " refused a slot for " + file.name + " (" +
                                        std::to_string(static_cast<long long>(file.size)) +
                                        " bytes): " + stanza_error(stanza).words());
      }
      xmpp_stanza_t* slot = xmpp_stanza_get_child_by_ns(stanza, kUploadNs);
      xmpp_stanza_t* put = slot ? xmpp_stanza_get_child_by_name(slot, "put") : nullptr;
      xmpp_stanza_t* get = slot ? xmpp_stanza_get_child_by_name(slot, "get") : nullptr;
      const char* put_url = put ? xmpp_stanza_get_attribute(put, "url") : nullptr;
      const char* get_url = get ? xmpp_stanza_get_attribute(get, "url") : nullptr;
      if (!put_url || !get_url) return fail("slot-refused", "the service's slot has no URLs");
      slot_ = Slot();
      slot_.put_url = put_url;
      slot_.get_url = get_url;
      if (!starts_with(slot_.put_url, "https://") || !starts_with(slot_.get_url, "https://")) {
        return fail("not-https", "the service offered a slot that is not https");
      }
      // Only the headers XEP-0363 allows, and none that could split a request.
      for (xmpp_stanza_t* h = xmpp_stanza_get_children(put); h; h = xmpp_stanza_get_next(h)) {
        const char* name = xmpp_stanza_get_attribute(h, "name");
        if (!name) continue;
        const std::string value = element_text(h);
        const bool allowed = strcasecmp(name, "Authorization") == 0 ||
                             strcasecmp(name, "Cookie") == 0 || strcasecmp(name, "Expires") == 0;
        if (allowed && value.find_first_of("\r\n") == std::string::npos) {
          slot_.headers.emplace_back(name, value);
        }
      }
      step_ = kPut;
      return;
    }
    case kPut:
      return;
  }
}

void Uploader::advance(Context& context, Connection& connection, Clock::time_point deadline,
                       bool may_put) {
  if (state_ == kDone || state_ == kFailed) return;
  if (state_ == kIdle) {
    state_ = kBusy;
    ask(context, connection, domain_.c_str(), make_child(context.ctx, "query", kItemsNs));
    return;
  }
  if (!answered_) return;
  switch (step_) {
    case kItems:
      return;
    case kInfo:
      ask(context, connection, candidates_[candidate_].c_str(),
          make_child(context.ctx, "query", kInfoNs));
      return;
    case kSlot: {
      const FileToSend& file = files_[file_];
      if (max_size_ >= 0 && file.size > max_size_) {
        return fail("file-too-large", file.name + " has " + std::to_string(static_cast<long long>(file.size)) +
                                          " bytes; " + service_ + " takes at most " +
                                          std::to_string(static_cast<long long>(max_size_)));
      }
      OwnedStanza request = make_child(context.ctx, "request", kUploadNs);
      set_attribute(request.get(), "filename", file.name);
      set_attribute(request.get(), "size", std::to_string(static_cast<long long>(file.size)));
      set_attribute(request.get(), "content-type", file.content_type);
      ask(context, connection, service_.c_str(), std::move(request));
      return;
    }
    case kPut: {
      // The session stands still while a PUT runs: the texts go first.
      if (!may_put) return;
      const FileToSend& file = files_[file_];
      const double left =
          std::chrono::duration<double>(deadline - Clock::now()).count();
      double weights = 0;
      for (std::size_t i = file_; i < files_.size(); ++i) {
        weights += std::max(files_[i].size, kMinShareBytes);
      }
      const double share = (left - std::min(kReserveSeconds, left / 4)) *
                           std::max(file.size, kMinShareBytes) / weights;
      std::string error;
      const int status = left > 0 ? put_(slot_, file, share, error) : 0;
      if (left <= 0) error = "no time was left for the upload";
      if (status < 200 || status > 299) {
        return fail("put-failed", file.name + ": " +
                                      (status > 0 ? "HTTP status " + std::to_string(status)
                                                  : error));
      }
      outbox_.set_file_url(file_, shared_url(slot_.get_url, files_[file_].fragment));
      if (++file_ >= files_.size()) {
        state_ = kDone;
      } else {
        step_ = kSlot;
        answered_ = true;
      }
      return;
    }
  }
}

TaskState Uploader::advance(const RoundStep& step) {
  // The uploads go on beside the texts, but a PUT only once the texts are
  // confirmed: nothing else moves while it runs.
  if ((state_ == kIdle || state_ == kBusy) && !step.observed.ended) {
    advance(step.context, step.connection, step.deadline, step.texts_settled);
  }
  if (state_ != kDone && state_ != kFailed) return TaskState::ready;
  // The files that went up follow the texts.
  outbox_.settle_files();
  return TaskState::done;
}

void Uploader::report(Report& report) {
  // A failed upload is the call's failure only where nothing else failed.
  if (state_ != kFailed || report.failure != Failure::none) return;
  VOVAR::fail(report, Failure::upload, Detail::upload, "an upload failed");
  report.condition = condition_;
  report.text = text_;
}

}  // namespace VOVAR
