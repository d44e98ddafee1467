// The one clock every deadline of a call is measured on.
#ifndef PARLEY_CLOCK_H
#define PARLEY_CLOCK_H

#include <chrono>

namespace VOVAR {
using Clock = std::chrono::steady_clock;
}  // namespace VOVAR

#endif
