// Routines for the tests only: the core fed recorded data, without a network.
// Plain R API: they are small, and Rcpp's templates would cost the library more.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "omemo_xml.h"
#include "outbox.h"
#include "r_list.h"
#include "resolve.h"
#include "room.h"
#include "session_log.h"
#include "stanza.h"

namespace {

SEXP str(const std::string& s) {
  return Rf_ScalarString(Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_UTF8));
}

// A string, or NA for "none".
SEXP str_or_na(bool some, const std::string& s) { return some ? str(s) : Rf_ScalarString(NA_STRING); }

SEXP strs(const std::vector<std::string>& v) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                   Rf_mkCharLenCE(v[i].data(), static_cast<int>(v[i].size()), CE_UTF8));
  }
  UNPROTECT(1);
  return out;
}

// Checked for type by the caller: no R error may jump over C++ frames.
std::vector<std::string> strings(SEXP x) {
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) out.push_back(Rf_translateCharUTF8(STRING_ELT(x, i)));
  return out;
}

// Runs the C++ part of a routine; an exception becomes an R error once its
// frames are gone.
template <typename F>
void or_r_error(F&& body) {
  char message[512] = "";
  try {
    body();
    return;
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  }
  Rf_error("%s", message);
}

}  // namespace

// The order in which SRV records are tried: records given by port, priority,
// weight and whether they are Direct TLS, drawn with `seed`. Returns the
// positions (from 1) of the records in that order; those dropped are absent.
extern "C" SEXP parley_test_srv_order(SEXP port, SEXP priority, SEXP weight, SEXP direct,
                                      SEXP seed) {
  if (TYPEOF(port) != INTSXP || TYPEOF(priority) != INTSXP || TYPEOF(weight) != INTSXP ||
      TYPEOF(direct) != LGLSXP || XLENGTH(priority) != XLENGTH(port) ||
      XLENGTH(weight) != XLENGTH(port) || XLENGTH(direct) != XLENGTH(port)) {
    Rf_error("port, priority and weight must be integer and direct logical, of one length");
  }
  if (TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1 || !(REAL(seed)[0] >= 0) ||
      REAL(seed)[0] > 4294967295.0) {
    Rf_error("seed must be one number from 0 to 2^32 - 1");
  }
  std::vector<int> order;
  or_r_error([&] {
    std::vector<VOVAR::SrvRecord> records;
    for (R_xlen_t i = 0; i < XLENGTH(port); ++i) {
      // The position rides in the name, which the order never looks at.
      records.push_back({std::to_string(i + 1), INTEGER(port)[i], INTEGER(priority)[i],
                         INTEGER(weight)[i], LOGICAL(direct)[i] == TRUE});
    }
    for (const VOVAR::SrvRecord& r :
         VOVAR::order_srv(records, static_cast<std::uint32_t>(REAL(seed)[0]))) {
      order.push_back(std::atoi(r.host.c_str()));
    }
  });
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(order.size())));
  for (std::size_t i = 0; i < order.size(); ++i) INTEGER(out)[i] = order[i];
  UNPROTECT(1);
  return out;
}

// What the log observer makes of recorded library lines, fed in order.
extern "C" SEXP parley_test_observe(SEXP areas, SEXP lines) {
  VOVAR::Observed o;
  if (TYPEOF(areas) != STRSXP || TYPEOF(lines) != STRSXP || XLENGTH(areas) != XLENGTH(lines)) {
    Rf_error("one area per line");
  }
  or_r_error([&] {
    const auto a = strings(areas), l = strings(lines);
    for (std::size_t i = 0; i < l.size(); ++i) VOVAR::observe_line(a[i].c_str(), l[i], o);
  });
  NamedList out(10);
  out.add("tls_refused", Rf_ScalarLogical(o.tls_refused));
  out.add("tls_failed", Rf_ScalarLogical(o.tls_failed));
  out.add("cert_error", str(o.cert_error));
  out.add("connect_errno", Rf_ScalarInteger(o.connect_errno));
  out.add("auth_failed", Rf_ScalarLogical(o.auth_failed));
  out.add("sasl_mechanism", str(o.sasl_mechanism));
  out.add("sasl_condition", str(o.sasl_condition));
  out.add("sasl_text", str(o.sasl_text));
  out.add("offered_mechanisms", strs(o.offered_mechanisms));
  out.add("only_channel_binding", Rf_ScalarLogical(VOVAR::only_channel_binding(o)));
  return out.done();
}

