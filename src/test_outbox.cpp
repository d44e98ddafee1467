// The outbox's test driver: a scripted run with confirmation, on a connection
// that never connects (the library drops what is sent on it).
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "outbox.h"
#include "r_list.h"
#include "test_driver.h"

namespace test_driver {

namespace {

// What a script did: the outbox's rows, and after each command the rows
// handed over and the pings sent.
struct OutboxRun {
  std::string prefix;
  std::vector<unsigned char> status;
  std::vector<std::string> errors;
  std::vector<int> handed, pings;
  long blamed = -1;
  std::size_t blamed_bytes = 0;
};

void run_command(const std::string& command, VOVAR::Context& context,
                 VOVAR::Connection& connection, VOVAR::Outbox& outbox, OutboxRun& run) {
  std::istringstream in(command);
  std::string verb, arg;
  in >> verb >> arg;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  const std::string& prefix = run.prefix;
  if (verb == "hand") {
    outbox.hand_over(context, connection);
  } else if (verb == "queue") {
    outbox.note_queue(std::atoi(arg.c_str()));
  } else if (verb == "ping") {
    outbox.on_ping_reply((prefix + "-p" + arg).c_str());
  } else if (verb == "error") {
    outbox.on_message_error((prefix + "-" + arg).c_str(), rest);
  } else if (verb == "raw-error") {
    outbox.on_message_error(arg.c_str(), "raw");
  } else if (verb == "receipt") {
    outbox.on_receipt(rest.c_str(), (prefix + "-" + arg).c_str());
  } else if (verb == "stream-error") {
    run.blamed = outbox.blame_stream_error(arg, run.blamed_bytes);
  } else {
    throw std::invalid_argument("unknown command: " + command);
  }
  run.handed.push_back(static_cast<int>(outbox.handed()));
  run.pings.push_back(static_cast<int>(outbox.pings_sent()));
}

SEXP integers_of(const std::vector<int>& v) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) INTEGER(out)[i] = v[i];
  UNPROTECT(1);
  return out;
}

}  // namespace

// `texts` to `recipients`; each command of `script` is one of
//   "hand"             hand over what the window allows
//   "queue N"          the library still holds N of the elements handed to it
//   "ping K"           the server answers our K-th ping
//   "error SUFFIX WHY" an error reply to the message of id prefix-SUFFIX
//   "raw-error ID"     an error reply to the message of id ID
//   "receipt SUFFIX FROM" a delivery receipt for prefix-SUFFIX from FROM
//   "stream-error WHY" the stream ended with an error about what we sent
// Returns the id prefix, each row's status and error, after each command
// the rows handed over and the pings sent, and the row a stream error was
// laid to (1-based, 0 for none) with its size as written.
SEXP outbox(const Args& a) {
  const auto texts = a.strings("texts"), recipients = a.strings("recipients"),
             script = a.strings("script");
  OutboxRun run;
  VOVAR::Context context(nullptr);
  VOVAR::Connection connection(context);
  if (!context.ctx || !connection.conn) throw std::runtime_error("no library context");
  VOVAR::CallbackErrors callback_errors;
  VOVAR::Outbox outbox(callback_errors, texts, recipients, true);
  run.prefix = outbox.id_prefix();
  for (const std::string& command : script) run_command(command, context, connection, outbox, run);
  run.status = outbox.status();
  run.errors.assign(run.status.size(), std::string());
  for (const auto& e : outbox.errors()) run.errors[e.first] = e.second;

  const R_xlen_t n = static_cast<R_xlen_t>(run.status.size());
  SEXP st = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP er = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(st)[i] = run.status[i];
    SET_STRING_ELT(er, i, run.errors[i].empty() ? NA_STRING : utf8_chars(run.errors[i]));
  }
  NamedList out(7);
  out.add("prefix", utf8(run.prefix));
  out.add("status", st);
  out.add("error", er);
  UNPROTECT(2);
  out.add("handed", integers_of(run.handed));
  out.add("pings", integers_of(run.pings));
  out.add("blamed", Rf_ScalarInteger(static_cast<int>(run.blamed + 1)));
  out.add("blamed_bytes", Rf_ScalarReal(static_cast<double>(run.blamed_bytes)));
  return out.done();
}

}  // namespace test_driver
