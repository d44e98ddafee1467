// Signals and a watchdog for the length of one call.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "call_guard.h"

namespace VOVAR {

namespace {

// Lock-free, so that the handler may set it and the watchdog read it.
std::atomic<int> g_sigint{0};
// Per thread: a thread of our own runs a session beside R's calls.
thread_local CallGuard* g_current = nullptr;

extern "C" void on_sigint(int) { g_sigint.store(1); }

// R's handler, while R code runs in the middle of a call.
struct sigaction g_r_int;

// R code may take the interrupt and carry on (curl turns it into an error
// about an aborted transfer), so it is noted here before R's handler runs.
extern "C" void on_sigint_in_r(int sig, siginfo_t* info, void* context) {
  g_sigint.store(1);
  if (g_r_int.sa_flags & SA_SIGINFO) {
    if (g_r_int.sa_sigaction) g_r_int.sa_sigaction(sig, info, context);
  } else if (g_r_int.sa_handler != SIG_IGN && g_r_int.sa_handler != SIG_DFL) {
    g_r_int.sa_handler(sig);
  }
}

}  // namespace

struct CallGuard::State {
  Clock::time_point hard_deadline;
  Clock::time_point cut = Clock::time_point::max();
  InterruptProbe pending;
  struct sigaction old_pipe, old_int;
  sigset_t old_mask;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  int fd = -1;
  bool fd_shut = false;
  std::atomic<bool> r_interrupt{false};
  const std::atomic<bool>* stop_flag = nullptr;  // a thread's guard
  std::thread watchdog;

  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      // Short waits: the signal handler can only set a flag.
      wake.wait_for(lock, std::chrono::milliseconds(25));
      if (stop) break;
      const auto now = Clock::now();
      const bool due = now >= hard_deadline || now >= cut ||
                       (stop_flag ? stop_flag->load()
                                  : g_sigint.load() != 0 || r_interrupt.load());
      if (due && fd >= 0 && !fd_shut) {
        ::shutdown(fd, SHUT_RDWR);
        fd_shut = true;
      }
    }
  }
};

CallGuard::CallGuard(Clock::time_point hard_deadline, InterruptProbe pending)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.hard_deadline = hard_deadline;
  s.pending = std::move(pending);
  g_sigint.store(0);
  pthread_sigmask(SIG_SETMASK, nullptr, &s.old_mask);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &s.old_pipe);
  sigaction(SIGINT, nullptr, &s.old_int);
  resume();

  // The watchdog takes no signal: they stay with the thread that runs R.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  try {
    s.watchdog = std::thread([&s] { s.watch(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &s.old_mask, nullptr);
    sigaction(SIGPIPE, &s.old_pipe, nullptr);
    sigaction(SIGINT, &s.old_int, nullptr);
    throw;
  }
  // An ignored SIGPIPE is discarded only while it is not blocked.
  sigset_t calls = s.old_mask;
  sigdelset(&calls, SIGPIPE);
  sigdelset(&calls, SIGINT);
  pthread_sigmask(SIG_SETMASK, &calls, nullptr);
  g_current = this;
}

CallGuard::CallGuard(Clock::time_point hard_deadline, const std::atomic<bool>& stop)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.hard_deadline = hard_deadline;
  s.stop_flag = &stop;
  s.watchdog = std::thread([&s] { s.watch(); });
  g_current = this;
}

CallGuard::~CallGuard() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  s.wake.notify_all();
  if (s.watchdog.joinable()) s.watchdog.join();
  g_current = nullptr;
  if (s.stop_flag) return;
  sigaction(SIGPIPE, &s.old_pipe, nullptr);
  sigaction(SIGINT, &s.old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &s.old_mask, nullptr);
}

void CallGuard::set_socket(int fd) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fd = fd;
  state_->fd_shut = false;
}

void CallGuard::clear_socket() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fd = -1;
}

void CallGuard::cut_at(Clock::time_point t) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->cut = t;
}

void CallGuard::clear_cut() { cut_at(Clock::time_point::max()); }

void CallGuard::suspend() {
  if (state_->stop_flag) return;
  g_r_int = state_->old_int;
  struct sigaction chain {};
  chain.sa_sigaction = on_sigint_in_r;
  chain.sa_flags = SA_SIGINFO;
  sigemptyset(&chain.sa_mask);
  sigaction(SIGINT, &chain, nullptr);
}

void CallGuard::note_interrupt() { state_->r_interrupt.store(true); }

void CallGuard::resume() {
  if (state_->stop_flag) return;
  struct sigaction catch_int {};
  catch_int.sa_handler = on_sigint;
  sigemptyset(&catch_int.sa_mask);
  sigaction(SIGINT, &catch_int, nullptr);
}

int CallGuard::socket() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fd;
}

bool CallGuard::interrupted() {
  if (state_->stop_flag) return state_->stop_flag->load();
  if (g_sigint.load() != 0 || state_->r_interrupt.load()) return true;
  // Interrupts that reach R without a signal (a front end setting R's flag).
  if (state_->pending && state_->pending()) {
    state_->r_interrupt.store(true);
    return true;
  }
  return false;
}

CallGuard* CallGuard::current() { return g_current; }

}  // namespace VOVAR
