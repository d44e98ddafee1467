// The cryptography under end-to-end encryption, on OpenSSL: the provider the
// Signal library asks for, the AES-GCM of message payloads and files, and a
// strict base64.
#ifndef PARLEY_OMEMO_CRYPTO_H
#define PARLEY_OMEMO_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VOVAR {

using Bytes = std::vector<std::uint8_t>;

// Random bytes from OpenSSL's generator; throws when it has none.
Bytes random_bytes(std::size_t n);

// AES-GCM with a 16-byte tag; key 16 or 32 bytes, IV 12 bytes.
struct Sealed {
  Bytes ciphertext, tag;
};
Sealed aes_gcm_encrypt(const Bytes& key, const Bytes& iv, const std::uint8_t* data,
                       std::size_t size);
// False when the tag does not match (or the input is malformed).
bool aes_gcm_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext,
                     const Bytes& tag, Bytes& plain);

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
// Whitespace is skipped; anything else outside the alphabet, bad padding or a
// result longer than `limit` bytes fails.
bool base64_decode(const std::string& text, Bytes& out, std::size_t limit = 1 << 20);

// Digits only, no sign or space, at most `max`.
bool read_decimal(const std::string& text, std::uint64_t max, std::uint64_t& out);

std::string hex(const std::uint8_t* data, std::size_t size);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Wipes a buffer the compiler may not optimise away.
void wipe(Bytes& b) noexcept;

}  // namespace VOVAR

#endif
