// Reading what comes back: one received OMEMO message (legacy axolotl, as the
// phones send it) decrypted with the account's keys. A key exchange builds
// the session and uses up our one-time prekey; an ordinary message on a
// session we began completes its handshake. The store is on disk before the
// text is handed out, and nothing of a message that fails is kept.
#ifndef PARLEY_OMEMO_OPEN_H
#define PARLEY_OMEMO_OPEN_H

#include <strophe.h>

#include <cstdint>
#include <string>

#include "clock.h"

namespace VOVAR {

class KeyStore;
class SignalCore;

struct OpenedMessage {
  bool ok = false;
  std::string plaintext;
  std::string from;         // the sender's bare address ("" when none)
  std::int32_t device = 0;  // the sending device (the header's sid; 0 when none)
  // When not ok, "word: words". The words: not_encrypted, malformed, no_keys,
  // not_for_this_device, untrusted, undecided, no_session, prekey_gone,
  // signed_prekey_gone, bad_mac, replay, identity_changed, bad_payload,
  // key_transport (a message with keys only; its session is kept), not_text,
  // key_store, failed.
  std::string error;
  std::string notice;  // the store's own (one set aside), when opened here
};

// Opens `message` with `store`, on which `core` runs. On success the store
// has been saved; on failure nothing of the message is in it.
OpenedMessage open_message(KeyStore& store, SignalCore& core, xmpp_stanza_t* message);

// The same with the account's store in `dir`, its lock waited for until
// `deadline`.
OpenedMessage open_message(const std::string& dir, const std::string& account,
                           xmpp_stanza_t* message, Clock::time_point deadline);

}  // namespace VOVAR

#endif
