// What the core needs from its host (R) without knowing it: whether an
// interrupt is pending, and where console lines go. The glue supplies both.
#ifndef PARLEY_RUNTIME_H
#define PARLEY_RUNTIME_H

#include <exception>
#include <functional>
#include <string>

namespace VOVAR {

// Asked from the calling thread only.
using InterruptProbe = std::function<bool()>;
using ConsoleWriter = std::function<void(const std::string& line)>;

struct Runtime {
  InterruptProbe interrupt_pending;  // empty: only our own Ctrl-C handler counts
  ConsoleWriter write_line;          // empty: console lines are dropped
};

// The call was interrupted (Ctrl-C); the glue turns it into the host's own
// interrupt once every holder of the call is gone.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace VOVAR

#endif
