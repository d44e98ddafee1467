// The routines R calls, their registration, and the conversions between R
// values and the core's. Everything that touches R lives here and in
// r_runtime.cpp.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <R_ext/Visibility.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <stdexcept>

#include "ask.h"
#include "contact.h"
#include "delivery.h"
#include "detail.h"
#include "mask.h"
#include "probe.h"
#include "r_list.h"
#include "r_runtime.h"
#include "link.h"
#include "listener.h"
#include "session.h"
#include "small_helpers.h"
#include "strophe_quirks.h"
#include "text_check.h"

// Written by configure; absent when the flags were given by hand.
#ifndef PARLEY_STROPHE_VERSION
#define PARLEY_STROPHE_VERSION "unknown"
#endif

namespace {

xmpp_log_level_t to_log_level(int value) {
  switch (value) {
    case 0: return XMPP_LEVEL_DEBUG;
    case 1: return XMPP_LEVEL_INFO;
    case 2: return XMPP_LEVEL_WARN;
    case 3: return XMPP_LEVEL_ERROR;
    default:
      throw VOVAR::ArgumentError(
          "log_level", "log_level out of range(one of {0L, 1L, 2L, 3L})");
  }
}

// The core reports Ctrl-C by an exception of its own; R's interrupt is raised
// only here, once every holder of the call is gone.
template <typename F>
void run_core(F&& f) {
  try {
    f();
  } catch (const VOVAR::Interrupted&) {
    throw Rcpp::internal::InterruptedException();
  }
}

// The core's argument errors reach R as its other C++ errors do (class
// std::invalid_argument), with the argument's name as the field `argument`.
SEXP argument_condition(const VOVAR::ArgumentError& e) {
  Rcpp::Shield<SEXP> call(get_last_call());
  Rcpp::List condition = Rcpp::List::create(
      Rcpp::Named("message") = std::string(e.what()), Rcpp::Named("call") = call,
      Rcpp::Named("cppstack") = R_NilValue, Rcpp::Named("argument") = e.argument());
  condition.attr("class") =
      Rcpp::CharacterVector::create("std::invalid_argument", "C++Error", "error", "condition");
  return condition;
}

// Runs a routine's body as BEGIN_RCPP/END_RCPP do; an argument error is kept
// in `condition` (preserved) instead.
template <typename Body>
SEXP run_routine(Body& body, SEXP& condition) {
  BEGIN_RCPP
  try {
    return body();
  } catch (const VOVAR::ArgumentError& e) {
    Rcpp::Shield<SEXP> made(argument_condition(e));
    R_PreserveObject(made);
    condition = made;
    return R_NilValue;
  }
  END_RCPP
}

// A routine whose argument errors name the argument. The condition is raised
// here, where no C++ object is left for R's jump to skip.
template <typename Body>
SEXP naming_arguments(Body&& body) {
  SEXP condition = R_NilValue;
  SEXP value = run_routine(body, condition);
  if (condition == R_NilValue) return value;
  PROTECT(condition);
  R_ReleaseObject(condition);
  SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(stop, R_BaseEnv);
  UNPROTECT(2);
  return R_NilValue;
}

}  // namespace

extern "C" SEXP VOVAR__sendMessage(SEXP jid, SEXP password, SEXP to,
                                   SEXP messages, SEXP log_level,
                                   SEXP timeout) {
  BEGIN_RCPP
  // Its errors stay what they always were: std::invalid_argument, no field.
  try {
    const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
    const auto jid_text = Rcpp::as<std::string>(jid);
    const auto password_text = Rcpp::as<std::string>(password);
    const auto to_text = Rcpp::as<std::string>(to);
    const auto texts = Rcpp::as<std::vector<std::string>>(messages);
    const int seconds = Rcpp::as<int>(timeout);

    VOVAR::check_xml_text(jid_text, "jid");
    VOVAR::check_xml_text(to_text, "to");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      VOVAR::check_xml_text(texts[i], "messages", i + 1);
    }

    run_core([&] {
      VOVAR::run_session(level, jid_text, password_text, to_text, texts, seconds,
                         VOVAR::r_runtime());
    });
  } catch (const VOVAR::ArgumentError& e) {
    throw std::invalid_argument(e.what());
  }
  return R_NilValue;
  END_RCPP
}

namespace {

const char* failure_name(VOVAR::Failure f) {
  switch (f) {
    case VOVAR::Failure::resolve: return "resolve";
    case VOVAR::Failure::connect: return "connect";
    case VOVAR::Failure::tls: return "tls";
    case VOVAR::Failure::auth: return "auth";
    case VOVAR::Failure::stream: return "stream";
    case VOVAR::Failure::timeout: return "timeout";
    case VOVAR::Failure::room: return "room";
    case VOVAR::Failure::upload: return "upload";
    case VOVAR::Failure::encryption: return "encryption";
    case VOVAR::Failure::none: break;
  }
  return nullptr;
}

SEXP option(SEXP options, const char* name) {
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(options); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(options, i);
  }
  return R_NilValue;
}

// server_host, server_port and server_direct_tls of a call's options list.
void read_server(SEXP options, VOVAR::ServerChoice& server) {
  SEXP host = option(options, "server_host");
  if (host != R_NilValue) server.host = Rcpp::as<std::string>(host);
  SEXP port = option(options, "server_port");
  if (port != R_NilValue) server.port = Rcpp::as<int>(port);
  SEXP direct_tls = option(options, "server_direct_tls");
  if (direct_tls != R_NilValue) server.direct_tls = Rcpp::as<bool>(direct_tls);
  if (server.direct_tls && server.host.empty()) {
    throw VOVAR::ArgumentError("server_direct_tls", "server_direct_tls needs server_host");
  }
  if (server.port < 0 || server.port > 65535) {
    throw VOVAR::ArgumentError("server_port", "server_port must be from 0 to 65535");
  }
  if (!server.host.empty()) VOVAR::check_xml_text(server.host, "server");
}

