// The core's runtime as R provides it.
#include <R_ext/Print.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "r_runtime.h"

namespace VOVAR {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// Interrupts that reach R without a signal (a front end setting R's flag),
// asked without letting R's longjmp cross our frames.
bool r_interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

void r_write_line(const std::string& line) { Rprintf("%s\n", line.c_str()); }

}  // namespace

Runtime r_runtime() { return Runtime{r_interrupt_pending, r_write_line}; }

}  // namespace VOVAR
