/*
 * Runs the Signal protocol library for one account on top of a KeyStore, with OpenSSL doing the
 * cryptography. The constructor hands the library two sets of callbacks: a crypto provider, and
 * stores that read and write the KeyStore's maps directly and mark the core dirty, so that the
 * caller knows to save. Control goes from a SignalCore method into the library and back through
 * these callbacks, which find the core by the user pointer. On a new store ensure_keys must run
 * first, since the bundle and the sessions need the identity it makes. Expected trouble with one
 * device comes back as a result with words in `why`; failures of the library's own setup throw.
 * Built without PARLEY_HAVE_OMEMO, the constructor refuses and the other methods are stubs.
 */
#include "omemo_signal.h"

#ifdef PARLEY_HAVE_OMEMO

#include <curve.h>
#include <key_helper.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <signal_protocol.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace VOVAR {

namespace {

// One reference to a library object, released once.
struct Unref {
  // Fits only the library's reference-counted types, which begin with a signal_type_base. Buffers,
  // ciphers and builders are no such objects and need their own free functions, hence BufferFree
  // and CipherFree.
  void operator()(void* p) const {
    if (p) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// Zeroes the contents before freeing, because these buffers carry serialized private keys and
// decrypted message keys.
struct BufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_bzero_free(b); }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

// Copies, so the result outlives the buffer; the caller still owns `b`.
Bytes bytes_of(signal_buffer* b) {
  const std::uint8_t* d = signal_buffer_data(b);
  return Bytes(d, d + signal_buffer_len(b));
}

// The library reports errors as negative numbers, while zero and positive values (a count, a
// "found") are success, so only rc < 0 throws.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + " failed (" + std::to_string(rc) + ")");
}

// The crypto provider, on OpenSSL.
int random_cb(std::uint8_t* data, std::size_t len, void*) {
  // OpenSSL says 1 for success, the library wants 0 or a negative code; each callback here
  // translates between the two.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// The context goes to the library through `ctx` only when everything worked; on an error it is
// freed here and `ctx` is left alone. On success hmac_cleanup frees it.
int hmac_init(void** ctx, const std::uint8_t* key, std::size_t key_len, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so ours can go at once, whether or not
  // the context was made.
  EVP_MAC_free(mac);
  if (!c) return SG_ERR_NOMEM;
  // An array rather than a literal, because the parameter takes a non-const char*. Length 0 lets
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(c, key, key_len, params) != 1) {
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int hmac_update(void* ctx, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
int hmac_final(void* ctx, signal_buffer** output, void*) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &len, sizeof md) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(md, len);
  return *output ? 0 : SG_ERR_NOMEM;
}
void hmac_cleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512_init(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int sha512_update(void* ctx, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
// Hands over the digest and starts the context afresh in the same step. Without the second init, a
// later sha512_update on this context would fail, since OpenSSL takes no more data after final.
int sha512_final(void* ctx, signal_buffer** output, void*) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = static_cast<EVP_MD_CTX*>(ctx);
  // The library reuses the context after final.
  if (EVP_DigestFinal_ex(c, md, &len) != 1 || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(md, len);
  return *output ? 0 : SG_ERR_NOMEM;
}
void sha512_cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// The key length picks the AES variant: 16, 24 or 32 bytes for AES-128, -192 or -256. Another
// length or an unknown mode gives nullptr, which aes_run turns into SG_ERR_INVAL.
const EVP_CIPHER* aes_cipher(int cipher, std::size_t key_len) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    if (key_len == 16) return EVP_aes_128_cbc();
    if (key_len == 24) return EVP_aes_192_cbc();
    if (key_len == 32) return EVP_aes_256_cbc();
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    if (key_len == 16) return EVP_aes_128_ctr();
    if (key_len == 24) return EVP_aes_192_ctr();
    if (key_len == 32) return EVP_aes_256_ctr();
  }
  return nullptr;
}

// One path for both directions and both modes. CBC is padded and CTR is not, so CTR output is as
// long as its input. `output` is set only after the whole run succeeded.
int aes_run(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key,
            std::size_t key_len, const std::uint8_t* iv, std::size_t iv_len,
            const std::uint8_t* in, std::size_t in_len) {
  const EVP_CIPHER* c = aes_cipher(cipher, key_len);
  // Both modes take a 16-byte IV. The size limit keeps in_len, and the output with its padding,
  // within the int that OpenSSL counts in.
  if (!c || iv_len != 16 || in_len > 0x7fffff00) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  // Leaves room for padding, which adds 1 to 16 bytes in CBC: 20 bytes in become 32 out, 16 from
  // the update (n) and 16 from the final step (m).
  Bytes out(in_len + 32);
  int n = 0, m = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(in_len)) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // A decryption that fails at the padding has already written plaintext here, so the buffer is
    // wiped on this way out as well.
    wipe(out);
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out.data(), std::size_t(n + m));
  wipe(out);
  return *output ? 0 : SG_ERR_NOMEM;
}
int encrypt_cb(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
               const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* plaintext,
               std::size_t plaintext_len, void*) {
  return aes_run(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}
int decrypt_cb(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
               const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* ciphertext,
               std::size_t ciphertext_len, void*) {
  return aes_run(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

// Goes by name_len, as the address carries its length and its name need not end in a null byte.
// The addresses made below point straight into the caller's jid.
DeviceKey key_of(const signal_protocol_address* a) {
  return {std::string(a->name, a->name_len), a->device_id};
}

}  // namespace

// The library's stores, on the KeyStore; every change marks the core dirty.
struct SignalStoreCallbacks {
  // The user pointer is the SignalCore that the constructor registered. The callbacks keep no
  // copies of sessions or prekeys but look in the KeyStore each time; that is why open_message can
  // undo a decryption by putting the old maps back.
  static SignalCore& core(void* u) { return *static_cast<SignalCore*>(u); }
  static KeyStore& store(void* u) { return core(u).store_; }

  // Answers 1 when found, 0 when there is no session (no error: the library then starts a fresh
  // record) and negative when memory runs out. The buffer made here belongs to the library
  // afterwards.
  static int load_session(signal_buffer** record, signal_buffer** user_record,
                          const signal_protocol_address* a, void* u) {
    (void)user_record;
    const auto it = store(u).sessions.find(key_of(a));
    if (it == store(u).sessions.end()) return 0;
    *record = signal_buffer_create(it->second.data(), it->second.size());
    return *record ? 1 : SG_ERR_NOMEM;
  }
  // Returns how many devices of this address have a session, with their ids in a list that the
  // library takes over. None gives an empty list and 0.
  static int sub_device_sessions(signal_int_list** sessions, const char* name,
                                 std::size_t name_len, void* u) {
    const std::string jid(name, name_len);
    signal_int_list* list = signal_int_list_alloc();
    if (!list) return SG_ERR_NOMEM;
    int n = 0;
    for (const auto& [k, v] : store(u).sessions) {
      if (k.first == jid) {
        signal_int_list_push_back(list, k.second);
        ++n;
      }
    }
    *sessions = list;
    return n;
  }
  // The library calls this after each encryption or decryption that moved the session on,
  // replacing the record whole. The change is in memory only until the store is saved, which is
  // what dirty_ stands for.
  static int store_session(const signal_protocol_address* a, std::uint8_t* record,
                           std::size_t len, std::uint8_t*, std::size_t, void* u) {
    store(u).sessions[key_of(a)] = Bytes(record, record + len);
    core(u).dirty_ = true;
    return 0;
  }
  static int contains_session(const signal_protocol_address* a, void* u) {
    return store(u).sessions.count(key_of(a)) ? 1 : 0;
  }
  static int delete_session(const signal_protocol_address* a, void* u) {
    core(u).dirty_ = true;
    return store(u).sessions.erase(key_of(a)) ? 1 : 0;
  }
  static int delete_all_sessions(const char* name, std::size_t name_len, void* u) {
    const std::string jid(name, name_len);
    int n = 0;
    auto& s = store(u).sessions;
    // erase returns the next valid iterator, so the loop steps forward itself only when it kept an
    // entry.
    for (auto it = s.begin(); it != s.end();) {
      if (it->first.first == jid) {
        it = s.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    core(u).dirty_ = true;
    return n;
  }

  // An unknown id is an error here, unlike a missing session. load_signed gives the same code, so
  // decrypt_from has to find out which of the two keys was missing.
  static int load_pre_key(signal_buffer** record, std::uint32_t id, void* u) {
    const auto it = store(u).prekeys.find(id);
    if (it == store(u).prekeys.end()) return SG_ERR_INVALID_KEY_ID;
    *record = signal_buffer_create(it->second.data(), it->second.size());
    return *record ? 0 : SG_ERR_NOMEM;
  }
  static int store_pre_key(std::uint32_t id, std::uint8_t* record, std::size_t len, void* u) {
    store(u).prekeys[id] = Bytes(record, record + len);
    core(u).dirty_ = true;
    return 0;
  }
  static int contains_pre_key(std::uint32_t id, void* u) {
    return store(u).prekeys.count(id) ? 1 : 0;
  }
  // Called by the library once a key exchange on this prekey has been decrypted: it serves one
  // session only. The gap is filled by the next ensure_keys.
  static int remove_pre_key(std::uint32_t id, void* u) {
    core(u).dirty_ = true;
    return store(u).prekeys.erase(id) ? 0 : SG_ERR_INVALID_KEY_ID;
  }

  static int load_signed(signal_buffer** record, std::uint32_t id, void* u) {
    for (const SignedPreKey& s : store(u).signed_keys) {
      if (s.id == id) {
        *record = signal_buffer_create(s.record.data(), s.record.size());
        return *record ? 0 : SG_ERR_NOMEM;
      }
    }
    return SG_ERR_INVALID_KEY_ID;
  }
  // A known id keeps its place and timestamp and gets the new record; an unknown one goes to the
  // end with timestamp 0. ensure_keys does not come through here: it appends its own entry with
  // the time it was made, and reads the last entry as the newest.
  static int store_signed(std::uint32_t id, std::uint8_t* record, std::size_t len, void* u) {
    auto& keys = store(u).signed_keys;
    for (SignedPreKey& s : keys) {
      if (s.id == id) {
        s.record.assign(record, record + len);
        core(u).dirty_ = true;
        return 0;
      }
    }
    keys.push_back({id, 0, Bytes(record, record + len)});
    core(u).dirty_ = true;
    return 0;
  }
  static int contains_signed(std::uint32_t id, void* u) {
    for (const SignedPreKey& s : store(u).signed_keys) {
      if (s.id == id) return 1;
    }
    return 0;
  }
  static int remove_signed(std::uint32_t id, void* u) {
    auto& keys = store(u).signed_keys;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->id == id) {
        keys.erase(it);
        core(u).dirty_ = true;
        return 0;
      }
    }
    return SG_ERR_INVALID_KEY_ID;
  }

  static int identity_pair(signal_buffer** public_data, signal_buffer** private_data, void* u);
  static int registration(void* u, std::uint32_t* id) {
    *id = store(u).registration_id;
    return 0;
  }
  // Creates the peer entry when the device is new, and touches nothing but the identity of one
  // that exists, so a trust decision already made stays.
  static int save_identity(const signal_protocol_address* a, std::uint8_t* key, std::size_t len,
                           void* u) {
    PeerDevice& p = store(u).peers[key_of(a)];
    if (key) {
      p.identity.assign(key, key + len);
    } else {
      p.identity.clear();
    }
    core(u).dirty_ = true;
    return 0;
  }
  // Which devices get messages is decided before any is written to: here
  // only the key must match the one on record.
  static int is_trusted(const signal_protocol_address* a, std::uint8_t* key, std::size_t len,
                        void* u) {
    // A device without a recorded key passes, so the first key seen is accepted and then recorded
    // by save_identity. From then on a different key is refused, which surfaces as
    // SG_ERR_UNTRUSTED_IDENTITY in build_session and decrypt_from.
    const auto it = store(u).peers.find(key_of(a));
    if (it == store(u).peers.end() || it->second.identity.empty()) return 1;
    const PeerDevice& p = it->second;
    return p.identity.size() == len && std::memcmp(p.identity.data(), key, len) == 0 ? 1 : 0;
  }
};

struct SignalCore::State {
  signal_context* ctx = nullptr;
  signal_protocol_store_context* stores = nullptr;
  // The identity pair, deserialized once the store has one.
  Ref<ratchet_identity_key_pair> identity;
  // Members are destroyed after this body has run, so the identity is reset by hand to go before
  // the contexts. The store context was made on the signal context and goes before it. Null checks
  // cover a constructor that threw half way.
  ~State() {
    identity.reset();
    if (stores) signal_protocol_store_context_destroy(stores);
    if (ctx) signal_context_destroy(ctx);
  }
};

// Defined down here because it needs the complete State. The library becomes the owner of both
// buffers, so they are handed over only when both exist; if the second fails, the first is freed.
// Without an identity yet it reports SG_ERR_INVALID_KEY.
int SignalStoreCallbacks::identity_pair(signal_buffer** public_data,
                                        signal_buffer** private_data, void* u) {
  SignalCore& c = core(u);
  if (!c.state_->identity) return SG_ERR_INVALID_KEY;
  signal_buffer* pub = nullptr;
  signal_buffer* priv = nullptr;
  int rc = ec_public_key_serialize(&pub, ratchet_identity_key_pair_get_public(c.state_->identity.get()));
  if (rc < 0) return rc;
  rc = ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(c.state_->identity.get()));
  if (rc < 0) {
    signal_buffer_free(pub);
    return rc;
  }
  *public_data = pub;
  *private_data = priv;
  return 0;
}

// The contexts live in state_, a member already built when the first check runs, so a throw from
// any of them still frees what was made. The library keeps `this` as its user pointer: the object
// must stay at its address, and the store must outlive it.
SignalCore::SignalCore(KeyStore& store) : store_(store), state_(std::make_unique<State>()) {
  check(signal_context_create(&state_->ctx, this), "the encryption library's start");
  signal_crypto_provider provider{};
  provider.random_func = random_cb;
  provider.hmac_sha256_init_func = hmac_init;
  provider.hmac_sha256_update_func = hmac_update;
  provider.hmac_sha256_final_func = hmac_final;
  provider.hmac_sha256_cleanup_func = hmac_cleanup;
  provider.sha512_digest_init_func = sha512_init;
  provider.sha512_digest_update_func = sha512_update;
  provider.sha512_digest_final_func = sha512_final;
  provider.sha512_digest_cleanup_func = sha512_cleanup;
  provider.encrypt_func = encrypt_cb;
  provider.decrypt_func = decrypt_cb;
  check(signal_context_set_crypto_provider(state_->ctx, &provider), "the crypto provider");
  check(signal_protocol_store_context_create(&state_->stores, state_->ctx), "the key stores");

  using S = SignalStoreCallbacks;
  signal_protocol_session_store sessions{};
  sessions.load_session_func = S::load_session;
  sessions.get_sub_device_sessions_func = S::sub_device_sessions;
  sessions.store_session_func = S::store_session;
  sessions.contains_session_func = S::contains_session;
  sessions.delete_session_func = S::delete_session;
  sessions.delete_all_sessions_func = S::delete_all_sessions;
  sessions.user_data = this;
  signal_protocol_pre_key_store prekeys{};
  prekeys.load_pre_key = S::load_pre_key;
  prekeys.store_pre_key = S::store_pre_key;
  prekeys.contains_pre_key = S::contains_pre_key;
  prekeys.remove_pre_key = S::remove_pre_key;
  prekeys.user_data = this;
  signal_protocol_signed_pre_key_store signed_keys{};
  signed_keys.load_signed_pre_key = S::load_signed;
  signed_keys.store_signed_pre_key = S::store_signed;
  signed_keys.contains_signed_pre_key = S::contains_signed;
  signed_keys.remove_signed_pre_key = S::remove_signed;
  signed_keys.user_data = this;
  signal_protocol_identity_key_store identity{};
  identity.get_identity_key_pair = S::identity_pair;
  identity.get_local_registration_id = S::registration;
  identity.save_identity = S::save_identity;
  identity.is_trusted_identity = S::is_trusted;
  identity.user_data = this;
  check(signal_protocol_store_context_set_session_store(state_->stores, &sessions), "a store");
  check(signal_protocol_store_context_set_pre_key_store(state_->stores, &prekeys), "a store");
  check(signal_protocol_store_context_set_signed_pre_key_store(state_->stores, &signed_keys),
        "a store");
  check(signal_protocol_store_context_set_identity_key_store(state_->stores, &identity),
        "a store");

  // A store without an identity is no error: state_->identity stays empty until ensure_keys makes
  // the pair.
  if (!store_.identity.empty()) {
    ratchet_identity_key_pair* pair = nullptr;
    check(ratchet_identity_key_pair_deserialize(&pair, store_.identity.data(),
                                                store_.identity.size(), state_->ctx),
          "reading the identity key");
    state_->identity.reset(pair);
  }
}

// Defaulted here and not in the header, because destroying state_ needs the complete State.
SignalCore::~SignalCore() = default;

namespace {
const std::uint32_t kPrekeys = 100;
const std::uint32_t kMaxPrekeyId = 0xFFFFFF;  // the library's medium range

// Gives the library's serialized form, the one that bundles carry and curve_decode_point reads
// back.
Bytes serialized_public(ec_public_key* key) {
  signal_buffer* b = nullptr;
  check(ec_public_key_serialize(&b, key), "serializing a key");
  Buffer owned(b);
  return bytes_of(b);
}
}  // namespace

// Tops up whatever is missing, in an order that matters: the identity first, since it signs the
// signed prekey, then that key, then the one-time prekeys. Times are in seconds outside and
// milliseconds in the store. True means that something was made and the store needs saving; with
// everything fresh and 100 prekeys present it does nothing.
bool SignalCore::ensure_keys(double now, double rotate_after) {
  bool changed = false;
  const std::uint64_t now_ms = std::uint64_t(now * 1000);
  if (store_.identity.empty()) {
    ratchet_identity_key_pair* pair = nullptr;
    check(signal_protocol_key_helper_generate_identity_key_pair(&pair, state_->ctx),
          "making the identity key");
    state_->identity.reset(pair);
    signal_buffer* b = nullptr;
    check(ratchet_identity_key_pair_serialize(&b, pair), "serializing the identity key");
    Buffer owned(b);
    store_.identity = bytes_of(b);
    store_.identity_public = serialized_public(ratchet_identity_key_pair_get_public(pair));
    check(signal_protocol_key_helper_generate_registration_id(&store_.registration_id, 0,
                                                              state_->ctx),
          "making the registration id");
    // A device id in 1 .. 2^31 - 1.
    std::uint32_t id = 0;
    while (id == 0) {
      // Four random bytes with the top bit cleared, so the id also fits a signed 32-bit integer.
      // Bytes 80 00 00 05 (hex) give 5; 80 00 00 00 gives 0 and is drawn again.
      const Bytes r = random_bytes(4);
      id = ((std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) |
            (std::uint32_t(r[2]) << 8) | r[3]) & 0x7FFFFFFF;
    }
    store_.device_id = id;
    // All of this hung on an earlier identity: signed prekeys bear its signature and sessions were
    // agreed with it. Emptying the two key lists also makes the steps below fill them anew.
    store_.signed_keys.clear();
    store_.prekeys.clear();
    store_.next_prekey = 1;
    store_.sessions.clear();
    store_.published.clear();
    changed = true;
  }
  // The min keeps the unsigned subtraction from wrapping when the clock was set back: a key
  // stamped later than now has age 0 and is not stale. With rotate_after = 3600, a key is replaced
  // once it is more than 3,600,000 ms old.
  const bool stale = store_.signed_keys.empty() ||
                     double(now_ms - std::min(now_ms, store_.signed_keys.back().timestamp)) >
                         rotate_after * 1000;
  if (stale) {
    // Counts up from the newest id and wraps inside the library's range: 1 is followed by 2, and
    // 0xFFFFFF by 1, so 0 never comes up.
    const std::uint32_t id =
        store_.signed_keys.empty() ? 1 : (store_.signed_keys.back().id % kMaxPrekeyId) + 1;
    session_signed_pre_key* spk = nullptr;
    check(signal_protocol_key_helper_generate_signed_pre_key(&spk, state_->identity.get(), id,
                                                             now_ms, state_->ctx),
          "making the signed prekey");
    Ref<session_signed_pre_key> owned(spk);
    signal_buffer* b = nullptr;
    check(session_signed_pre_key_serialize(&b, spk), "serializing the signed prekey");
    Buffer ob(b);
    store_.signed_keys.push_back({id, now_ms, bytes_of(b)});
    // The one before stays for sessions begun on it; older ones go.
    while (store_.signed_keys.size() > 2) store_.signed_keys.erase(store_.signed_keys.begin());
    changed = true;
  }
  // Makes only as many as are missing. With 97 left and next_prekey at 101, count is 3, the new
  // ids are 101 to 103 and next_prekey becomes 104, so a used id does not come back until the
  // numbering starts over.
  if (store_.prekeys.size() < kPrekeys) {
    const unsigned int count = kPrekeys - std::uint32_t(store_.prekeys.size());
    // Starts over at 1 when unset or when the batch would leave the range: 16777200 + 100 is above
    // 16777215.
    if (store_.next_prekey == 0 || store_.next_prekey + count > kMaxPrekeyId) store_.next_prekey = 1;
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    check(signal_protocol_key_helper_generate_pre_keys(&head, store_.next_prekey, count,
                                                       state_->ctx),
          "making prekeys");
    for (auto* n = head; n; n = signal_protocol_key_helper_key_list_next(n)) {
      session_pre_key* k = signal_protocol_key_helper_key_list_element(n);
      signal_buffer* b = nullptr;
      if (session_pre_key_serialize(&b, k) < 0) continue;
      Buffer ob(b);
      store_.prekeys[session_pre_key_get_id(k)] = bytes_of(b);
    }
    signal_protocol_key_helper_key_list_free(head);
    store_.next_prekey += count;
    changed = true;
  }
  if (changed) dirty_ = true;
  return changed;
}

// The public side of the store, for others to build sessions from; no private key leaves it.
// ensure_keys must have run, because back() needs at least one signed prekey. The newest is
// offered, while the one before it is kept for decrypting only.
Bundle SignalCore::own_bundle() const {
  Bundle b;
  const SignedPreKey& s = store_.signed_keys.back();
  session_signed_pre_key* spk = nullptr;
  check(session_signed_pre_key_deserialize(&spk, s.record.data(), s.record.size(), state_->ctx),
        "reading the signed prekey");
  Ref<session_signed_pre_key> owned(spk);
  b.signed_id = s.id;
  b.signed_key = serialized_public(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)));
  const std::uint8_t* sig = session_signed_pre_key_get_signature(spk);
  b.signature.assign(sig, sig + session_signed_pre_key_get_signature_len(spk));
  b.identity = store_.identity_public;
  for (const auto& [id, rec] : store_.prekeys) {
    session_pre_key* k = nullptr;
    // One unreadable record is left out rather than making the whole bundle fail.
    if (session_pre_key_deserialize(&k, rec.data(), rec.size(), state_->ctx) < 0) continue;
    Ref<session_pre_key> ok(k);
    b.prekeys.emplace_back(id, serialized_public(ec_key_pair_get_public(session_pre_key_get_key_pair(k))));
  }
  return b;
}