Rcpp::CharacterVector log_lines(const VOVAR::SessionLog& log) {
  return Rcpp::CharacterVector(utf8_vector(log.lines()));
}

SEXP failure_value(VOVAR::Failure f) {
  const char* failure = failure_name(f);
  return failure ? utf8(failure) : SEXP(Rcpp::CharacterVector::create(NA_STRING));
}

// A named list filled a field at a time; each value is stored as soon as it
// is made, so that none waits unprotected.
// What a probe learnt, as a list; empty strings and negative numbers where it
// did not get that far.
SEXP facts_list(const VOVAR::Facts& f) {
  // The facts are many: Rcpp's templates for them would cost the library
  // more than the rest of its routine.
  NamedList facts(24);
  facts.add("host", utf8(f.host));
  facts.add("address", utf8(f.address));
  facts.add("port", Rf_ScalarInteger(f.port));
  facts.add("logged_in", Rf_ScalarLogical(f.logged_in));
  facts.add("login_seconds", Rf_ScalarReal(f.login_seconds));
  facts.add("bound_jid", utf8(f.bound_jid));
  facts.add("sasl_mechanism", utf8(f.sasl_mechanism));
  facts.add("tls_version", utf8(f.tls_version));
  facts.add("tls_version_note", utf8(f.tls_version_note));
  facts.add("cert_subject", utf8(f.cert_subject));
  facts.add("cert_issuer", utf8(f.cert_issuer));
  facts.add("cert_not_before", utf8(f.cert_not_before));
  facts.add("cert_not_after", utf8(f.cert_not_after));
  facts.add("cert_names", utf8_vector(f.cert_names));
  facts.add("discovered", Rf_ScalarLogical(f.discovered));
  facts.add("items", utf8_vector(f.items));
  facts.add("upload_service", utf8(f.upload_service));
  facts.add("upload_max_size", Rf_ScalarReal(f.upload_max_size));
  facts.add("groupchat_services", utf8_vector(f.groupchat_services));
  facts.add("rtt_seconds", Rf_ScalarReal(f.rtt_seconds));
  facts.add("ping_error", utf8(f.ping_error));
  facts.add("roster_read", Rf_ScalarLogical(f.roster_read));
  facts.add("contact_subscription", utf8(f.contact_subscription));
  facts.add("contact_asked", Rf_ScalarLogical(f.contact_asked));
  if (!facts.complete()) throw std::logic_error("the facts list has the wrong length");
  return facts.done();
}

// What R asked for: the account, the recipients, the texts, which kind of
// round, and that round's options (from send_message()'s options list and
// its kin), checked.
enum class Kind { deliver, probe, invite };
struct Request {
  std::string jid, password;
  std::vector<std::string> recipients, texts;
  Kind kind = Kind::deliver;
  VOVAR::DeliveryOptions delivery;
  VOVAR::ProbeOptions probe;
  VOVAR::InviteOptions invite;
};

// `probe`, `contact` and `invite`: a round that sends no text.
void read_kind(SEXP options, Request& r) {
  SEXP probe = option(options, "probe");
  if (probe != R_NilValue && Rcpp::as<bool>(probe)) r.kind = Kind::probe;
  SEXP contact = option(options, "contact");
  if (contact != R_NilValue) {
    r.probe.contact = Rcpp::as<std::string>(contact);
    VOVAR::check_xml_text(r.probe.contact, "contact");
  }
  SEXP invite = option(options, "invite");
  if (invite != R_NilValue) {
    r.invite.nick = Rcpp::as<std::string>(invite);
    VOVAR::check_xml_text(r.invite.nick, "nick");
    if (r.invite.nick.empty() || r.recipients.size() != 1 || r.kind == Kind::probe) {
      throw VOVAR::ArgumentError("invite", "an invitation needs one address and a nickname");
    }
    r.kind = Kind::invite;
  }
}

// How the texts go: `wait`, `omemo_dir`, `replace`, `ids` and `delays`.
void read_texts_options(SEXP options, const std::vector<std::string>& recipients,
                        VOVAR::DeliveryOptions& d) {
  SEXP wait = option(options, "wait");
  if (wait != R_NilValue) {
    const auto until = Rcpp::as<std::string>(wait);
    if (until != "server" && until != "delivered") {
      throw VOVAR::ArgumentError("wait", "wait must be \"server\" or \"delivered\"");
    }
    d.wait_delivered = until == "delivered";
  }
  SEXP omemo_dir = option(options, "omemo_dir");
  if (omemo_dir != R_NilValue) {
    d.omemo_dir = Rcpp::as<std::string>(omemo_dir);
    if (d.omemo_dir.empty()) {
      throw VOVAR::ArgumentError("encryption", "encryption needs a key directory");
    }
  }
  SEXP replace = option(options, "replace");
  if (replace != R_NilValue) {
    d.replace = Rcpp::as<std::string>(replace);
    VOVAR::check_xml_text(d.replace, "replace");
  }
  SEXP ids = option(options, "ids");
  if (ids != R_NilValue) {
    d.ids = Rcpp::as<std::vector<std::string>>(ids);
    SEXP delays = option(options, "delays");
    if (delays != R_NilValue) d.delays = Rcpp::as<std::vector<std::string>>(delays);
    if (recipients.size() != 1 || d.delays.size() != d.ids.size()) {
      throw VOVAR::ArgumentError("ids", "ids and delays must give one per text, to one recipient");
    }
    for (const std::string& id : d.ids) VOVAR::check_xml_text(id, "ids");
    for (const std::string& delay : d.delays) VOVAR::check_xml_text(delay, "delays");
  }
}

