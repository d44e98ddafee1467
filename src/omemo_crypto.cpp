/*
 * Turns bytes into base64 or hex text, reads base64 and decimal numbers strictly, and encrypts
 * with AES-GCM through OpenSSL. The text helpers and wipe() exist in every build, while a build
 * without encryption gets substitutes that throw or return false. Encryption reports failure by
 * throwing; the readers and decryption return false, and their output counts only after true.
 */
#include "omemo_crypto.h"

#include <stdexcept>

#ifdef PARLEY_HAVE_OMEMO
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace VOVAR {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'A' gives 0, 'a' 26, '0' 52; -1 marks a character outside it, '='
// included.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Packs three bytes into 24 bits and writes them as four symbols, with '=' for missing bytes. The
// single byte 0x4D becomes 0x4D0000, whose sextets 19 and 16 give "TQ==".
std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = (std::uint32_t(data[i]) << 16) |
                            (i + 1 < size ? std::uint32_t(data[i + 1]) << 8 : 0) |
                            (i + 2 < size ? std::uint32_t(data[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Accepts one spelling per value, apart from white space. "TQ==" collects 12 bits, gives out the
// byte 0x4D and keeps 4 zero bits, which match two '='. More than `limit` bytes is a failure, and
// `out` may then hold a part.
bool base64_decode(const std::string& text, Bytes& out, std::size_t limit) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0, pad = 0;
  std::size_t symbols = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      if (pad > 2) return false;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    const int v = sextet(c);
    if (v < 0) return false;
    ++symbols;
    // Old bits run off the top of `acc` harmlessly: at most 12 of the lowest are still unread.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out.size() >= limit) return false;
      out.push_back(std::uint8_t((acc >> bits) & 0xFF));
    }
  }
  if (symbols % 4 != 0) return false;
  // The bits left over must be zero, and the padding must match them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  if ((pad == 1 && bits != 2) || (pad == 2 && bits != 4) || (pad == 0 && bits != 0)) return false;
  return true;
}

bool read_decimal(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Checks before multiplying, so `out` cannot overflow. With a max of 255, "256" stops at its
    // last digit, as 25 > (255 - 6) / 10 = 24, while "255" passes with 25 against 25.
    if (out > (max - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Written through a volatile pointer, or the compiler could drop the zeroing of memory about to be
// released. The vector is empty afterwards.
void wipe(Bytes& b) noexcept {
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
  b.clear();
}

#ifdef PARLEY_HAVE_OMEMO

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes from OpenSSL");
  }
  return b;
}

namespace {
// Frees the context on each way out, exceptions included. The allocation may fail, so users check
// `c` first.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
// The key's size picks the cipher: 16 bytes or 32; null for others.
const EVP_CIPHER* gcm_for(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_gcm();
  if (key_size == 32) return EVP_aes_256_gcm();
  return nullptr;
}
}  // namespace

Sealed aes_gcm_encrypt(const Bytes& key, const Bytes& iv, const std::uint8_t* data,
                       std::size_t size) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  CipherCtx ctx;
  // OpenSSL takes lengths as int, hence the upper bound on the size.
  if (!cipher || iv.size() != 12 || !ctx.c || size > 0x7fffffff) {
    throw std::runtime_error("AES-GCM: bad key, IV or size");
  }
  Sealed out;
  out.ciphertext.resize(size);
  out.tag.resize(16);
  int len = 0;
  // The order matters: the cipher first, then the IV length, and only then the key and IV, which
  // are read by that length. The tag exists only after the final step.
  if (EVP_EncryptInit_ex(ctx.c, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, key.data(), iv.data()) != 1 ||
      (size > 0 &&
       EVP_EncryptUpdate(ctx.c, out.ciphertext.data(), &len, data, static_cast<int>(size)) != 1) ||
      EVP_EncryptFinal_ex(ctx.c, out.ciphertext.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  return out;
}

// False for bad sizes, an OpenSSL failure or a tag that does not match. The final step checks the
// tag, so it is set before that.
bool aes_gcm_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext,
                     const Bytes& tag, Bytes& plain) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  CipherCtx ctx;
  if (!cipher || iv.size() != 12 || tag.size() != 16 || !ctx.c || ciphertext.size() > 0x7fffffff) {
    return false;
  }
  plain.assign(ciphertext.size(), 0);
  int len = 0;
  // A copy, because the control call takes a pointer to non-const data.
  Bytes t = tag;
  if (EVP_DecryptInit_ex(ctx.c, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, key.data(), iv.data()) != 1 ||
      (!ciphertext.empty() &&
       EVP_DecryptUpdate(ctx.c, plain.data(), &len, ciphertext.data(),
                         static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, plain.data() + len, &len) != 1) {
    // The text was decrypted before its tag was checked, so on failure none of it may reach the
    // caller.
    wipe(plain);
    return false;
  }
  return true;
}

#else

Bytes random_bytes(std::size_t) { throw std::runtime_error("built without encryption"); }
Sealed aes_gcm_encrypt(const Bytes&, const Bytes&, const std::uint8_t*, std::size_t) {
  throw std::runtime_error("built without encryption");
}
bool aes_gcm_decrypt(const Bytes&, const Bytes&, const Bytes&, const Bytes&, Bytes&) {
  return false;
}

#endif

}  // namespace VOVAR
