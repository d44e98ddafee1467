// A session kept across calls.
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "call_guard.h"
#include "link.h"
#include "small_helpers.h"
#include "text_check.h"

namespace VOVAR {

namespace {

// How long a call waits for the kept stream's answer before it logs in
// again: a dead stream must leave most of the budget to the new login.
constexpr auto kMaxAliveWait = std::chrono::seconds(3);
// A call logs in again at most this often for texts whose stream died.
constexpr int kMaxRelogins = 3;
// A close at the end of a call that found the round unfinished.
constexpr auto kDropGrace = std::chrono::milliseconds(200);

std::string with_resource(const std::string& jid) {
  if (jid.find('/') != std::string::npos) return jid;
  return jid + "/" + random_name(8);
}

bool lost_under_texts(const Report& r) {
  if (r.failure != Failure::stream || r.detail != detail_word(Detail::connection_lost)) return false;
  for (unsigned char s : r.status) {
    if (s == kNotSent || s == kUnconfirmed) return true;
  }
  return false;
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

std::unique_ptr<Session> Link::new_session() {
  return std::make_unique<Session>(Policy::confirm, jid_, password_, server_host_, server_port_,
                                   log_.logger(), &log_, 0, server_direct_tls_);
}

bool Link::reopen(Turn& turn, const std::optional<ResumeState>& state, const Endpoint& where,
                  std::optional<std::uint32_t>* h) {
  session_.reset();
  session_ = new_session();
  if (state) {
    std::uint32_t count = 0;
    if (session_->resume(turn, *state, where, count)) {
      ++logins_;
      if (h) *h = count;
      return true;
    }
    session_ = new_session();
  }
  if (!session_->open(turn)) {
    session_.reset();
    return false;
  }
  ++logins_;
  session_->enable_acks(turn);
  return true;
}

bool Link::ready(Turn& turn, bool by_count) {
  std::optional<ResumeState> state;
  Endpoint where;
  if (session_ && session_->logged_in()) {
    const auto left = turn.deadline - Clock::now();
    if (session_->alive(turn, std::min<Clock::duration>(left / 2, kMaxAliveWait), by_count)) {
      return true;
    }
  }
  if (session_) {
    state = session_->resume_state();
    where = session_->endpoint();
  }
  return reopen(turn, state, where, nullptr);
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
    return ready(turn, true);
  } catch (...) {
    session_.reset();
    throw;
  }
}

void Link::deliver(const DeliveryOptions& options, const std::vector<std::string>& recipients,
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
    if (!ready(turn, options.room.empty())) return;
    report.domain = session_->domain();
    DeliveryOptions round = options;
    const bool plain = options.room.empty() && options.files.empty();
    if (session_->acks_on()) {
      round.ack_wait = std::min<Clock::duration>((deadline - Clock::now()) / 2, kMaxAliveWait);
    }
    session_->deliver(turn, round, recipients, texts);
    // A stream that died under the texts: the next one carries only what its
    // server's count says it lacks.
    for (int again = 0; again < kMaxRelogins && plain && session_ && session_->acks_on() &&
                        lost_under_texts(report) && Clock::now() < deadline;
         ++again) {
      const std::optional<ResumeState> state = session_->resume_state();
      const Endpoint where = session_->endpoint();
      std::vector<unsigned char> status = report.status;
      const std::vector<std::uint32_t> counts = report.counts;
      const std::map<std::size_t, std::string> errors = report.errors;
      const std::string prefix = report.id_prefix;
      Report next;
      next.domain = report.domain;
      Turn retry{start, deadline, deadline, guard, next};
      std::optional<std::uint32_t> h;
      if (!reopen(retry, state, where, &h)) {
        next.status = status;
        next.errors = errors;
        next.id_prefix = prefix;
        report = next;
        break;
      }
      if (h) {
        for (std::size_t r = 0; r < status.size() && r < counts.size(); ++r) {
          if (counts[r] != 0 && count_covers(*h, counts[r]) &&
              (status[r] == kNotSent || status[r] == kUnconfirmed)) {
            status[r] = kAccepted;
          }
        }
      }
      round.settled = status;
      if (round.ids.empty()) {
        for (std::size_t r = 0; r < status.size(); ++r) {
          round.ids.push_back(prefix + "-" + std::to_string(r + 1));
        }
        round.delays.assign(status.size(), "");
      }
      round.ack_wait = std::min<Clock::duration>((deadline - Clock::now()) / 2, kMaxAliveWait);
      session_->deliver(retry, round, recipients, texts);
      for (const auto& e : errors) next.errors.insert(e);
      next.id_prefix = prefix;
      next.notices.insert(next.notices.begin(), report.notices.begin(), report.notices.end());
      report = next;
    }
  } catch (...) {
    // Replies still owed to the round's state must find no connection.
    if (session_) session_->drop();
    session_.reset();
    throw;
  }
  // Only a round that ended with everything answered leaves nothing owed.
  if (report.failure != Failure::none && session_) {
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