// `nick` (and `room_password`): the one recipient is a room to join.
void read_room(SEXP options, const std::vector<std::string>& recipients,
               VOVAR::DeliveryOptions& d) {
  SEXP nick = option(options, "nick");
  if (nick == R_NilValue) return;
  d.room = recipients.front();
  d.nick = Rcpp::as<std::string>(nick);
  VOVAR::check_xml_text(d.nick, "nick");
  if (d.nick.empty() || recipients.size() != 1) {
    throw VOVAR::ArgumentError("nick", "a room needs one address and a nickname");
  }
  SEXP room_password = option(options, "room_password");
  if (room_password != R_NilValue) {
    d.room_password = Rcpp::as<std::string>(room_password);
    VOVAR::check_xml_text(d.room_password, "room_password");
  }
}

// The caller's `put`, for the uploads: put(url, headers, path, type, seconds)
// returns list(status, error).
VOVAR::PutFile put_through(SEXP put) {
  if (TYPEOF(put) != CLOSXP) throw VOVAR::ArgumentError("put", "put must be a function");
  Rcpp::Function put_fun(put);
  return [put_fun](const VOVAR::Slot& slot, const VOVAR::FileToSend& file, double seconds,
                   std::string& error) {
    Rcpp::CharacterVector header_names, header_values;
    for (const auto& h : slot.headers) {
      header_names.push_back(Rcpp::String(h.first, CE_UTF8));
      header_values.push_back(Rcpp::String(h.second, CE_UTF8));
    }
    header_values.attr("names") = header_names;
    Rcpp::List res;
    try {
      res = put_fun(Rcpp::String(slot.put_url, CE_UTF8), header_values,
                    Rcpp::String(file.path, CE_UTF8), Rcpp::String(file.content_type, CE_UTF8),
                    seconds);
    } catch (Rcpp::internal::InterruptedException&) {
      throw VOVAR::Interrupted();
    }
    error = Rcpp::as<std::string>(res["error"]);
    return Rcpp::as<int>(res["status"]);
  };
}

