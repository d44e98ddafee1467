#include "omemo_open.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "omemo_crypto.h"
#include "omemo_signal.h"
#include "omemo_store.h"
#include "omemo_xml.h"
#include "stanza.h"
#include "text_check.h"

namespace VOVAR {

namespace {

// What a decryption may change, put back when the message turns out bad:
// the library writes the session's new state before the payload is checked.
struct Snapshot {
  explicit Snapshot(const KeyStore& s, const SignalCore& c)
      : sessions(s.sessions), prekeys(s.prekeys), peers(s.peers), signed_keys(s.signed_keys),
        next_prekey(s.next_prekey), dirty(c.dirty()) {}
  void restore(KeyStore& s, SignalCore& c) const {
    s.sessions = sessions;
    s.prekeys = prekeys;
    s.peers = peers;
    s.signed_keys = signed_keys;
    s.next_prekey = next_prekey;
    if (!dirty) c.saved();
  }
  std::map<DeviceKey, Bytes> sessions;
  std::map<std::uint32_t, Bytes> prekeys;
  std::map<DeviceKey, PeerDevice> peers;
  std::vector<SignedPreKey> signed_keys;
  std::uint32_t next_prekey;
  bool dirty;
};

OpenedMessage refused(OpenedMessage r, const std::string& word, const std::string& why) {
  r.ok = false;
  r.error = word + ": " + why;
  return r;
}

const char* word_of(SignalCore::Received r) {
  using R = SignalCore::Received;
  switch (r) {
    case R::ok: return "ok";
    case R::malformed: return "malformed";
    case R::no_session: return "no_session";
    case R::prekey_gone: return "prekey_gone";
    case R::signed_gone: return "signed_prekey_gone";
    case R::bad_mac: return "bad_mac";
    case R::replay: return "replay";
    case R::identity_changed: return "identity_changed";
    case R::failed: break;
  }
  return "failed";
}

std::string devices_arg(const KeyStore& store, const std::string& jid) {
  return jid == store.account() ? "own = TRUE" : "\"" + jid + "\"";
}

// The rules the sending side applies to a device (Encryption::eligible), and
// to a device it has not seen yet (after a verification it waits for the
// user). "" when the device may be heard.
std::string distrust(const KeyStore& store, const std::string& jid, std::int32_t device,
                     std::string& word) {
  // The account's own devices are vouched for by any verification.
  const bool own = jid == store.account();
  bool verified = false, any_verified = false;
  for (const auto& [k, p] : store.peers) {
    if (k.first == jid && p.listed && p.trust == Trust::verified) verified = true;
    if ((own || k.first == jid) && p.trust == Trust::verified) any_verified = true;
  }
  const std::string name = "device " + std::to_string(device) + " of " + jid;
  const auto it = store.peers.find({jid, device});
  if (it == store.peers.end()) {
    if (!any_verified) return "";
    word = "undecided";
    // Not recorded here: the next send fetches its keys, and says so.
    return name + " is new since a fingerprint was verified, and is read once you trust it " +
           "(after the next encrypted send to " + jid + ", parley_devices(" + devices_arg(store, jid) +
           ") shows its fingerprint)";
  }
  switch (it->second.trust) {
    case Trust::verified: return "";
    case Trust::blind:
      if (!verified) return "";
      word = "untrusted";
      return name + " is not verified, and another of theirs is: parley_trust() it to read it";
    case Trust::untrusted:
      word = "untrusted";
      return name + " was excluded (parley_trust(trust = FALSE))";
    case Trust::undecided:
      word = "undecided";
      return name + " waits for your trust: see parley_devices(" + devices_arg(store, jid) +
             "), then parley_trust()";
  }
  word = "untrusted";
  return name + " is not trusted";
}

// The checks before any key is touched: who sent it, whether it is for this
// device, and whether its sender may be heard. False with `r` refused.
bool screen(const KeyStore& store, xmpp_stanza_t* message, OpenedMessage& r, Encrypted& e) {
  const char* from = xmpp_stanza_get_from(message);
  if (!from || !*from) return r = refused(r, "malformed", "the message names no sender"), false;
  r.from = jid_bare(from);
  const char* type = xmpp_stanza_get_type(message);
  if (type && std::strcmp(type, "error") == 0) {
    return r = refused(r, "malformed", "it is an error reply, not a message"), false;
  }
  if (type && std::strcmp(type, "groupchat") == 0) {
    return r = refused(r, "malformed", "encrypted room messages are not read"), false;
  }
  if (store.empty()) {
    r = refused(r, "no_keys",
                "this account has no encryption device yet (its first encrypted send makes one)");
    return false;
  }
  std::string why;
  if (!read_encrypted(message, store.device_id, e, why)) {
    const bool plain = !xmpp_stanza_get_child_by_ns(message, kOmemoNs);
    return r = refused(r, plain ? "not_encrypted" : "malformed", why), false;
  }
  r.device = e.sender;
  if (!e.for_us) {
    r = refused(r, "not_for_this_device",
                "it carries keys for " + std::to_string(e.keys) + " devices, none for this one (" +
                    std::to_string(store.device_id) + "): the sender did not know this device yet");
    return false;
  }
  std::string word;
  why = distrust(store, r.from, e.sender, word);
  if (!why.empty()) return r = refused(r, word, why), false;
  return true;
}

// The message key and then the tag, as we send them; older clients put the
// tag after the payload. False when the material fits neither.
bool split_material(const Bytes& material, const Encrypted& e, Bytes& key, Bytes& tag,
                    Bytes& ciphertext) {
  ciphertext = e.payload;
  if (material.size() == 32) {
    key.assign(material.begin(), material.begin() + 16);
    tag.assign(material.begin() + 16, material.end());
    return true;
  }
  if (material.size() == 16 && ciphertext.size() >= 16) {
    key = material;
    tag.assign(ciphertext.end() - 16, ciphertext.end());
    ciphertext.resize(ciphertext.size() - 16);
    return true;
  }
  // A key transport message carries a bare 16-byte key and no payload.
  return !e.has_payload && material.size() == 16;
}

// The text, once the state it left is on disk; refused when it cannot be.
OpenedMessage keep(KeyStore& store, SignalCore& core, const Snapshot& before, const Encrypted& e,
                   Bytes& plain, OpenedMessage r, double now) {
  store.peers[{r.from, e.sender}].last_seen = now;
  try {
    // The prekey it used up is replaced, for the next bundle published.
    core.ensure_keys(now, kSignedPrekeyLifetime);
    store.save();
  } catch (const std::exception& x) {
    // Read but not saved, the message could be read again and its prekey
    // taken twice: it is as if it never came.
    wipe(plain);
    before.restore(store, core);
    return refused(r, "key_store", std::string("the encryption keys could not be saved (") +
                                       x.what() + "), so the message was not read");
  }
  core.saved();
  if (!e.has_payload) {
    return refused(r, "key_transport", "it carries keys only, no text (it completes a key exchange)");
  }
  r.plaintext.assign(plain.begin(), plain.end());
  wipe(plain);
  try {
    check_xml_text(r.plaintext, "the text");
  } catch (const std::invalid_argument&) {
    r.plaintext.clear();
    return refused(r, "not_text", "it decrypted to bytes that are no UTF-8 text");
  }
  r.ok = true;
  return r;
}

}  // namespace

OpenedMessage open_message(KeyStore& store, SignalCore& core, xmpp_stanza_t* message) {
  OpenedMessage r;
  Encrypted e;
  if (!screen(store, message, r, e)) return r;
  const Snapshot before(store, core);
  const double now = double(std::time(nullptr));
  if (!store.peers.count({r.from, e.sender})) {
    // Heard before seen in a list: the next device list says whether it is.
    PeerDevice& p = store.peers[{r.from, e.sender}];
    p.first_seen = now;
    p.listed = false;
  }
  Bytes material;
  std::string why;
  SignalCore::Received got = SignalCore::Received::failed;
  try {
    got = core.decrypt_from(r.from, e.sender, e.key, e.prekey, material, why);
  } catch (...) {
    before.restore(store, core);
    throw;
  }
  if (got != SignalCore::Received::ok) {
    before.restore(store, core);
    return refused(r, word_of(got), why);
  }
  Bytes key, tag, ciphertext;
  const bool split = split_material(material, e, key, tag, ciphertext);
  const std::size_t size = material.size();
  wipe(material);
  if (!split) {
    before.restore(store, core);
    return refused(r, "malformed", "its message key is " + std::to_string(size) +
                                       " bytes, not 16 of key and 16 of tag");
  }
  Bytes plain;
  if (e.has_payload && !aes_gcm_decrypt(key, e.iv, ciphertext, tag, plain)) {
    wipe(key);
    before.restore(store, core);
    return refused(r, "bad_payload",
                   "its payload does not decrypt with its key (altered, or not the one the key "
                   "was sent with)");
  }
  wipe(key);
  return keep(store, core, before, e, plain, r, now);
}

OpenedMessage open_message(const std::string& dir, const std::string& account,
                           xmpp_stanza_t* message, Clock::time_point deadline) {
  OpenedMessage r;
  std::unique_ptr<KeyStore> store;
  try {
    store = std::make_unique<KeyStore>(dir, jid_bare(account), deadline);
  } catch (const std::exception& x) {
    const char* from = xmpp_stanza_get_from(message);
    if (from) r.from = jid_bare(from);
    return refused(r, "key_store", x.what());
  }
  std::string notice = store->notice();
  try {
    SignalCore core(*store);
    r = open_message(*store, core, message);
  } catch (const std::exception& x) {
    const char* from = xmpp_stanza_get_from(message);
    r = OpenedMessage{};
    if (from) r.from = jid_bare(from);
    r = refused(r, "failed", x.what());
  }
  r.notice = notice;
  return r;
}

}  // namespace VOVAR