// A scripted run of the outbox with confirmation, on a connection that never
// connects (the library drops what is sent on it). `texts` to `recipients`;
// each command of `script` is one of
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
extern "C" SEXP parley_test_outbox(SEXP texts, SEXP recipients, SEXP script) {
  std::vector<unsigned char> status;
  std::vector<std::string> errors;
  std::vector<int> handed, pings;
  std::string prefix;
  long blamed = -1;
  std::size_t blamed_bytes = 0;
  if (TYPEOF(texts) != STRSXP || TYPEOF(recipients) != STRSXP || TYPEOF(script) != STRSXP) {
    Rf_error("texts, recipients and script must be character vectors");
  }
  or_r_error([&] {
    const auto t = strings(texts), r = strings(recipients),
               s = strings(script);
    VOVAR::Context context(nullptr);
    VOVAR::Connection connection(context);
    if (!context.ctx || !connection.conn) throw std::runtime_error("no library context");
    VOVAR::CallbackErrors callback_errors;
    VOVAR::Outbox outbox(callback_errors, t, r, true);
    prefix = outbox.id_prefix();
    for (const std::string& command : s) {
      std::istringstream in(command);
      std::string verb, arg;
      in >> verb >> arg;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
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
        blamed = outbox.blame_stream_error(arg, blamed_bytes);
      } else {
        throw std::invalid_argument("unknown command: " + command);
      }
      handed.push_back(static_cast<int>(outbox.handed()));
      pings.push_back(static_cast<int>(outbox.pings_sent()));
    }
    status = outbox.status();
    errors.assign(status.size(), std::string());
    for (const auto& e : outbox.errors()) errors[e.first] = e.second;
  });
  const R_xlen_t n = static_cast<R_xlen_t>(status.size());
  SEXP st = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP er = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(st)[i] = status[i];
    SET_STRING_ELT(er, i, errors[i].empty() ? NA_STRING : Rf_mkCharCE(errors[i].c_str(), CE_UTF8));
  }
  SEXP h = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(handed.size())));
  SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(pings.size())));
  for (std::size_t i = 0; i < handed.size(); ++i) {
    INTEGER(h)[i] = handed[i];
    INTEGER(p)[i] = pings[i];
  }
  NamedList out(7);
  out.add("prefix", str(prefix));
  out.add("status", st);
  out.add("error", er);
  out.add("handed", h);
  out.add("pings", p);
  out.add("blamed", Rf_ScalarInteger(static_cast<int>(blamed + 1)));
  out.add("blamed_bytes", Rf_ScalarReal(static_cast<double>(blamed_bytes)));
  SEXP res = out.done();
  UNPROTECT(4);
  return res;
}

namespace {

// `text` with every `from` replaced by `to`.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const char* state_name(VOVAR::Room::State s) {
  switch (s) {
    case VOVAR::Room::kIdle: return "idle";
    case VOVAR::Room::kAsking: return "asking";
    case VOVAR::Room::kJoining: return "joining";
    case VOVAR::Room::kJoined: return "joined";
    case VOVAR::Room::kFailed: return "failed";
  }
  return "?";
}

}  // namespace