// `files`: list(path, name, type, size) of equal lengths, and `put`.
void read_files(SEXP options, VOVAR::DeliveryOptions& d) {
  SEXP files = option(options, "files");
  if (files == R_NilValue) return;
  Rcpp::List f(files);
  const auto paths = Rcpp::as<std::vector<std::string>>(f["path"]);
  const auto names = Rcpp::as<std::vector<std::string>>(f["name"]);
  const auto types = Rcpp::as<std::vector<std::string>>(f["type"]);
  const auto sizes = Rcpp::as<std::vector<double>>(f["size"]);
  if (names.size() != paths.size() || types.size() != paths.size() ||
      sizes.size() != paths.size()) {
    throw VOVAR::ArgumentError("files", "files must have one name, type and size per path");
  }
  std::vector<std::string> fragments(paths.size());
  if (f.containsElementNamed("fragment")) {
    fragments = Rcpp::as<std::vector<std::string>>(f["fragment"]);
    if (fragments.size() != paths.size()) {
      throw VOVAR::ArgumentError("files", "files must have one fragment per path");
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    VOVAR::check_xml_text(names[i], "file name", i + 1, "paths");
    VOVAR::check_xml_text(types[i], "content type", i + 1, "paths");
    d.files.push_back({paths[i], names[i], types[i], sizes[i], fragments[i]});
  }
  d.put = put_through(option(options, "put"));
}

// Every option is checked, also those the kind of round does not use.
void read_options(SEXP options, Request& r) {
  if (TYPEOF(options) != VECSXP) throw VOVAR::ArgumentError("options", "options must be a list");
  VOVAR::ServerChoice server;
  read_server(options, server);
  r.delivery.server = r.probe.server = r.invite.server = server;
  read_kind(options, r);
  read_texts_options(options, r.recipients, r.delivery);
  read_room(options, r.recipients, r.delivery);
  read_files(options, r.delivery);
}

double read_budget(SEXP timeout) {
  const double budget = Rcpp::as<double>(timeout);
  if (std::isnan(budget)) throw VOVAR::ArgumentError("timeout", "timeout must be a number");
  return budget;
}

// The recipients, texts, budget and options of a delivery, checked.
void read_delivery(SEXP to, SEXP messages, SEXP timeout, SEXP options, Request& r) {
  r.recipients = Rcpp::as<std::vector<std::string>>(to);
  r.texts = Rcpp::as<std::vector<std::string>>(messages);
  const double budget = read_budget(timeout);
  r.delivery.budget = r.probe.budget = r.invite.budget = budget;
  if (TYPEOF(options) != VECSXP) throw VOVAR::ArgumentError("options", "options must be a list");
  if (r.recipients.empty()) throw VOVAR::ArgumentError("to", "to is empty");
  for (std::size_t i = 0; i < r.recipients.size(); ++i) {
    VOVAR::check_xml_text(r.recipients[i], "to", i + 1);
  }
  for (std::size_t i = 0; i < r.texts.size(); ++i) {
    VOVAR::check_xml_text(r.texts[i], "messages", i + 1);
  }
  read_options(options, r);
  if (!r.delivery.ids.empty() && r.delivery.ids.size() != r.texts.size()) {
    throw VOVAR::ArgumentError("ids", "ids and delays must give one per text, to one recipient");
  }
}

// The report R reads (see native.R for its fields).
SEXP invited_list(const VOVAR::Invited& i) {
  NamedList out(7);
  out.add("subscription", utf8(i.subscription));
  out.add("pending_out", Rf_ScalarLogical(i.pending_out));
  out.add("request_found", Rf_ScalarLogical(i.request_found));
  out.add("approved", Rf_ScalarLogical(i.approved));
  out.add("asked", Rf_ScalarLogical(i.asked));
  out.add("condition", utf8(i.condition));
  out.add("text", utf8(i.text));
  if (!out.complete()) throw std::logic_error("the invitation list has the wrong length");
  return out.done();
}

// With `facts` (a probe's) or `invited` (an invitation's), their field too.
SEXP report_list(const VOVAR::Report& report, const VOVAR::SessionLog& log,
                 const VOVAR::Facts* facts = nullptr, const VOVAR::Invited* invited = nullptr) {
  Rcpp::IntegerVector status(report.status.begin(), report.status.end());
  Rcpp::CharacterVector errors(report.status.size(), NA_STRING);
  for (const auto& e : report.errors) errors[e.first] = Rcpp::String(e.second, CE_UTF8);
  // The id each message carried; one never sent carried none.
  Rcpp::CharacterVector ids(report.status.size(), NA_STRING);
  for (R_xlen_t i = 0; i < ids.size(); ++i) {
    if (report.status[i] == VOVAR::kNotSent) continue;
    const std::string id = report.id_prefix + "-" + std::to_string(i + 1);
    SET_STRING_ELT(ids, i, Rf_mkCharLenCE(id.data(), static_cast<int>(id.size()), CE_UTF8));
  }
  const Rcpp::CharacterVector lines = log_lines(log);
  Rcpp::List res = Rcpp::List::create(
      Rcpp::Named("status") = status, Rcpp::Named("error") = errors,
      Rcpp::Named("failure") = failure_value(report.failure),
      Rcpp::Named("detail") = utf8(report.detail),
      Rcpp::Named("what") = utf8(report.what), Rcpp::Named("host") = utf8(report.host),
      Rcpp::Named("condition") = utf8(report.condition),
      Rcpp::Named("text") = utf8(report.text), Rcpp::Named("domain") = utf8(report.domain),
      Rcpp::Named("endpoint") = utf8(report.endpoint),
      Rcpp::Named("tried") = utf8_vector(report.tried),
      Rcpp::Named("id") = ids, Rcpp::Named("log") = lines,
      Rcpp::Named("log_dropped") = static_cast<double>(log.dropped()));
  // Pushed one by one: Rcpp's List::create takes at most 20 fields.
  Rcpp::Shield<SEXP> row(Rf_ScalarInteger(
      report.refused_row < 0 ? NA_INTEGER : static_cast<int>(report.refused_row + 1)));
  res.push_back(row, "refused_row");
  Rcpp::Shield<SEXP> bytes(Rf_ScalarReal(
      report.refused_row < 0 ? NA_REAL : static_cast<double>(report.refused_bytes)));
  res.push_back(bytes, "refused_bytes");
  Rcpp::Shield<SEXP> max_bytes(Rf_ScalarReal(
      report.max_bytes == 0 ? NA_REAL : static_cast<double>(report.max_bytes)));
  res.push_back(max_bytes, "max_bytes");
  Rcpp::Shield<SEXP> notices(utf8_vector(report.notices));
  res.push_back(notices, "notices");
  if (facts) {
    // Protected before push_back allocates.
    Rcpp::Shield<SEXP> list(facts_list(*facts));
    res.push_back(list, "facts");
  }
  if (invited) {
    Rcpp::Shield<SEXP> list(invited_list(*invited));
    res.push_back(list, "invite");
  }
  return res;
}

}  // namespace

// send_message()'s routine: every text to every recipient, ending once the
// server has confirmed them all, and telling what happened to each.
// With `probe = TRUE` in `options` it is parley_sitrep()'s: it logs in, asks
// the server what it offers and pings it once, sends none of the texts (`to`
// and `messages` are not used), and adds the field `facts`.
// With `invite = nick` it is parley_invite()'s: it becomes a contact of the
// one address in `to` (`messages` are not used), and adds the field `invite`.
extern "C" SEXP parley_deliver(SEXP jid, SEXP password, SEXP to, SEXP messages,
                               SEXP log_level, SEXP timeout, SEXP options) {
  return naming_arguments([&]() -> SEXP {
    const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
    Request r;
    r.jid = Rcpp::as<std::string>(jid);
    r.password = Rcpp::as<std::string>(password);
    VOVAR::check_xml_text(r.jid, "jid");
    read_delivery(to, messages, timeout, options, r);

    VOVAR::SessionLog log(level);
    VOVAR::Report report;
    VOVAR::Facts facts;
    VOVAR::Invited invited;
    run_core([&] {
      switch (r.kind) {
        case Kind::probe:
          return VOVAR::run_probe(log, r.probe, r.jid, r.password, report, facts,
                                  VOVAR::r_runtime());
        case Kind::invite:
          return VOVAR::run_invite(log, r.invite, r.jid, r.password, r.recipients.front(),
                                   report, invited, VOVAR::r_runtime());
        case Kind::deliver:
          return VOVAR::run_delivery(log, r.delivery, r.jid, r.password, r.recipients, r.texts,
                                     report, VOVAR::r_runtime());
      }
    });
    return report_list(report, log, r.kind == Kind::probe ? &facts : nullptr,
                       r.kind == Kind::invite ? &invited : nullptr);
  });
}

