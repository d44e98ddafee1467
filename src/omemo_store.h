// One account's end-to-end encryption keys on disk: its identity, prekeys,
// sessions, what it knows of its peers' devices. One file per account, written
// whole to a new file and renamed over the old one, so that a crash leaves the
// old or the new state, never half of one; a lock beside it keeps two
// processes of the same account apart.
#ifndef PARLEY_OMEMO_STORE_H
#define PARLEY_OMEMO_STORE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "omemo_crypto.h"

namespace VOVAR {

// How far a peer's device is trusted. "blind": trusted because nobody
// verified any device of that address yet; "undecided": seen after a
// verification, and gets nothing until trusted.
enum class Trust { blind, verified, untrusted, undecided };
const char* trust_word(Trust t);
bool trust_from_word(const std::string& w, Trust& t);

struct PeerDevice {
  Bytes identity;  // the serialized public identity key (0x05 and 32 bytes); empty: not fetched
  Trust trust = Trust::blind;
  double first_seen = 0, last_seen = 0;  // seconds since the epoch
  bool listed = true;  // in the address's last device list
};

struct SignedPreKey {
  std::uint32_t id = 0;
  std::uint64_t timestamp = 0;  // milliseconds
  Bytes record;                 // serialized by the Signal library
};

using DeviceKey = std::pair<std::string, std::int32_t>;  // bare address, device id

class KeyStore {
 public:
  // Takes the account's lock (waiting for another process until `deadline`),
  // then reads its file. A missing file is a new store; a damaged one, or
  // another account's, is set aside (its name gains ".damaged") and a new one
  // begun, which `notice()` says. Throws when the lock or the directory
  // cannot be had, or the directory or the file is not safe to use.
  KeyStore(const std::string& dir, const std::string& account, Clock::time_point deadline);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Writes the whole store atomically (0600). Throws when it cannot.
  void save();
  bool empty() const { return identity.empty(); }
  const std::string& notice() const { return notice_; }
  const std::string& path() const { return path_; }
  const std::string& account() const { return account_; }

  std::uint32_t device_id = 0, registration_id = 0;
  Bytes identity;         // the identity key pair, serialized by the Signal library
  Bytes identity_public;  // its public key, serialized
  std::vector<SignedPreKey> signed_keys;  // oldest first; the last is published
  std::map<std::uint32_t, Bytes> prekeys;
  std::uint32_t next_prekey = 1;
  std::map<DeviceKey, Bytes> sessions;
  std::map<DeviceKey, PeerDevice> peers;
  std::string published;  // a digest of the bundle last published
  // Devices of this account whose keys were set aside: they leave its list.
  std::set<std::int32_t> retired;

 private:
  bool read(const std::string& text, std::string& owner);
  void set_aside(const std::string& text, const std::string& notice);
  void forget_old_set_aside();
  void clear();
  std::string account_, path_, lock_path_;
  int lock_fd_ = -1;
  std::string notice_;
};

// Why `dir` may not hold keys (empty when it may): it, and every directory
// above it up to the user's home, must belong to the user (or, above it, to
// root) and be writable by nobody else, lest another user swap a file in.
std::string key_dir_problem(const std::string& dir);

// The largest store read; a bigger file is not one of ours.
constexpr std::size_t kMaxStoreBytes = 32u << 20;
// How long a store set aside is kept, for a look at what went wrong.
constexpr double kKeepSetAsideSeconds = 7 * 24 * 3600.0;

// The file name of an account's store: the bare address with every byte
// outside [A-Za-z0-9@._-] (and a leading dot) percent-encoded.
std::string store_file_name(const std::string& account);

// Writes all of `data` to `fd` (retrying short writes); false on an error.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);

// Identity-key fingerprint as shown to users: hex of the 32-byte key, without
// the type byte.
std::string fingerprint_of(const Bytes& public_key);

}  // namespace VOVAR

#endif