// A scripted run of a chat room, as `nick` with `password` ("" for none), on a
// connection that never connects; `texts` go to the room as groupchat. Each
// command of `script` is one of
//   "advance"        the driver's step, the call's deadline an hour away
//   "advance-late"   the same with the deadline passed: the query gives up at once
//   "hand"           the outbox hands its texts over
//   "info XML"       a stanza for the information query's handler
//   "presence XML"   a presence, as every presence reaches the room
//   "groupchat XML"  a groupchat message (a reflection, or someone else's)
// In XML, {info-id} is the query's id, {prefix} the messages' id prefix and
// {nick} our nickname at that point. Returns the state after each command,
// what the room ended with (what, condition, text, removed, nick), the
// outbox's statuses and the first exception a handler kept (NA: none).
extern "C" SEXP parley_test_room(SEXP room, SEXP nick, SEXP password, SEXP texts,
                                 SEXP script) {
  for (SEXP x : {room, nick, password}) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("room, nick and password must be one string each");
  }
  if (TYPEOF(texts) != STRSXP || TYPEOF(script) != STRSXP) {
    Rf_error("texts and script must be character vectors");
  }
  std::vector<std::string> states;
  std::string what, condition, text, final_nick, error;
  bool removed = false, failed = false;
  std::vector<unsigned char> status;
  or_r_error([&] {
    const std::string jid = strings(room)[0];
    VOVAR::Context context(nullptr);
    VOVAR::Connection connection(context);
    if (!context.ctx || !connection.conn) throw std::runtime_error("no library context");
    VOVAR::CallbackErrors callback_errors;
    // The outbox keeps references to its texts and recipients.
    const std::vector<std::string> t = strings(texts), to = {jid};
    VOVAR::Outbox outbox(callback_errors, t, to, true, true);
    // The id the driver gives the query.
    const std::string info_id = outbox.id_prefix() + "-info";
    VOVAR::Room r(callback_errors, jid, strings(nick)[0], strings(password)[0], info_id,
                  &outbox);
    const auto now = VOVAR::Clock::now();
    for (const std::string& command : strings(script)) {
      const std::size_t space = command.find(' ');
      const std::string verb = command.substr(0, space);
      std::string xml = space == std::string::npos ? std::string() : command.substr(space + 1);
      xml = substitute(substitute(substitute(xml, "{info-id}", info_id), "{prefix}",
                                  outbox.id_prefix()),
                       "{nick}", r.nick());
      if (verb == "advance" || verb == "advance-late") {
        const auto deadline = verb == "advance" ? VOVAR::Clock::now() + std::chrono::hours(1)
                                                : now - std::chrono::seconds(1);
        r.advance(context, connection, deadline);
      } else if (verb == "hand") {
        outbox.hand_over(context, connection);
      } else if (verb == "info" || verb == "presence" || verb == "groupchat") {
        VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(context.ctx, xml.c_str()));
        if (!s) throw std::invalid_argument("not XML: " + xml);
        auto handler = verb == "info" ? VOVAR::Room::on_info
                       : verb == "presence" ? VOVAR::Room::on_presence
                                            : VOVAR::Room::on_groupchat;
        handler(connection.conn, s.get(), &r);
      } else {
        throw std::invalid_argument("unknown command: " + command);
      }
      states.push_back(state_name(r.state()));
    }
    what = r.what();
    condition = r.condition();
    text = r.text();
    removed = r.removed();
    final_nick = r.nick();
    status = outbox.status();
    try {
      callback_errors.rethrow();
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
  });
  SEXP st = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(status.size())));
  for (std::size_t i = 0; i < status.size(); ++i) INTEGER(st)[i] = status[i];
  NamedList out(8);
  out.add("state", strs(states));
  out.add("what", str(what));
  out.add("condition", str(condition));
  out.add("text", str(text));
  out.add("removed", Rf_ScalarLogical(removed));
  out.add("nick", str(final_nick));
  out.add("status", st);
  out.add("error", str_or_na(failed, error));
  SEXP res = out.done();
  UNPROTECT(1);
  return res;
}

namespace {

// A library string, copied and freed; `some` says whether there was one.
std::string library_string(xmpp_ctx_t* ctx, char* s, bool& some) {
  some = s != nullptr;
  if (!s) return std::string();
  std::string copy(s);
  xmpp_free(ctx, s);
  return copy;
}

// What a receiving client's parser makes of a message written as `text`: its
// body, its id and its out-of-band URL.
struct Received {
  bool parsed = false, has_id = false, has_url = false;
  std::string body, id, url;
};

Received receive(xmpp_ctx_t* ctx, const std::string& text) {
  Received r;
  VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(ctx, text.c_str()));
  if (!s) return r;
  r.parsed = true;
  bool some = false;
  r.body = library_string(ctx, xmpp_message_get_body(s.get()), some);
  const char* id = xmpp_stanza_get_id(s.get());
  r.has_id = id != nullptr;
  if (id) r.id = id;
  xmpp_stanza_t* oob = xmpp_stanza_get_child_by_ns(s.get(), "jabber:x:oob");
  xmpp_stanza_t* url = oob ? xmpp_stanza_get_child_by_name(oob, "url") : nullptr;
  r.has_url = url != nullptr;
  if (url) r.url = library_string(ctx, xmpp_stanza_get_text(url), some);
  return r;
}

