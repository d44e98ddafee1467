// A session kept across calls.
#include <unistd.h>

#include <stdexcept>

#include "call_guard.h"
#include "link.h"
#include "text_check.h"

namespace VOVAR {

namespace {

// How long a call waits for the kept stream's answer before it logs in
// again: a dead stream must leave most of the budget to the new login.
constexpr auto kMaxAliveWait = std::chrono::seconds(3);
// A close at the end of a call that found the round unfinished.
constexpr auto kDropGrace = std::chrono::milliseconds(200);

std::string with_resource(const std::string& jid) {
  if (jid.find('/') != std::string::npos) return jid;
  return jid + "/" + random_name(8);
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Link::Link(const std::string& jid, const std::string& password,
           const std::string& server_host, int server_port, bool server_direct_tls)
    : jid_(with_resource(jid)),
      password_(password),
      server_host_(server_host),
      server_port_(server_port),
      server_direct_tls_(server_direct_tls),
      owner_(getpid()),
      log_(XMPP_LEVEL_WARN) {
  check_password(password_);
}

Link::~Link() {
  // A forked child's copy: freeing it would send the parent's close_notify.
  if (inherited()) static_cast<void>(session_.release());
  if (!session_) return;
  // Also at garbage collection, maybe in the middle of another call, whose
  // guard then already keeps SIGPIPE away.
  if (CallGuard::current()) {
    session_->close_quickly();
  } else {
    try {
      CallGuard guard(Clock::now() + std::chrono::seconds(1), InterruptProbe());
      session_->close_quickly();
    } catch (...) {
      session_->drop();
    }
  }
}

bool Link::inherited() const { return getpid() != owner_; }

void Link::adopt() {
  if (!inherited()) return;
  owner_ = getpid();
  // Left unfreed on purpose: its socket and TLS state are the parent's,
  // and the copy goes with this process.
  static_cast<void>(session_.release());
  jid_ = with_resource(jid_.substr(0, jid_.find('/')));
}

std::string Link::where() const {
  if (inherited() || !session_) return "";
  const Endpoint& e = session_->endpoint();
  return e.host + " port " + std::to_string(e.port);
}

bool Link::ready(Turn& turn) {
  if (session_ && session_->logged_in()) {
    const auto left = turn.deadline - Clock::now();
    if (session_->alive(turn, std::min<Clock::duration>(left / 2, kMaxAliveWait))) return true;
  }
  session_.reset();
  session_ = std::make_unique<Session>(Policy::confirm, jid_, password_, server_host_,
                                       server_port_, log_.logger(), &log_, 0,
                                       server_direct_tls_);
  if (!session_->open(turn)) {
    session_.reset();
    return false;
  }
  ++logins_;
  return true;
}

bool Link::connect(double budget, xmpp_log_level_t level, Report& report,
                   const Runtime& runtime) {
  adopt();
  log_.start_call(level);
  report.domain = domain_of(jid_);
  if (budget <= 0) {
    no_time(report);
    return false;
  }
  const auto start = Clock::now();
  const auto deadline = start + seconds(budget);
  CallGuard guard(deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, deadline, guard, report};
  try {
    return ready(turn);
  } catch (...) {
    session_.reset();
    throw;
  }
}

void Link::deliver(const SessionOptions& options, const std::vector<std::string>& recipients,
                   const std::vector<std::string>& texts, xmpp_log_level_t level,
                   Report& report, const Runtime& runtime) {
  adopt();
  log_.start_call(level);
  report.status.assign((texts.size() + options.files.size()) * recipients.size(), kNotSent);
  if ((texts.empty() && options.files.empty()) || recipients.empty()) return;
  if (options.budget <= 0) {
    no_time(report);
    return;
  }
  const auto start = Clock::now();
  const auto deadline = start + seconds(options.budget);
  CallGuard guard(deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, deadline, guard, report};
  try {
    if (!ready(turn)) return;
    report.domain = session_->domain();
    session_->deliver(turn, options, recipients, texts);
  } catch (...) {
    // Replies still owed to the round's state must find no connection.
    if (session_) session_->drop();
    session_.reset();
    throw;
  }
  // Only a round that ended with everything answered leaves nothing owed.
  if (report.failure != Failure::none) {
    session_->close(turn, std::min(deadline, Clock::now() + kDropGrace));
    session_.reset();
  }
}

void Link::disconnect(double budget, const Runtime& runtime) {
  adopt();
  if (!session_) return;
  const auto start = Clock::now();
  const auto deadline = start + seconds(budget);
  Report report;
  CallGuard guard(deadline, runtime.interrupt_pending);
  Turn turn{start, deadline, deadline, guard, report};
  try {
    if (session_->logged_in()) session_->close(turn, deadline);
  } catch (...) {
    session_.reset();
    throw;
  }
  session_.reset();
}

}  // namespace VOVAR
