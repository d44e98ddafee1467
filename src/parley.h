// Every module of the package, for code that wants them all.
#ifndef PARLEY_PARLEY_H
#define PARLEY_PARLEY_H

#include "call_guard.h"
#include "mask.h"
#include "outbox.h"
#include "resolve.h"
#include "room.h"
#include "session.h"
#include "session_log.h"
#include "stanza.h"
#include "text_check.h"
#include "upload.h"

#endif