SEXP received_list(const Received& r) {
  NamedList out(4);
  out.add("parsed", Rf_ScalarLogical(r.parsed));
  out.add("body", str(r.body));
  out.add("id", str_or_na(r.has_id, r.id));
  out.add("url", str_or_na(r.has_url, r.url));
  return out.done();
}

}  // namespace

// The message the outbox writes for `text` to `to` (`id` NA: without
// confirmation, so no id; `file`: a file's URL with out-of-band data). Returns
// the library's text of it, the outbox's wire text (what goes out with
// confirmation), and what a parser reads back from each.
extern "C" SEXP parley_test_message(SEXP to, SEXP text, SEXP id, SEXP file, SEXP groupchat) {
  for (SEXP x : {to, text, id}) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("to, text and id must be one string each");
  }
  const bool no_id = STRING_ELT(id, 0) == NA_STRING;
  const bool is_file = Rf_asLogical(file) == TRUE, group = Rf_asLogical(groupchat) == TRUE;
  std::string library, wire;
  Received from_library, from_wire;
  or_r_error([&] {
    const std::string t = strings(to)[0], body = strings(text)[0];
    const std::string i = no_id ? std::string() : strings(id)[0];
    VOVAR::Context context(nullptr);
    if (!context.ctx) throw std::runtime_error("no library context");
    VOVAR::OwnedStanza m = VOVAR::text_message(context.ctx, group ? "groupchat" : "chat", t,
                                               no_id ? nullptr : i.c_str(), body, is_file,
                                               nullptr, true);
    library = VOVAR::stanza_text(m.get());
    wire = VOVAR::wire_text(m.get());
    from_library = receive(context.ctx, library);
    from_wire = receive(context.ctx, wire);
  });
  NamedList out(4);
  out.add("library", str(library));
  out.add("wire", str(wire));
  out.add("library_read", received_list(from_library));
  out.add("wire_read", received_list(from_wire));
  return out.done();
}

// Each address split by the library's xmpp_jid_* and by the core's own
// context-free versions: node, domain, bare and resource.
extern "C" SEXP parley_test_jid(SEXP jids) {
  if (TYPEOF(jids) != STRSXP) Rf_error("jids must be a character vector");
  const char* const parts[] = {"node", "domain", "bare", "resource"};
  std::vector<std::string> library[4], own[4];
  or_r_error([&] {
    VOVAR::Context context(nullptr);
    if (!context.ctx) throw std::runtime_error("no library context");
    for (const std::string& j : strings(jids)) {
      library[0].push_back(VOVAR::jid_node(context.ctx, j));
      library[1].push_back(VOVAR::jid_domain(context.ctx, j));
      library[2].push_back(VOVAR::jid_bare(context.ctx, j));
      library[3].push_back(VOVAR::jid_resource(context.ctx, j));
      own[0].push_back(VOVAR::jid_node(j));
      own[1].push_back(VOVAR::jid_domain(j));
      own[2].push_back(VOVAR::jid_bare(j));
      own[3].push_back(VOVAR::jid_resource(j));
    }
  });
  NamedList lib(4), pure(4);
  for (int k = 0; k < 4; ++k) {
    lib.add(parts[k], strs(library[k]));
    pure.add(parts[k], strs(own[k]));
  }
  NamedList out(2);
  out.add("library", lib.done());
  out.add("own", pure.done());
  return out.done();
}

