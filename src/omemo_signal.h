// The Signal library's side of end-to-end encryption: its context on OpenSSL,
// its stores on a KeyStore, key generation, sessions built from bundles and
// per-device encryption. Built only with the library (PARLEY_HAVE_OMEMO).
#ifndef PARLEY_OMEMO_SIGNAL_H
#define PARLEY_OMEMO_SIGNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "omemo_crypto.h"
#include "omemo_store.h"

namespace VOVAR {

// A device's published keys, as read from its bundle (each key with its type
// byte, 33 bytes; the signature 64).
struct Bundle {
  std::uint32_t signed_id = 0;
  Bytes signed_key, signature, identity;
  std::vector<std::pair<std::uint32_t, Bytes>> prekeys;
};

class SignalCore {
 public:
  explicit SignalCore(KeyStore& store);
  ~SignalCore();
  SignalCore(const SignalCore&) = delete;
  SignalCore& operator=(const SignalCore&) = delete;

  // A new store gets its device id, identity, signed prekey and prekeys; a
  // signed prekey older than `rotate_after` seconds is replaced (the old one
  // kept for messages already under way). True when the bundle changed.
  bool ensure_keys(double now, double rotate_after);
  // What the account publishes for this device.
  Bundle own_bundle() const;
  // Builds a session with `device` of `jid` from its bundle, on a prekey
  // chosen at random; false with `why` when the bundle cannot be used.
  bool build_session(const std::string& jid, std::int32_t device, const Bundle& bundle,
                     std::string& why);
  // Encrypts `key` (the payload's key and tag) for one device with a session;
  // `prekey`: the message still carries the key exchange.
  bool encrypt_for(const std::string& jid, std::int32_t device, const Bytes& key, Bytes& out,
                   bool& prekey, std::string& why);
  // What became of a key received from a device.
  enum class Received {
    ok,
    malformed,         // not a message the library reads
    no_session,        // an ordinary message, and no session with the device
    prekey_gone,       // a key exchange on a one-time prekey we no longer have
    signed_gone,       // ... on a signed prekey we no longer have
    bad_mac,           // not written with the session's keys (or altered)
    replay,            // a counter already taken
    identity_changed,  // the device's identity key is not the one on record
    failed
  };
  // Decrypts `message`, the key `device` of `jid` sent us (a key exchange
  // when `prekey`, which builds the session and uses up our one-time prekey).
  // On ok, `key` is what it carried and the store holds the session's new
  // state, not saved yet; otherwise `why` says what went wrong.
  Received decrypt_from(const std::string& jid, std::int32_t device, const Bytes& message,
                        bool prekey, Bytes& key, std::string& why);
  // A store changed by the library since the last save.
  bool dirty() const { return dirty_; }
  void saved() { dirty_ = false; }

  struct State;  // the library's handles

 private:
  KeyStore& store_;
  std::unique_ptr<State> state_;
  bool dirty_ = false;
  friend struct SignalStoreCallbacks;
};

// Signed prekeys are replaced weekly, as the clients do.
constexpr double kSignedPrekeyLifetime = 7 * 24 * 3600.0;

// Whether a public key, as published, has the form the library takes.
bool plausible_public_key(const Bytes& key);

}  // namespace VOVAR

#endif