namespace {

std::string listening_string(SEXP listening, const char* name) {
  SEXP v = option(listening, name);
  if (v == R_NilValue) return std::string();
  const auto s = Rcpp::as<std::string>(v);
  VOVAR::check_xml_text(s, name);
  return s;
}

// list(mode = "inbox" | "ask" | "count", keep, to, question, choices, hint, wait).
VOVAR::Listening read_listening(SEXP listening) {
  if (TYPEOF(listening) != VECSXP) throw VOVAR::ArgumentError("listening", "listening must be a list");
  VOVAR::Listening l;
  const std::string mode = listening_string(listening, "mode");
  if (mode == "inbox") {
    l.mode = VOVAR::Listening::inbox;
  } else if (mode == "ask") {
    l.mode = VOVAR::Listening::ask;
  } else if (mode == "count") {
    l.mode = VOVAR::Listening::count;
  } else {
    throw VOVAR::ArgumentError("mode", "mode must be \"inbox\", \"ask\" or \"count\"");
  }
  SEXP keep = option(listening, "keep");
  if (keep != R_NilValue) {
    const double n = Rcpp::as<double>(keep);
    if (!(n >= 0 && n <= 100000)) throw VOVAR::ArgumentError("keep", "keep must be 0 to 100000");
    l.keep = static_cast<std::size_t>(n);
  }
  l.to = listening_string(listening, "to");
  l.question = listening_string(listening, "question");
  l.hint = listening_string(listening, "hint");
  l.omemo_dir = listening_string(listening, "omemo_dir");
  SEXP choices = option(listening, "choices");
  if (choices != R_NilValue) l.choices = Rcpp::as<std::vector<std::string>>(choices);
  for (std::size_t i = 0; i < l.choices.size(); ++i) {
    VOVAR::check_xml_text(l.choices[i], "choices", i + 1);
  }
  SEXP wait = option(listening, "wait");
  if (wait != R_NilValue) {
    const double w = Rcpp::as<double>(wait);
    if (!(w >= 0 && w <= 1e7)) throw VOVAR::ArgumentError("wait", "wait must be 0 to 1e7 seconds");
    l.wait = std::chrono::duration_cast<VOVAR::Clock::duration>(std::chrono::duration<double>(w));
  }
  if (l.mode == VOVAR::Listening::ask && (l.to.empty() || l.question.empty())) {
    throw VOVAR::ArgumentError("question", "a question needs an address and a text");
  }
  return l;
}

// What a listening round heard (see native.R).
SEXP heard_list(const VOVAR::Hearing& h) {
  const std::size_t n = h.inbox.size();
  std::vector<std::string> from, text, stamp, problem;
  Rcpp::LogicalVector encrypted(n);
  std::size_t i = 0;
  for (const VOVAR::Heard& m : h.inbox) {
    from.push_back(m.from);
    text.push_back(m.text);
    stamp.push_back(m.stamp);
    problem.push_back(m.problem);
    encrypted[i++] = m.encrypted;
  }
  NamedList counts(10);
  counts.add("stored", Rf_ScalarReal(static_cast<double>(h.stored)));
  counts.add("noise", Rf_ScalarReal(static_cast<double>(h.noise)));
  counts.add("strangers", Rf_ScalarReal(static_cast<double>(h.strangers)));
  counts.add("forwarded", Rf_ScalarReal(static_cast<double>(h.forwarded)));
  counts.add("refused", Rf_ScalarReal(static_cast<double>(h.refused)));
  counts.add("stale", Rf_ScalarReal(static_cast<double>(h.stale)));
  counts.add("over_cap", Rf_ScalarReal(static_cast<double>(h.over_cap)));
  counts.add("no_choice", Rf_ScalarReal(static_cast<double>(h.no_choice)));
  counts.add("encrypted", Rf_ScalarReal(static_cast<double>(h.encrypted)));
  counts.add("stored_count", Rf_ScalarReal(static_cast<double>(h.stored_count)));
  if (!counts.complete()) throw std::logic_error("the counts list has the wrong length");
  Rcpp::Shield<SEXP> counted(counts.done());
  NamedList out(13);
  out.add("from", utf8_vector(from));
  out.add("text", utf8_vector(text));
  out.add("stamp", utf8_vector(stamp));
  out.add("encrypted", encrypted);
  out.add("problem", utf8_vector(problem));
  out.add("unread", utf8_vector(h.unread));
  out.add("answered", Rf_ScalarLogical(h.answered));
  out.add("answer", utf8(h.answer));
  out.add("choice", Rf_ScalarInteger(h.choice < 0 ? NA_INTEGER : h.choice + 1));
  out.add("waited_out", Rf_ScalarLogical(h.waited_out));
  out.add("condition", utf8(h.condition));
  out.add("text_error", utf8(h.text));
  out.add("counts", counted);
  if (!out.complete()) throw std::logic_error("the heard list has the wrong length");
  return out.done();
}

}  // namespace

// parley_ask(), parley_inbox() and sitrep's count of stored messages: logs in,
// runs one listening round (`listening`, see read_listening) and closes.
// Returns the report (no rows) with the field `heard`.
extern "C" SEXP parley_listen(SEXP jid, SEXP password, SEXP log_level, SEXP timeout,
                              SEXP options, SEXP listening) {
  return naming_arguments([&]() -> SEXP {
    const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
    const auto jid_text = Rcpp::as<std::string>(jid);
    const auto password_text = Rcpp::as<std::string>(password);
    VOVAR::check_xml_text(jid_text, "jid");
    if (TYPEOF(options) != VECSXP) throw VOVAR::ArgumentError("options", "options must be a list");
    VOVAR::ServerChoice server;
    const double budget = read_budget(timeout);
    read_server(options, server);
    const VOVAR::Listening l = read_listening(listening);
    VOVAR::SessionLog log(level);
    VOVAR::Report report;
    VOVAR::Hearing heard;
    run_core([&] {
      VOVAR::run_listen(log, budget, server, jid_text, password_text, l, heard, report,
                        VOVAR::r_runtime());
    });
    Rcpp::List res(report_list(report, log));
    Rcpp::Shield<SEXP> h(heard_list(heard));
    res.push_back(h, "heard");
    return res;
  });
}

