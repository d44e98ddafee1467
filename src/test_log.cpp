// The log's test drivers: recorded library lines fed to the log observer, and
// to both log sinks.
#include <algorithm>
#include <stdexcept>

#include "callback_errors.h"
#include "r_list.h"
#include "session_log.h"
#include "strophe_quirks.h"
#include "test_driver.h"

namespace test_driver {

// What the log observer makes of recorded library lines, fed in order.
SEXP observe(const Args& a) {
  const auto areas = a.strings("areas"), lines = a.strings("lines");
  if (areas.size() != lines.size()) throw std::invalid_argument("one area per line");
  VOVAR::Observed o;
  for (std::size_t i = 0; i < lines.size(); ++i) VOVAR::observe_line(areas[i].c_str(), lines[i], o);
  NamedList out(10);
  out.add("tls_refused", Rf_ScalarLogical(o.tls_refused));
  out.add("tls_failed", Rf_ScalarLogical(o.tls_failed));
  out.add("cert_error", utf8(o.cert_error));
  out.add("connect_errno", Rf_ScalarInteger(o.connect_errno));
  out.add("auth_failed", Rf_ScalarLogical(o.auth_failed));
  out.add("sasl_mechanism", utf8(o.sasl_mechanism));
  out.add("sasl_condition", utf8(o.sasl_condition));
  out.add("sasl_text", utf8(o.sasl_text));
  out.add("offered_mechanisms", utf8_vector(o.offered_mechanisms));
  out.add("only_channel_binding", Rf_ScalarLogical(VOVAR::only_channel_binding(o)));
  return out.done();
}

namespace {

// What both sinks made of the lines.
struct LogRun {
  std::vector<std::string> session, console;
  std::size_t dropped = 0;
  VOVAR::Observed observed;
  std::string error;
  bool failed = false;
};

void feed_sinks(const std::vector<int>& levels, const std::vector<std::string>& areas,
                const std::vector<std::string>& lines, xmpp_log_level_t at,
                const std::vector<int>& fails, bool keep, LogRun& run) {
  VOVAR::SessionLog session(at);
  session.observe_into(&run.observed);
  int written = 0;
  VOVAR::ConsoleLog console(at, [&](const std::string& line) {
    ++written;
    if (std::find(fails.begin(), fails.end(), written) != fails.end()) {
      throw std::runtime_error("the console failed at line " + std::to_string(written));
    }
    run.console.push_back(line);
  });
  VOVAR::CallbackErrors errors;
  if (keep) console.report_errors_to(&errors);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto level = static_cast<xmpp_log_level_t>(levels[i]);
    for (const xmpp_log_t* sink : {session.logger(), console.logger()}) {
      sink->handler(sink->userdata, level, areas[i].c_str(), lines[i].c_str());
    }
  }
  run.session = session.lines();
  run.dropped = session.dropped();
  try {
    errors.rethrow();
  } catch (const std::exception& e) {
    run.failed = true;
    run.error = e.what();
  }
}

}  // namespace

// Both log sinks fed the same library lines (`levels`, `areas`, `lines`) at
// `threshold`. The console's writer throws at the written lines numbered in
// `fail_at`; with `keep_errors` the console keeps what it throws. Returns the
// session log's lines and drop count, what its observer read, the console's
// lines, and the first exception kept (NA: none).
SEXP log(const Args& a) {
  const auto levels = a.integers("levels");
  const auto areas = a.strings("areas"), lines = a.strings("lines");
  if (levels.size() != lines.size() || areas.size() != lines.size()) {
    throw std::invalid_argument("one integer level and one area per line");
  }
  // The library logs levels 0 to 3 only; a sink is given one of them.
  const int from = a.integer("threshold");
  if (from < XMPP_LEVEL_DEBUG || from > XMPP_LEVEL_ERROR) {
    throw std::invalid_argument("threshold must be 0 to 3");
  }
  if (std::any_of(levels.begin(), levels.end(), [](int l) { return l < 0; })) {
    throw std::invalid_argument("levels must not be negative");
  }
  LogRun run;
  feed_sinks(levels, areas, lines, static_cast<xmpp_log_level_t>(from), a.integers("fail_at"),
             a.flag("keep_errors"), run);
  NamedList out(6);
  out.add("session", utf8_vector(run.session));
  out.add("dropped", Rf_ScalarInteger(static_cast<int>(run.dropped)));
  out.add("connect_errno", Rf_ScalarInteger(run.observed.connect_errno));
  out.add("tls_refused", Rf_ScalarLogical(run.observed.tls_refused));
  out.add("console", utf8_vector(run.console));
  out.add("error", utf8_or_na(run.failed, run.error));
  return out.done();
}

}  // namespace test_driver
