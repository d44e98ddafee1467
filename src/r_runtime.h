// The R side of the core's runtime: R's pending interrupt and R's console.
#ifndef PARLEY_R_RUNTIME_H
#define PARLEY_R_RUNTIME_H

#include "runtime.h"

namespace VOVAR {

// Interrupt probe and console writer backed by R.
Runtime r_runtime();

}  // namespace VOVAR

#endif