namespace {

// The connection objects' sessions, owned by their external pointers.
const char kLinkTag[] = "parley_link";

VOVAR::Link* link_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install(kLinkTag)) {
    throw std::invalid_argument("not a Parley connection");
  }
  auto* link = static_cast<VOVAR::Link*>(R_ExternalPtrAddr(ptr));
  if (!link) throw std::invalid_argument("the connection was closed");
  return link;
}

// The weak reference that finalizes each connection object still alive, by
// its pointer: when the library is unloaded, these finalizers must run
// first, while the code they call is still there.
std::map<SEXP, SEXP>& kept_links() {
  static std::map<SEXP, SEXP> kept;
  return kept;
}

// Also at the end of the R session: the stream is closed, not just dropped.
void finalize_link(SEXP ptr) {
  const auto kept = kept_links().find(ptr);
  if (kept != kept_links().end()) {
    R_ReleaseObject(kept->second);
    kept_links().erase(kept);
  }
  std::unique_ptr<VOVAR::Link> link(static_cast<VOVAR::Link*>(R_ExternalPtrAddr(ptr)));
  R_ClearExternalPtr(ptr);
  link.reset();
}

// Hands `link` to a new connection object.
SEXP keep_link(std::unique_ptr<VOVAR::Link>& link) {
  Rcpp::Shield<SEXP> ptr(R_MakeExternalPtr(link.get(), Rf_install(kLinkTag), R_NilValue));
  SEXP& weak = kept_links()[ptr];
  weak = R_MakeWeakRefC(ptr, R_NilValue, finalize_link, TRUE);
  R_PreserveObject(weak);
  link.release();
  return ptr;
}

SEXP link_facts(const VOVAR::Link& link) {
  NamedList facts(4);
  facts.add("open", Rf_ScalarLogical(link.open()));
  facts.add("logins", Rf_ScalarReal(static_cast<double>(link.logins())));
  facts.add("jid", utf8(link.full_jid()));
  facts.add("where", utf8(link.where()));
  if (!facts.complete()) throw std::logic_error("the link facts have the wrong length");
  return facts.done();
}

}  // namespace

// parley_connect()'s routine: logs in and keeps the session. Returns the
// report (no rows) with the field `link`, an external pointer, or NULL when
// the login failed.
extern "C" SEXP parley_link_open(SEXP jid, SEXP password, SEXP log_level, SEXP timeout,
                                 SEXP options) {
  return naming_arguments([&]() -> SEXP {
    const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
    const auto jid_text = Rcpp::as<std::string>(jid);
    const auto password_text = Rcpp::as<std::string>(password);
    VOVAR::check_xml_text(jid_text, "jid");
    const double budget = read_budget(timeout);
    if (TYPEOF(options) != VECSXP) throw VOVAR::ArgumentError("options", "options must be a list");
    VOVAR::ServerChoice server;
    read_server(options, server);
    auto link = std::make_unique<VOVAR::Link>(jid_text, password_text, server.host, server.port,
                                              server.direct_tls);
    VOVAR::Report report;
    bool opened = false;
    run_core([&] { opened = link->connect(budget, level, report, VOVAR::r_runtime()); });
    Rcpp::List res(report_list(report, link->log()));
    if (opened) {
      Rcpp::Shield<SEXP> ptr(keep_link(link));
      res.push_back(ptr, "link");
    } else {
      res.push_back(R_NilValue, "link");
    }
    return res;
  });
}

// send_message() and its kin through a kept session: the report of
// parley_deliver (no probe).
extern "C" SEXP parley_link_deliver(SEXP ptr, SEXP to, SEXP messages, SEXP log_level,
                                    SEXP timeout, SEXP options) {
  return naming_arguments([&]() -> SEXP {
    VOVAR::Link* link = link_of(ptr);
    const xmpp_log_level_t level = to_log_level(Rcpp::as<int>(log_level));
    Request r;
    read_delivery(to, messages, timeout, options, r);
    if (r.kind != Kind::deliver) {
      throw VOVAR::ArgumentError("options", "a kept session does not probe or invite");
    }
    if (!r.delivery.server.host.empty()) {
      throw VOVAR::ArgumentError("server", "a kept session's server was chosen when it connected");
    }
    VOVAR::Report report;
    run_core([&] {
      link->deliver(r.delivery, r.recipients, r.texts, level, report, VOVAR::r_runtime());
    });
    return report_list(report, link->log());
  });
}

// What a connection object prints: list(open, logins, jid, where).
extern "C" SEXP parley_link_facts(SEXP ptr) {
  BEGIN_RCPP
  if (TYPEOF(ptr) == EXTPTRSXP && !R_ExternalPtrAddr(ptr)) return R_NilValue;
  return link_facts(*link_of(ptr));
  END_RCPP
}

// parley_disconnect(): closes the stream cleanly within `timeout`; the
// pointer is cleared, so a second call does nothing.
extern "C" SEXP parley_link_close(SEXP ptr, SEXP timeout) {
  return naming_arguments([&]() -> SEXP {
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install(kLinkTag)) {
      throw std::invalid_argument("not a Parley connection");
    }
    std::unique_ptr<VOVAR::Link> link(static_cast<VOVAR::Link*>(R_ExternalPtrAddr(ptr)));
    R_ClearExternalPtr(ptr);
    if (!link) return R_NilValue;
    const double budget = read_budget(timeout);
    run_core([&] { link->disconnect(budget, VOVAR::r_runtime()); });
    return R_NilValue;
  });
}

