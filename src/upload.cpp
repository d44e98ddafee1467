// HTTP File Upload (XEP-0363): find the account's upload service by service
// discovery (XEP-0030: the server's items, then each item's features), ask it
// for a slot per file, and have the caller PUT the bytes there. Only https
// slots are used: the PUT carries a bearer of the account's rights.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <utility>

#include "parley.h"

namespace VOVAR {

namespace {

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kUploadNs[] = "urn:xmpp:http:upload:0";
const char kDataNs[] = "jabber:x:data";

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// The advertised limit in a disco#info reply's upload form; -1 when none.
double upload_max_file_size(xmpp_stanza_t* query) {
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
      if (std::strcmp(var, "max-file-size") == 0) size = std::strtod(value.c_str(), nullptr);
    }
    if (upload_form) return size;
  }
  return -1;
}

Uploader::Uploader(const SessionOptions& options, const std::string& domain, Outbox& outbox,
                   PutFile put)
    : options_(options), domain_(domain), outbox_(outbox), put_(std::move(put)) {
  if (options_.files.empty()) state_ = kDone;
}

void Uploader::fail(const std::string& condition, const std::string& text) {
  state_ = kFailed;
  condition_ = condition;
  text_ = text;
}

int Uploader::on_reply(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
  try {
    static_cast<Uploader*>(self)->handle(stanza);
  } catch (...) {
  }
  return 0;
}

void Uploader::ask(Context& context, Connection& connection, const char* to, const char* ns,
                   xmpp_stanza_t* payload) {
  pending_id_ = outbox_.id_prefix() + "-u" + std::to_string(++serial_);
  auto iq = std::make_unique<Stanza>(context);
  if (!iq->stanza) throw std::runtime_error("xmpp_stanza_new failed");
  xmpp_stanza_set_name(iq->stanza, "iq");
  xmpp_stanza_set_type(iq->stanza, "get");
  xmpp_stanza_set_id(iq->stanza, pending_id_.c_str());
  xmpp_stanza_set_to(iq->stanza, to);
  std::unique_ptr<Stanza> query;
  if (!payload) {
    query = std::make_unique<Stanza>(context);
    if (!query->stanza) throw std::runtime_error("xmpp_stanza_new failed");
    xmpp_stanza_set_name(query->stanza, "query");
    xmpp_stanza_set_ns(query->stanza, ns);
    payload = query->stanza;
  }
  xmpp_stanza_add_child(iq->stanza, payload);
  xmpp_id_handler_add(connection.conn, on_reply, pending_id_.c_str(), this);
  answered_ = false;
  xmpp_send(connection.conn, iq->stanza);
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
        max_size_ = upload_max_file_size(query);
        step_ = kSlot;
      } else if (++candidate_ >= candidates_.size()) {
        fail("no-upload-service", domain_ + " offers no HTTP upload service");
      }
      return;
    }
    case kSlot: {
      if (error) return fail("slot-refused", stanza_error(stanza).words());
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

void Uploader::advance(Context& context, Connection& connection, Clock::time_point deadline) {
  if (state_ == kDone || state_ == kFailed) return;
  if (state_ == kIdle) {
    state_ = kBusy;
    ask(context, connection, domain_.c_str(), kItemsNs, nullptr);
    return;
  }
  if (!answered_) return;
  switch (step_) {
    case kItems:
      return;
    case kInfo:
      ask(context, connection, candidates_[candidate_].c_str(), kInfoNs, nullptr);
      return;
    case kSlot: {
      const FileToSend& file = options_.files[file_];
      if (max_size_ >= 0 && file.size > max_size_) {
        return fail("file-too-large", file.name + " has " + std::to_string(static_cast<long long>(file.size)) +
                                          " bytes; " + service_ + " takes at most " +
                                          std::to_string(static_cast<long long>(max_size_)));
      }
      auto request = std::make_unique<Stanza>(context);
      if (!request->stanza) throw std::runtime_error("xmpp_stanza_new failed");
      xmpp_stanza_set_name(request->stanza, "request");
      xmpp_stanza_set_ns(request->stanza, kUploadNs);
      xmpp_stanza_set_attribute(request->stanza, "filename", file.name.c_str());
      xmpp_stanza_set_attribute(request->stanza, "size",
                                std::to_string(static_cast<long long>(file.size)).c_str());
      xmpp_stanza_set_attribute(request->stanza, "content-type", file.content_type.c_str());
      ask(context, connection, service_.c_str(), kUploadNs, request->stanza);
      return;
    }
    case kPut: {
      const FileToSend& file = options_.files[file_];
      const double left =
          std::chrono::duration<double>(deadline - Clock::now()).count();
      std::string error;
      const int status = left > 0 ? put_(slot_, file, left, error) : 0;
      if (left <= 0) error = "no time was left for the upload";
      if (status < 200 || status > 299) {
        return fail("put-failed", file.name + ": " +
                                      (status > 0 ? "HTTP status " + std::to_string(status)
                                                  : error));
      }
      outbox_.set_file_url(file_, slot_.get_url);
      if (++file_ >= options_.files.size()) {
        state_ = kDone;
      } else {
        step_ = kSlot;
        answered_ = true;
      }
      return;
    }
  }
}

}  // namespace VOVAR
