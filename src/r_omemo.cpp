// R's view of the end-to-end encryption keys: whether this build has them,
// what the store knows of a recipient's devices, and the user's trust.
#include <Rcpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "omemo.h"
#include "omemo_crypto.h"
#include "omemo_store.h"
#include "r_list.h"
#include "stanza.h"

namespace {

std::unique_ptr<VOVAR::KeyStore> open_store(SEXP dir, SEXP account) {
  // Another process's call may hold the lock for its budget.
  return std::make_unique<VOVAR::KeyStore>(Rcpp::as<std::string>(dir),
                                           VOVAR::jid_bare(Rcpp::as<std::string>(account)),
                                           VOVAR::Clock::now() + std::chrono::seconds(5));
}

}  // namespace

extern "C" SEXP parley_omemo_built() { return Rf_ScalarLogical(VOVAR::omemo_built()); }

// Why the key directory may not be used; "" when it may.
extern "C" SEXP parley_omemo_dir_problem(SEXP dir) {
  BEGIN_RCPP
  return utf8(VOVAR::key_dir_problem(Rcpp::as<std::string>(dir)));
  END_RCPP
}

// The account's own device and fingerprint (NA before its first encrypted
// send), and what the store knows of `to`'s devices, one row each.
extern "C" SEXP parley_omemo_devices(SEXP dir, SEXP account, SEXP to) {
  BEGIN_RCPP
  auto store = open_store(dir, account);
  const auto whose = VOVAR::jid_bare(Rcpp::as<std::string>(to));
  Rcpp::NumericVector device, first_seen, last_seen;
  Rcpp::CharacterVector fingerprint, trust;
  Rcpp::LogicalVector listed;
  for (const auto& [key, p] : store->peers) {
    if (key.first != whose) continue;
    device.push_back(key.second);
    fingerprint.push_back(Rcpp::String(
        p.identity.empty() ? NA_STRING : utf8_chars(VOVAR::fingerprint_of(p.identity))));
    trust.push_back(VOVAR::trust_word(p.trust));
    first_seen.push_back(p.first_seen);
    last_seen.push_back(p.last_seen);
    listed.push_back(p.listed);
  }
  const bool keys = !store->empty();
  return Rcpp::List::create(
      Rcpp::Named("own_device") = keys ? double(store->device_id) : NA_REAL,
      Rcpp::Named("own_fingerprint") =
          Rcpp::String(keys ? utf8_chars(VOVAR::fingerprint_of(store->identity_public)) : NA_STRING),
      Rcpp::Named("notice") = Rcpp::String(utf8_chars(store->notice())),
      Rcpp::Named("devices") = Rcpp::List::create(
          Rcpp::Named("device") = device, Rcpp::Named("fingerprint") = fingerprint,
          Rcpp::Named("trust") = trust, Rcpp::Named("first_seen") = first_seen,
          Rcpp::Named("last_seen") = last_seen, Rcpp::Named("listed") = listed));
  END_RCPP
}

// Marks every device of `to` with `fingerprint` verified (trust TRUE) or
// untrusted (FALSE); returns how many it marked.
extern "C" SEXP parley_omemo_trust(SEXP dir, SEXP account, SEXP to, SEXP fingerprint,
                                   SEXP trust) {
  BEGIN_RCPP
  auto store = open_store(dir, account);
  const auto whose = VOVAR::jid_bare(Rcpp::as<std::string>(to));
  const auto print = Rcpp::as<std::string>(fingerprint);
  const bool yes = Rcpp::as<bool>(trust);
  int marked = 0;
  for (auto& [key, p] : store->peers) {
    if (key.first != whose || p.identity.empty() || VOVAR::fingerprint_of(p.identity) != print) {
      continue;
    }
    p.trust = yes ? VOVAR::Trust::verified : VOVAR::Trust::untrusted;
    ++marked;
  }
  if (marked > 0) store->save();
  return Rf_ScalarInteger(marked);
  END_RCPP
}

// Encrypts the file `path` into `out` (AES-256-GCM, a fresh key and IV; the
// tag follows the ciphertext, as aesgcm:// readers expect); returns the URL
// fragment: hex of IV, then key.
extern "C" SEXP parley_seal_file(SEXP path, SEXP out) {
  BEGIN_RCPP
  const auto from = Rcpp::as<std::string>(path);
  const auto to = Rcpp::as<std::string>(out);
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the file");
  const VOVAR::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the file");
  VOVAR::Bytes key = VOVAR::random_bytes(32);
  const VOVAR::Bytes iv = VOVAR::random_bytes(12);
  const VOVAR::Sealed sealed = VOVAR::aes_gcm_encrypt(key, iv, data.data(), data.size());
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write the encrypted copy");
  bool ok = VOVAR::write_all(fd, sealed.ciphertext.data(), sealed.ciphertext.size()) &&
            VOVAR::write_all(fd, sealed.tag.data(), sealed.tag.size());
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(to.c_str());
    throw std::runtime_error("cannot write the encrypted copy");
  }
  const std::string fragment = VOVAR::hex(iv) + VOVAR::hex(key);
  VOVAR::wipe(key);
  return Rcpp::wrap(fragment);
  END_RCPP
}