// Starts a session from another device's published keys. The form is checked first, then each key
// decoded, and the library verifies the signature and the identity before it stores the session
// through store_session. On false `why` has words for the user. The Refs release this function's
// references on every return.
bool SignalCore::build_session(const std::string& jid, std::int32_t device, const Bundle& bundle,
                               std::string& why) {
  if (!plausible_public_key(bundle.identity) || !plausible_public_key(bundle.signed_key) ||
      bundle.signature.size() != 64 || bundle.prekeys.empty()) {
    why = "its bundle has keys of the wrong form";
    return false;
  }
  ec_public_key *identity = nullptr, *signed_key = nullptr, *prekey = nullptr;
  if (curve_decode_point(&identity, bundle.identity.data(), bundle.identity.size(), state_->ctx) < 0) {
    why = "its identity key cannot be read";
    return false;
  }
  Ref<ec_public_key> oi(identity);
  if (curve_decode_point(&signed_key, bundle.signed_key.data(), bundle.signed_key.size(),
                         state_->ctx) < 0) {
    why = "its signed prekey cannot be read";
    return false;
  }
  Ref<ec_public_key> os(signed_key);
  // A prekey at random, as every sender takes one.
  const Bytes r = random_bytes(4);
  // Four random bytes as one number, modulo the count: bytes 0, 0, 1, 5 make 261, which picks
  // entry 61 of 100. The check above for an empty list also keeps this from dividing by zero.
  const std::size_t pick = ((std::size_t(r[0]) << 24) | (std::size_t(r[1]) << 16) |
                            (std::size_t(r[2]) << 8) | r[3]) % bundle.prekeys.size();
  const auto& [prekey_id, prekey_bytes] = bundle.prekeys[pick];
  if (curve_decode_point(&prekey, prekey_bytes.data(), prekey_bytes.size(), state_->ctx) < 0) {
    why = "its prekey cannot be read";
    return false;
  }
  Ref<ec_public_key> op(prekey);
  session_pre_key_bundle* b = nullptr;
  if (session_pre_key_bundle_create(&b, 0, device, prekey_id, prekey, bundle.signed_id, signed_key,
                                    bundle.signature.data(), bundle.signature.size(),
                                    identity) < 0) {
    why = "its bundle cannot be used";
    return false;
  }
  Ref<session_pre_key_bundle> ob(b);
  // Borrows the jid's characters without copying them, so `jid` must live as long as the builder,
  // which is freed before the return.
  signal_protocol_address address{jid.data(), jid.size(), device};
  session_builder* builder = nullptr;
  check(session_builder_create(&builder, state_->stores, &address, state_->ctx), "a session");
  // Asks is_trusted about the identity key on the way, so a device that shows another key than the
  // recorded one is stopped here.
  const int rc = session_builder_process_pre_key_bundle(builder, b);
  session_builder_free(builder);
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) {
    why = "its identity key is not the one on record";
    return false;
  }
  if (rc < 0) {
    why = rc == SG_ERR_INVALID_KEY ? "its signed prekey's signature does not verify"
                                   : "its bundle cannot be used (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

// Encrypts a message's key for one device. Each call moves the session's sending chain on and
// stores it, so the store has to be saved before the result is sent: going back to the old state
// would use the same chain key twice. On false, `out` and `prekey` are untouched.
bool SignalCore::encrypt_for(const std::string& jid, std::int32_t device, const Bytes& key,
                             Bytes& out, bool& prekey, std::string& why) {
  signal_protocol_address address{jid.data(), jid.size(), device};
  session_cipher* cipher = nullptr;
  check(session_cipher_create(&cipher, state_->stores, &address, state_->ctx), "a cipher");
  ciphertext_message* message = nullptr;
  const int rc = session_cipher_encrypt(cipher, key.data(), key.size(), &message);
  session_cipher_free(cipher);
  if (rc < 0) {
    why = "encryption failed (" + std::to_string(rc) + ")";
    return false;
  }
  Ref<ciphertext_message> owned(message);
  // True until the other device has answered on this session, as the library repeats the key
  // exchange until then. The flag has to travel with the key, because the receiver parses the two
  // forms differently, as decrypt_from does.
  prekey = ciphertext_message_get_type(message) == CIPHERTEXT_PREKEY_TYPE;
  out = bytes_of(ciphertext_message_get_serialized(message));
  return true;
}


namespace {
// Sorts the library's codes into the results that open_message turns into words.
// SG_ERR_INVALID_KEY_ID has no case because decrypt_from deals with it earlier, where it can still
// see which key was meant.
SignalCore::Received received_from(int rc) {
  using R = SignalCore::Received;
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE: return R::replay;
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC: return R::bad_mac;
    case SG_ERR_NO_SESSION: return R::no_session;
    case SG_ERR_UNTRUSTED_IDENTITY: return R::identity_changed;
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
    case SG_ERR_INVALID_KEY: return R::malformed;
    default: return R::failed;
  }
}

struct CipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
}  // namespace

