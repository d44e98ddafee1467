// Stream management (XEP-0198) on top of libstrophe, whose own is off: it
// sends <r/> after every stanza, tells no count, and resumes only on the same
// connection object. Counting, acks and resumption are done here instead.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifdef PARLEY_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#endif

#include "callback_errors.h"
#include "omemo_crypto.h"
#include "sm.h"
#include "stanza.h"

namespace VOVAR {

namespace {

const char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
const char kTlsNs[] = "urn:ietf:params:xml:ns:xmpp-tls";

// Only these three elements count towards the h of XEP-0198; acks, ack requests and the enable
// element do not. A null name, as a text node has, is no stanza.
bool is_stanza(const char* name) {
  return name && (std::strcmp(name, "message") == 0 || std::strcmp(name, "iq") == 0 ||
                  std::strcmp(name, "presence") == 0);
}

bool named(xmpp_stanza_t* s, const char* name, const char* ns) {
  const char* n = xmpp_stanza_get_name(s);
  const char* x = xmpp_stanza_get_ns(s);
  return n && x && std::strcmp(n, name) == 0 && std::strcmp(x, ns) == 0;
}

// Leaves out untouched on failure. The limit handed to read_decimal is the largest 32-bit value,
// so the cast loses nothing.
bool read_count(const char* text, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!text || !read_decimal(text, 0xffffffffULL, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

void send_text(xmpp_conn_t* conn, const std::string& s) { xmpp_send_raw(conn, s.data(), s.size()); }

// An attribute value of our own making: only digits and the server's id,
// which may hold anything.
std::string xml_attr(const std::string& v) {
  std::string out;
  for (char c : v) {
    // One pass over the input, so the ampersands added here are not escaped again. A plain '>' is
    // legal inside an attribute value.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void StreamManagement::attach(xmpp_conn_t* conn) {
  // Drops the handler from an earlier connection first. If that connection is already gone,
  // forget() must have cleared conn_, or this would touch a dead pointer.
  detach();
  conn_ = conn;
  // No namespace, name or type filter, so the handler sees every stanza; received_ depends on
  // that.
  xmpp_handler_add(conn, on_stanza, nullptr, nullptr, nullptr, this);
}

void StreamManagement::detach() {
  if (conn_) xmpp_handler_delete(conn_, on_stanza);
  conn_ = nullptr;
}

void StreamManagement::enable(xmpp_conn_t* conn) {
  attach(conn);
  // Set before sending, because on_stanza accepts "enabled" only in this state. sent_ is not reset
  // here but in on_sent_line, when the log shows the element written.
  state_ = State::asked;
  send_text(conn, std::string("<enable xmlns='") + kSmNs + "' resume='true'/>");
}

void StreamManagement::prepare_resume(xmpp_conn_t* conn, const std::string& id,
                                      std::uint32_t received) {
  attach(conn);
  state_ = State::resuming;
  // Stanzas written during the new login belong to no count. Counting starts again in on_stanza
  // once "resumed" brings the server's h; id_ and received_ are given here because that reply does
  // not set them.
  counting_ = false;
  id_ = id;
  resumable_ = true;
  received_ = received;
}

std::uint32_t StreamManagement::on_sent_line(const char* msg, std::string& id) {
  if (std::strncmp(msg, "SENT: <", 7) != 0) return 0;
  const char* name = msg + 7;
  // The name ends at a space, slash or '>'. A closing tag starts with a slash, gives an empty name
  // and is not counted.
  std::size_t len = std::strcspn(name, " />");
  const std::string n(name, len);
  if (n == "enable") {
    counting_ = true;
    sent_ = 0;
    return 0;
  }
  // A stanza written before the enable element, or after a refusal, must not raise the count, or
  // it would run ahead of the server's.
  if (!counting_ || !is_stanza(n.c_str())) return 0;
  ++sent_;
  if (n != "message") return 0;
  // Only the first tag: a body may quote anything.
  const char* end = std::strchr(name, '>');
  const std::string tag(name, end ? static_cast<std::size_t>(end - name) : std::strlen(name));
  // The leading space keeps an attribute such as origin-id from matching. Both patterns are five
  // characters long, hence at + 5. For "message to='b' id='x1'" the second pattern matches and id
  // becomes "x1". Without an id the count is still returned and id is empty.
  std::size_t at = tag.find(" id=\"");
  const char quote = at == std::string::npos ? '\'' : '"';
  if (at == std::string::npos) at = tag.find(" id='");
  id.clear();
  if (at != std::string::npos) {
    const std::size_t from = at + 5, to = tag.find(quote, from);
    if (to != std::string::npos) id = tag.substr(from, to - from);
  }
  return sent_;
}

int StreamManagement::on_stanza(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  auto* sm = static_cast<StreamManagement*>(self);
  const char* name = xmpp_stanza_get_name(stanza);
  if (is_stanza(name)) {
    // Counts only once the stream is enabled or resumed. Returning 1 keeps the handler installed
    // for the next stanza.
    if (sm->state_ == State::on) ++sm->received_;
    return 1;
  }
  const char* ns = xmpp_stanza_get_ns(stanza);
  if (!name || !ns || std::strcmp(ns, kSmNs) != 0) return 1;
  if (std::strcmp(name, "r") == 0) {
    // ejabberd closes a stream whose acks are late.
    send_text(conn, std::string("<a xmlns='") + kSmNs + "' h='" + std::to_string(sm->received_) +
                        "'/>");
  } else if (std::strcmp(name, "a") == 0) {
    std::uint32_t h = 0;
    if (read_count(xmpp_stanza_get_attribute(stanza, "h"), h)) {
      // acked_ is stored before on_ack runs, so the callback already reads the new value from
      // acked().
      sm->acked_ = h;
      if (sm->on_ack) sm->on_ack(h);
    }
  } else if (std::strcmp(name, "enabled") == 0 && sm->state_ == State::asked) {
    sm->state_ = State::on;
    // The server's count of what it sends starts with "enabled", so ours starts at zero here; a
    // resumption keeps received_ instead.
    sm->received_ = 0;
    const char* id = xmpp_stanza_get_attribute(stanza, "id");
    const char* resume = xmpp_stanza_get_attribute(stanza, "resume");
    sm->id_ = id ? id : "";
    sm->resumable_ = resume && (std::strcmp(resume, "true") == 0 || std::strcmp(resume, "1") == 0);
  } else if (std::strcmp(name, "resumed") == 0 && sm->state_ == State::resuming) {
    std::uint32_t h = 0;
    if (read_count(xmpp_stanza_get_attribute(stanza, "h"), h)) {
      sm->state_ = State::on;
      sm->counting_ = true;
      // Both counts restart from what the server has handled. With h = 7, the first stanza sent
      // again becomes 8, whatever sent_ was before. An unreadable h leaves the state at resuming.
      sm->sent_ = sm->acked_ = h;
    }
  } else if (std::strcmp(name, "failed") == 0 &&
             (sm->state_ == State::asked || sm->state_ == State::resuming)) {
    sm->state_ = State::refused;
    sm->counting_ = false;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Resumption on a raw connection.
// ---------------------------------------------------------------------------

namespace {

#ifdef PARLEY_HAVE_OPENSSL
Bytes hmac(const EVP_MD* md, const Bytes& key, const std::string& data) {
  // Room for the longest digest, then cut to the length written: 20 bytes for SHA-1, 32 for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Null for any other mechanism, PLAIN included; handle() refuses a challenge in that case before
// it uses the digest.
const EVP_MD* scram_md(const std::string& mechanism) {
  if (mechanism == "SCRAM-SHA-256") return EVP_sha256();
  if (mechanism == "SCRAM-SHA-1") return EVP_sha1();
  return nullptr;
}
#endif

std::string b64(const std::string& s) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string unb64(const std::string& s, bool& ok) {
  Bytes out;
  ok = base64_decode(s, out);
  return std::string(out.begin(), out.end());
}

// RFC 5802's saslname.
std::string sasl_name(const std::string& user) {
  // Comma and equals sign separate the fields of a SCRAM message, so a user "a,b" goes out as
  // "a=2Cb".
  std::string out;
  for (char c : user) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// "k=value" of a SCRAM message.
std::string scram_part(const std::string& msg, char key) {
  std::size_t pos = 0;
  while (pos < msg.size()) {
    // Without a further comma, find gives npos and min turns it into the end of the text. In
    // "r=abc,s=QQ==,i=4096" the key 's' is found at 6 with end 12, giving "QQ==": only the first
    // equals sign separates, so base64 padding survives. A missing key gives "".
    const std::size_t end = std::min(msg.find(',', pos), msg.size());
    if (end - pos >= 2 && msg[pos] == key && msg[pos + 1] == '=') {
      return msg.substr(pos + 2, end - pos - 2);
    }
    pos = end + 1;
  }
  return "";
}

std::string stanza_text_of(xmpp_conn_t* conn, xmpp_stanza_t* s) {
  char* t = xmpp_stanza_get_text(s);
  if (!t) return "";
  std::string out(t);
  // The library allocated the text through this context, so it must be freed through it too.
  xmpp_free(xmpp_conn_get_context(conn), t);
  return out;
}

}  // namespace

Resumer::Resumer(const std::string& jid, const std::string& password, const ResumeState& state,
                 bool direct_tls)
    : jid_(jid), password_(password), state_(state), direct_tls_(direct_tls), tls_(direct_tls) {}

void Resumer::finish(const char* why) {
  // Once set, on_stanza ignores whatever still arrives. A null reason marks success and leaves
  // why_ empty.
  done_ = true;
  if (why) why_ = why;
}

void Resumer::detach(xmpp_conn_t* conn) { xmpp_handler_delete(conn, on_stanza); }

void Resumer::on_raw_connect(xmpp_conn_t* conn) {
#ifndef PARLEY_HAVE_OPENSSL
  finish("unsupported");
  return;
#else
  // Added before the stream opens, so the features that answer the header cannot be missed. With
  // Direct TLS the handshake has to come before that header.
  xmpp_handler_add(conn, on_stanza, nullptr, nullptr, nullptr, this);
  if (direct_tls_ && xmpp_conn_tls_start(conn) != 0) return finish("tls");
  xmpp_conn_open_stream_default(conn);
#endif
}

int Resumer::on_stanza(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self) {
  auto* r = static_cast<Resumer*>(self);
  if (!r->done_) r->handle(conn, stanza);
  return 1;
}

void Resumer::features(xmpp_conn_t* conn, xmpp_stanza_t* stanza) {
#ifdef PARLEY_HAVE_OPENSSL
  // Features arrive once per stream header, and tls_ and authenticated_ tell which step is due:
  // STARTTLS, then SASL, then resumption. No credentials are sent before tls_ is set.
  if (!tls_) {
    if (!xmpp_stanza_get_child_by_name_and_ns(stanza, "starttls", kTlsNs)) return finish("tls");
    send_text(conn, std::string("<starttls xmlns='") + kTlsNs + "'/>");
    return;
  }
  if (authenticated_) {
    if (!xmpp_stanza_get_child_by_name_and_ns(stanza, "sm", kSmNs)) return finish("failed");
    send_text(conn, std::string("<resume xmlns='") + kSmNs + "' h='" +
                        std::to_string(state_.received) + "' previd='" + xml_attr(state_.id) +
                        "'/>");
    return;
  }
  xmpp_stanza_t* mechs = xmpp_stanza_get_child_by_name_and_ns(stanza, "mechanisms", kSaslNs);
  std::vector<std::string> offered;
  for (xmpp_stanza_t* m = mechs ? xmpp_stanza_get_children(mechs) : nullptr; m;
       m = xmpp_stanza_get_next(m)) {
    offered.push_back(stanza_text_of(conn, m));
  }
  auto has = [&](const char* m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  const std::string user = jid_node(jid_);
  if (has("SCRAM-SHA-256") || has("SCRAM-SHA-1")) {
    mechanism_ = has("SCRAM-SHA-256") ? "SCRAM-SHA-256" : "SCRAM-SHA-1";
    // 18 bytes make exactly 24 base64 characters without padding, and base64 holds no comma that
    // could split the SCRAM message.
    Bytes raw(18);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return finish("sasl");
    nonce_ = base64_encode(raw);
    // Kept as a member because the signed text in handle() must repeat it byte for byte.
    client_first_bare_ = "n=" + sasl_name(user) + ",r=" + nonce_;
    send_text(conn, std::string("<auth xmlns='") + kSaslNs + "' mechanism='" + mechanism_ + "'>" +
                        b64("n,," + client_first_bare_) + "</auth>");
  } else if (has("PLAIN")) {
    mechanism_ = "PLAIN";
    send_text(conn, std::string("<auth xmlns='") + kSaslNs + "' mechanism='PLAIN'>" +
                        b64(std::string("\0", 1) + user + std::string("\0", 1) + password_) +
                        "</auth>");
  } else {
    finish("sasl");
  }
#else
  (void)conn;
  (void)stanza;
  finish("unsupported");
#endif
}

void Resumer::handle(xmpp_conn_t* conn, xmpp_stanza_t* stanza) {
#ifdef PARLEY_HAVE_OPENSSL
  const char* name = xmpp_stanza_get_name(stanza);
  if (!name) return;
  if (std::strcmp(name, "features") == 0) return features(conn, stanza);
  if (named(stanza, "proceed", kTlsNs)) {
    if (xmpp_conn_tls_start(conn) != 0) return finish("tls");
    // Set before the new header goes out, since the features that answer it must lead to SASL and
    // not to STARTTLS again.
    tls_ = true;
    xmpp_conn_open_stream_default(conn);
    return;
  }
  if (named(stanza, "challenge", kSaslNs)) {
    const EVP_MD* md = scram_md(mechanism_);
    bool ok = false;
    const std::string server_first = unb64(stanza_text_of(conn, stanza), ok);
    const std::string r = scram_part(server_first, 'r');
    std::string salt_text = scram_part(server_first, 's');
    Bytes salt;
    std::uint64_t iterations = 0;
    // The server's nonce must begin with ours, which ties the challenge to this login. Everything
    // is checked before the costly key derivation, and zero iterations are refused.
    if (!md || !ok || r.compare(0, nonce_.size(), nonce_) != 0 ||
        !base64_decode(salt_text, salt) ||
        !read_decimal(scram_part(server_first, 'i'), 1000000, iterations) || iterations == 0) {
      return finish("sasl");
    }
    Bytes salted(static_cast<std::size_t>(EVP_MD_size(md)));
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt.data(),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                      static_cast<int>(salted.size()), salted.data());
    // "c=" repeats the header "n,," sent in front of the first message, in base64 ("biws"); the
    // two must agree.
    const std::string without_proof = "c=" + b64("n,,") + ",r=" + r;
    const std::string auth_message = client_first_bare_ + "," + server_first + "," + without_proof;
    const Bytes client_key = hmac(md, salted, "Client Key");
    const Bytes signature = hmac(md, digest(md, client_key), auth_message);
    Bytes proof(client_key.size());
    // The server undoes this XOR with the signature it computes itself, then hashes the resulting
    // client key to compare it. For one byte, 0x5a ^ 0x0f = 0x55, and 0x55 ^ 0x0f gives 0x5a back.
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
    const Bytes server_sig = hmac(md, hmac(md, salted, "Server Key"), auth_message);
    // Computed now because auth_message and salted are local to this step; kept as base64, the
    // form in which the final message carries its 'v' part.
    server_signature_ = base64_encode(server_sig);
    send_text(conn, std::string("<response xmlns='") + kSaslNs + "'>" +
                        b64(without_proof + ",p=" + base64_encode(proof)) + "</response>");
    return;
  }
  if (named(stanza, "success", kSaslNs)) {
    if (mechanism_ != "PLAIN") {
      // The server proves it knew the password too.
      bool ok = false;
      const std::string final_message = unb64(stanza_text_of(conn, stanza), ok);
      if (!ok || scram_part(final_message, 'v') != server_signature_) return finish("sasl");
    }
    // SASL requires a new stream after success. The flag is set first, so the next features lead
    // to the resume request.
    authenticated_ = true;
    xmpp_conn_open_stream_default(conn);
    return;
  }
  if (named(stanza, "failure", kSaslNs)) return finish("sasl");
  if (named(stanza, "resumed", kSmNs)) {
    // h_ is read before resumed_ is set, so resumed() never goes with an unread count.
    if (!read_count(xmpp_stanza_get_attribute(stanza, "h"), h_)) return finish("failed");
    resumed_ = true;
    return finish(nullptr);
  }
  if (named(stanza, "failed", kSmNs)) return finish("failed");
#else
  (void)conn;
  (void)stanza;
#endif
}

}  // namespace VOVAR
