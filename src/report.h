// What one call tells its caller: how it ended, and each text's fate.
#ifndef PARLEY_REPORT_H
#define PARLEY_REPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "detail.h"

namespace VOVAR {

// Why a session ended without doing its job, for the callers that ask.
enum class Failure { none, resolve, connect, tls, auth, stream, timeout, room, upload, encryption };

// The whole report of one call, for the caller that wants one. `detail` says
// which case of `failure` it was, in a word that never changes (R keys on
// it); `what` says it in words, for the message. What a feature found (a
// probe's facts, an invitation's) stays with that feature.
struct Report {
  Failure failure = Failure::none;
  std::string detail;
  std::string what;        // what failed, in words
  std::string host;        // where, when it matters
  std::string condition;   // the server's condition, when it gave one
  std::string text;        // and its text
  std::string domain;
  std::string endpoint;  // "host:port" of `host`, to quote in a hint
  // Each address that was tried and failed, in order: "where: what".
  std::vector<std::string> tried;
  std::string id_prefix;
  std::vector<unsigned char> status;
  std::map<std::size_t, std::string> errors;
  // The row whose message a stream error answered (-1: none), and its size
  // as written.
  long refused_row = -1;
  std::size_t refused_bytes = 0;
  // The largest stanza the server announced for the stream (XEP-0478); 0: none.
  std::size_t max_bytes = 0;
  // What the user should know though nothing failed, one line each.
  std::vector<std::string> notices;
  // With stream management: each row's count on the stream (0: not written),
  // and whether the stream went silent (then it was let go).
  std::vector<std::uint32_t> counts;
  bool silent = false;
};

inline void fail(Report& r, Failure failure, Detail detail, std::string what) {
  r.failure = failure;
  r.detail = detail_word(detail);
  r.what = std::move(what);
}

}  // namespace VOVAR

#endif