// Both log sinks fed the same library lines (`levels`, `areas`, `lines`) at
// `threshold`. The console's writer throws at the written lines numbered in
// `fail_at`; with `keep_errors` the console keeps what it throws. Returns the
// session log's lines and drop count, what its observer read, the console's
// lines, and the first exception kept (NA: none).
extern "C" SEXP parley_test_log(SEXP levels, SEXP areas, SEXP lines, SEXP threshold,
                                SEXP fail_at, SEXP keep_errors) {
  if (TYPEOF(levels) != INTSXP || TYPEOF(areas) != STRSXP || TYPEOF(lines) != STRSXP ||
      XLENGTH(levels) != XLENGTH(lines) || XLENGTH(areas) != XLENGTH(lines)) {
    Rf_error("one integer level and one area per line");
  }
  if (TYPEOF(fail_at) != INTSXP) Rf_error("fail_at must be integer");
  // The library logs levels 0 to 3 only; a sink is given one of them.
  const int from = Rf_asInteger(threshold);
  if (from < XMPP_LEVEL_DEBUG || from > XMPP_LEVEL_ERROR) Rf_error("threshold must be 0 to 3");
  for (R_xlen_t i = 0; i < XLENGTH(levels); ++i) {
    if (INTEGER(levels)[i] < 0) Rf_error("levels must not be negative");
  }
  const bool keep = Rf_asLogical(keep_errors) == TRUE;
  const auto at = static_cast<xmpp_log_level_t>(from);
  const std::vector<int> fails(INTEGER(fail_at), INTEGER(fail_at) + XLENGTH(fail_at));
  const std::vector<int> lv(INTEGER(levels), INTEGER(levels) + XLENGTH(levels));
  std::vector<std::string> session_lines, console_lines;
  std::size_t dropped = 0;
  VOVAR::Observed observed;
  std::string error;
  bool failed = false;
  or_r_error([&] {
    const auto a = strings(areas), l = strings(lines);
    VOVAR::SessionLog session(at);
    session.observe_into(&observed);
    int written = 0;
    VOVAR::ConsoleLog console(at, [&](const std::string& line) {
      ++written;
      if (std::find(fails.begin(), fails.end(), written) != fails.end()) {
        throw std::runtime_error("the console failed at line " + std::to_string(written));
      }
      console_lines.push_back(line);
    });
    VOVAR::CallbackErrors errors;
    if (keep) console.report_errors_to(&errors);
    for (std::size_t i = 0; i < l.size(); ++i) {
      const auto level = static_cast<xmpp_log_level_t>(lv[i]);
      for (const xmpp_log_t* sink : {session.logger(), console.logger()}) {
        sink->handler(sink->userdata, level, a[i].c_str(), l[i].c_str());
      }
    }
    session_lines = session.lines();
    dropped = session.dropped();
    try {
      errors.rethrow();
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
  });
  NamedList out(6);
  out.add("session", strs(session_lines));
  out.add("dropped", Rf_ScalarInteger(static_cast<int>(dropped)));
  out.add("connect_errno", Rf_ScalarInteger(observed.connect_errno));
  out.add("tls_refused", Rf_ScalarLogical(observed.tls_refused));
  out.add("console", strs(console_lines));
  out.add("error", str_or_na(failed, error));
  return out.done();
}

// A PEP answer (the XML of an iq) read as a device list (`kind` "devices") or
// a bundle: list(ok, why, devices, signed_id, prekeys).
extern "C" SEXP parley_test_omemo_read(SEXP xml, SEXP kind) {
  if (TYPEOF(xml) != STRSXP || XLENGTH(xml) != 1 || TYPEOF(kind) != STRSXP ||
      XLENGTH(kind) != 1) {
    Rf_error("xml and kind must be one string each");
  }
  bool ok = false, parsed = false;
  std::string why;
  std::vector<std::int32_t> devices;
  VOVAR::Bundle bundle;
  or_r_error([&] {
    const std::string text = strings(xml)[0], k = strings(kind)[0];
    VOVAR::Context context(nullptr);
    if (!context.ctx) throw std::runtime_error("no library context");
    VOVAR::OwnedStanza s(xmpp_stanza_new_from_string(context.ctx, text.c_str()));
    if (!s) return;
    parsed = true;
    ok = k == "devices" ? VOVAR::read_device_list(s.get(), devices, why)
                        : VOVAR::read_bundle(s.get(), bundle, why);
  });
  NamedList out(5);
  out.add("ok", Rf_ScalarLogical(parsed ? ok : NA_LOGICAL));
  out.add("why", str(why));
  SEXP d = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(devices.size())));
  for (std::size_t i = 0; i < devices.size(); ++i) REAL(d)[i] = devices[i];
  out.add("devices", d);
  UNPROTECT(1);
  out.add("signed_id", Rf_ScalarReal(bundle.signed_id));
  out.add("prekeys", Rf_ScalarInteger(static_cast<int>(bundle.prekeys.size())));
  return out.done();
}