// For the tests: the credential mask on its own, or (`session` TRUE) all that
// a session's log masks.
extern "C" SEXP parley_mask_credentials(SEXP lines, SEXP session) {
  BEGIN_RCPP
  const auto input = Rcpp::as<std::vector<std::string>>(lines);
  const bool whole = Rcpp::as<bool>(session);
  Rcpp::CharacterVector out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    out[i] = Rcpp::String(whole ? VOVAR::mask_log_line(input[i])
                                : VOVAR::mask_credentials(input[i]),
                          CE_UTF8);
  }
  return out;
  END_RCPP
}

// Every word a report's `detail` may hold, from the core's one table; a test
// holds R/native.R's list to it.
extern "C" SEXP parley_failure_details() {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(VOVAR::kDetailCount)));
  for (std::size_t i = 0; i < VOVAR::kDetailCount; ++i) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(VOVAR::kDetailWords[i]));
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP parley_libstrophe_version() {
  BEGIN_RCPP
  std::string version = PARLEY_STROPHE_VERSION;
#ifdef LIBXMPP_VERSION_MINOR
  // Built against one version, running another: say both.
  const int loaded = VOVAR::loaded_strophe_minor();
  if (loaded >= 0 && loaded != LIBXMPP_VERSION_MINOR) {
    version = std::to_string(LIBXMPP_VERSION_MAJOR) + "." + std::to_string(loaded) +
              " (built against " + version + ")";
  }
#endif
  return Rcpp::wrap(version);
  END_RCPP
}

// Whether a path names a regular file: R's file tests cannot tell a FIFO or a
// device from one, and opening a FIFO blocks until someone writes to it.
extern "C" SEXP parley_is_regular_file(SEXP paths) {
  if (TYPEOF(paths) != STRSXP) Rf_error("paths must be a character vector");
  const R_xlen_t n = XLENGTH(paths);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP path = STRING_ELT(paths, i);
    struct stat st;
    LOGICAL(out)[i] = path != NA_STRING &&
                      ::stat(Rf_translateChar(path), &st) == 0 && S_ISREG(st.st_mode);
  }
  UNPROTECT(1);
  return out;
}

// TRUE when every string is NA, or valid UTF-8 that is not marked latin1 or
// bytes: then R has nothing to convert or refuse, and need not allocate a
// thing for a million texts to find that out.
extern "C" SEXP parley_utf8_ready(SEXP x) {
  if (TYPEOF(x) != STRSXP) Rf_error("x must be a character vector");
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(x, i);
    if (s == NA_STRING) continue;
    const cetype_t ce = Rf_getCharCE(s);
    if (ce == CE_LATIN1 || ce == CE_BYTES) return Rf_ScalarLogical(FALSE);
    const auto* p = reinterpret_cast<const unsigned char*>(CHAR(s));
    const auto n = static_cast<std::size_t>(LENGTH(s));
    unsigned long cp;
    for (std::size_t at = 0, len; at < n; at += len) {
      // An ASCII run needs no call.
      if (p[at] < 0x80) {
        len = 1;
        continue;
      }
      len = VOVAR::utf8_char(p, n, at, cp);
      if (len == 0) return Rf_ScalarLogical(FALSE);
    }
  }
  return Rf_ScalarLogical(TRUE);
}

// The namespace's unload hook, before the code goes: every connection still
// alive is closed now, as its finalizer would not find this code later, then
// the library is shut down, with no context left. (R looks R_unload_Parley
// up by name, which it cannot once symbol search is off.)
extern "C" SEXP parley_unload() {
  std::vector<SEXP> weak;
  // None is null unless R failed to make one, out of memory.
  for (const auto& kept : kept_links()) {
    if (kept.second) weak.push_back(kept.second);
  }
  for (SEXP w : weak) R_RunWeakRefFinalizer(w);
  xmpp_shutdown();
  return R_NilValue;
}

// For the tests (test_driver.cpp): the core fed recorded data.
extern "C" SEXP parley_test(SEXP driver, SEXP args);

// End-to-end encryption keys (r_omemo.cpp).
extern "C" SEXP parley_omemo_built();
extern "C" SEXP parley_omemo_dir_problem(SEXP dir);
// A job's listening thread (notify_when_done(listen = TRUE)), behind an
// external pointer whose finalizer stops it.
namespace {

const char kListenerTag[] = "parley_listener";

VOVAR::Listener* listener_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install(kListenerTag)) {
    throw std::invalid_argument("not a Parley listener");
  }
  return static_cast<VOVAR::Listener*>(R_ExternalPtrAddr(ptr));
}

void finalize_listener(SEXP ptr) {
  std::unique_ptr<VOVAR::Listener> listener(
      static_cast<VOVAR::Listener*>(R_ExternalPtrAddr(ptr)));
  R_ClearExternalPtr(ptr);
}

}  // namespace

