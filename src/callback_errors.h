// Exceptions thrown inside the library's callbacks. None may unwind through
// the library's C frames, and none may be lost: the first is kept, the
// session's loop stops, and it is thrown again once the library's step has
// returned.
#ifndef PARLEY_CALLBACK_ERRORS_H
#define PARLEY_CALLBACK_ERRORS_H

#include <exception>

namespace VOVAR {

class CallbackErrors {
 public:
  void capture() noexcept {
    if (!first_) first_ = std::current_exception();
  }
  bool caught() const noexcept { return static_cast<bool>(first_); }
  // Throws the first exception caught, if any, and forgets it.
  void rethrow() {
    if (!first_) return;
    std::exception_ptr e = first_;
    first_ = nullptr;
    std::rethrow_exception(e);
  }

 private:
  std::exception_ptr first_;
};

// Runs a callback's body: its result, or `idle` once anything was thrown
// (by it, or by an earlier callback of the same step, whose state it would
// otherwise build on).
template <typename F>
int guarded(CallbackErrors* errors, int idle, F&& body) noexcept {
  if (errors && errors->caught()) return idle;
  try {
    return body();
  } catch (...) {
    if (errors) errors->capture();
  }
  return idle;
}

}  // namespace VOVAR

#endif
