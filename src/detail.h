// The words a report's `detail` takes: which case of its failure it was. R
// keys on them (R/conditions.R), and R/native.R lists them; they never change.
#ifndef PARLEY_DETAIL_H
#define PARLEY_DETAIL_H

#include <cstddef>

namespace VOVAR {

// One row per word: the enum's name is the word.
#define PARLEY_DETAILS(X)                                                          \
  /* finding the server */                                                         \
  X(resolve) X(resolve_timeout)                                                    \
  /* connecting and logging in */                                                  \
  X(refused) X(no_time) X(no_answer) X(login_timeout) X(targets_failed)            \
  X(tls_not_offered) X(certificate) X(tls_handshake) X(not_tls)                    \
  X(login_refused) X(channel_binding_required)                                     \
  /* the stream */                                                                 \
  X(stream_error) X(connection_lost) X(closed_in_login) X(reset_before_stream)     \
  /* a round's work */                                                             \
  X(unconfirmed) X(room_waiting) X(probe_waiting) X(invite_waiting)                \
  X(encryption_waiting) X(listen_waiting) X(room) X(upload)                                          \
  /* end-to-end encryption */                                                      \
  X(key_store) X(bad_device_list) X(device_list_hidden) X(no_devices)              \
  X(unusable_devices) X(no_trusted_device)

enum class Detail {
  none,  // nothing failed: ""
#define PARLEY_DETAIL_ENUM(word) word,
  PARLEY_DETAILS(PARLEY_DETAIL_ENUM)
#undef PARLEY_DETAIL_ENUM
};

// The word R sees; "" for none.
const char* detail_word(Detail detail);

// Every word, in the table's order (for the test that holds R/native.R's
// list to it).
extern const char* const kDetailWords[];
extern const std::size_t kDetailCount;

}  // namespace VOVAR

#endif