// Recovers the message's key material from one device's ciphertext; `prekey` says which of the two
// forms it has. Success changes the store: the session moves on, a prekey may be used up and an
// identity recorded. Nothing is undone here, so the caller takes a snapshot beforehand, as
// open_message does, and wipes `key` afterwards.
SignalCore::Received SignalCore::decrypt_from(const std::string& jid, std::int32_t device,
                                              const Bytes& message, bool prekey, Bytes& key,
                                              std::string& why) {
  signal_protocol_address address{jid.data(), jid.size(), device};
  session_cipher* c = nullptr;
  check(session_cipher_create(&c, state_->stores, &address, state_->ctx), "a cipher");
  std::unique_ptr<session_cipher, CipherFree> cipher(c);
  signal_buffer* plain = nullptr;
  int rc = 0;
  if (prekey) {
    pre_key_signal_message* m = nullptr;
    if (pre_key_signal_message_deserialize(&m, message.data(), message.size(), state_->ctx) < 0) {
      why = "its key exchange cannot be read";
      return Received::malformed;
    }
    Ref<pre_key_signal_message> owned(m);
    // Told apart before the library's one "no such key".
    if (pre_key_signal_message_has_pre_key_id(m) &&
        !store_.prekeys.count(pre_key_signal_message_get_pre_key_id(m)) &&
        !store_.sessions.count({jid, device})) {
      // A missing prekey matters only without a session. A sender repeats its key exchange until
      // we answer: of three messages on prekey 7, the first uses it up, and the other two find the
      // session it built and go on to the library.
      why = "it is a key exchange on our prekey " +
            std::to_string(pre_key_signal_message_get_pre_key_id(m)) +
            ", which is used up or replaced";
      return Received::prekey_gone;
    }
    rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), m, nullptr, &plain);
    if (rc == SG_ERR_INVALID_KEY_ID) {
      // Either kind of prekey may have been the missing one. If the signed prekey named in the
      // message is still in the store, it must have been the one-time prekey.
      const bool signed_known = [&] {
        for (const SignedPreKey& s : store_.signed_keys) {
          if (s.id == pre_key_signal_message_get_signed_pre_key_id(m)) return true;
        }
        return false;
      }();
      why = signed_known ? "it is a key exchange on a prekey we no longer have"
                         : "it is a key exchange on our signed prekey " +
                               std::to_string(pre_key_signal_message_get_signed_pre_key_id(m)) +
                               ", which was replaced";
      return signed_known ? Received::prekey_gone : Received::signed_gone;
    }
  } else {
    signal_message* m = nullptr;
    if (signal_message_deserialize(&m, message.data(), message.size(), state_->ctx) < 0) {
      why = "its message key cannot be read";
      return Received::malformed;
    }
    Ref<signal_message> owned(m);
    // Looked up before the library is asked, so that a missing session gets its own answer and not
    // a general decryption error.
    if (!store_.sessions.count({jid, device})) {
      why = "there is no session with this device, and the message is no key exchange";
      return Received::no_session;
    }
    rc = session_cipher_decrypt_signal_message(cipher.get(), m, nullptr, &plain);
  }
  if (rc < 0) {
    const Received r = received_from(rc);
    switch (r) {
      case Received::replay: why = "this message was already decrypted (a replay)"; break;
      case Received::bad_mac:
        why = "its message key does not verify (not written with this session's keys, or altered)";
        break;
      case Received::no_session:
        why = "there is no session with this device, and the message is no key exchange";
        break;
      case Received::identity_changed:
        why = "its identity key is not the one on record for this device";
        break;
      case Received::malformed: why = "its message key cannot be read"; break;
      default: why = "decryption failed (" + std::to_string(rc) + ")";
    }
    return r;
  }
  // Takes ownership only after success, then copies the key out; the library's buffer is zeroed as
  // it is freed.
  Buffer owned(plain);
  key = bytes_of(plain);
  return Received::ok;
}

}  // namespace VOVAR

#endif

#ifndef PARLEY_HAVE_OMEMO
#include <stdexcept>

namespace VOVAR {

// Without the library nothing is ever sealed: Encryption refuses to start.
struct SignalCore::State {};
// Always throws, so no SignalCore ever exists in this build. The definitions after it are there
// for the linker, and their results mean "nothing done" or failure.
SignalCore::SignalCore(KeyStore& store) : store_(store) {
  throw std::runtime_error("this build of Parley has no encryption");
}
SignalCore::~SignalCore() = default;
bool SignalCore::ensure_keys(double, double) { return false; }
Bundle SignalCore::own_bundle() const { return {}; }
bool SignalCore::build_session(const std::string&, std::int32_t, const Bundle&, std::string&) {
  return false;
}
bool SignalCore::encrypt_for(const std::string&, std::int32_t, const Bytes&, Bytes&, bool&,
                             std::string&) {
  return false;
}
SignalCore::Received SignalCore::decrypt_from(const std::string&, std::int32_t, const Bytes&, bool,
                                              Bytes&, std::string&) {
  return Received::failed;
}

}  // namespace VOVAR
#endif