extern "C" SEXP parley_listener_start(SEXP jid, SEXP password, SEXP log_level, SEXP timeout,
                                      SEXP options, SEXP to, SEXP label) {
  BEGIN_RCPP
  VOVAR::ListenerOptions o;
  o.level = to_log_level(Rcpp::as<int>(log_level));
  o.jid = Rcpp::as<std::string>(jid);
  o.password = Rcpp::as<std::string>(password);
  VOVAR::check_xml_text(o.jid, "jid");
  o.login_budget = read_budget(timeout);
  if (TYPEOF(options) != VECSXP) throw std::invalid_argument("options must be a list");
  VOVAR::ServerChoice server;
  read_server(options, server);
  o.server_host = server.host;
  o.server_port = server.port;
  o.server_direct_tls = server.direct_tls;
  o.to = Rcpp::as<std::vector<std::string>>(to);
  if (o.to.empty()) throw std::invalid_argument("to is empty");
  for (std::size_t i = 0; i < o.to.size(); ++i) VOVAR::check_xml_text(o.to[i], "to", i + 1);
  o.label = Rcpp::as<std::string>(label);
  VOVAR::check_xml_text(o.label, "label");
  // Once per process, here on R's thread; the thread only uses the library.
  xmpp_initialize();
  auto listener = std::make_unique<VOVAR::Listener>(std::move(o));
  Rcpp::Shield<SEXP> ptr(R_MakeExternalPtr(listener.get(), Rf_install(kListenerTag), R_NilValue));
  listener.release();
  R_RegisterCFinalizerEx(ptr, finalize_listener, TRUE);
  return ptr;
  END_RCPP
}

// Only copies the string: it is called at every progress update.
extern "C" SEXP parley_listener_progress(SEXP ptr, SEXP text) {
  BEGIN_RCPP
  VOVAR::Listener* listener = listener_of(ptr);
  if (listener && TYPEOF(text) == STRSXP && Rf_xlength(text) == 1 &&
      STRING_ELT(text, 0) != NA_STRING) {
    listener->set_progress(Rf_translateCharUTF8(STRING_ELT(text, 0)));
  }
  return R_NilValue;
  END_RCPP
}

// Stops the thread (once) and says what it did: list(stopped_by, log, counts).
extern "C" SEXP parley_listener_stop(SEXP ptr) {
  BEGIN_RCPP
  VOVAR::Listener* listener = listener_of(ptr);
  if (!listener) return R_NilValue;
  listener->stop();
  const VOVAR::ListenerCounts n = listener->counts();
  const std::vector<std::string> lines = listener->lines();
  Rcpp::CharacterVector log(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) log[i] = Rcpp::String(lines[i], CE_UTF8);
  Rcpp::List counts = Rcpp::List::create(
      Rcpp::Named("words") = static_cast<double>(n.words),
      Rcpp::Named("strangers") = static_cast<double>(n.strangers),
      Rcpp::Named("forwarded") = static_cast<double>(n.forwarded),
      Rcpp::Named("refused") = static_cast<double>(n.refused),
      Rcpp::Named("stale") = static_cast<double>(n.stale),
      Rcpp::Named("over_cap") = static_cast<double>(n.over_cap),
      Rcpp::Named("unanswered") = static_cast<double>(n.unanswered),
      Rcpp::Named("logins") = static_cast<double>(n.logins));
  return Rcpp::List::create(Rcpp::Named("stopped_by") = utf8(listener->stopped_by()),
                            Rcpp::Named("log") = log, Rcpp::Named("counts") = counts);
  END_RCPP
}

extern "C" SEXP parley_omemo_devices(SEXP dir, SEXP account, SEXP to);
extern "C" SEXP parley_omemo_trust(SEXP dir, SEXP account, SEXP to, SEXP fingerprint,
                                   SEXP trust);
extern "C" SEXP parley_seal_file(SEXP path, SEXP out);

static const R_CallMethodDef call_entries[] = {
    {"VOVAR__sendMessage", (DL_FUNC)&VOVAR__sendMessage, 6},
    {"parley_deliver", (DL_FUNC)&parley_deliver, 7},
    {"parley_listen", (DL_FUNC)&parley_listen, 6},
    {"parley_link_open", (DL_FUNC)&parley_link_open, 5},
    {"parley_link_deliver", (DL_FUNC)&parley_link_deliver, 6},
    {"parley_link_facts", (DL_FUNC)&parley_link_facts, 1},
    {"parley_link_close", (DL_FUNC)&parley_link_close, 2},
    {"parley_listener_start", (DL_FUNC)&parley_listener_start, 7},
    {"parley_listener_progress", (DL_FUNC)&parley_listener_progress, 2},
    {"parley_listener_stop", (DL_FUNC)&parley_listener_stop, 1},
    {"parley_mask_credentials", (DL_FUNC)&parley_mask_credentials, 2},
    {"parley_libstrophe_version", (DL_FUNC)&parley_libstrophe_version, 0},
    {"parley_failure_details", (DL_FUNC)&parley_failure_details, 0},
    {"parley_is_regular_file", (DL_FUNC)&parley_is_regular_file, 1},
    {"parley_utf8_ready", (DL_FUNC)&parley_utf8_ready, 1},
    {"parley_unload", (DL_FUNC)&parley_unload, 0},
    {"parley_omemo_built", (DL_FUNC)&parley_omemo_built, 0},
    {"parley_omemo_dir_problem", (DL_FUNC)&parley_omemo_dir_problem, 1},
    {"parley_omemo_devices", (DL_FUNC)&parley_omemo_devices, 3},
    {"parley_omemo_trust", (DL_FUNC)&parley_omemo_trust, 5},
    {"parley_seal_file", (DL_FUNC)&parley_seal_file, 2},
    {"parley_test", (DL_FUNC)&parley_test, 2},
    {nullptr, nullptr, 0}};

// Registered so that a wrong argument count is an R error rather than a
// crash; a registered routine is still found by its name, with or without
// PACKAGE, so VOVAR__sendMessage's callers need no change. The library's
// global state is set up once for the process: kept connections live
// between calls.
extern "C" attribute_visible void R_init_Parley(DllInfo* dll) {
  xmpp_initialize();
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
