# End-to-end encryption (OMEMO): the argument, the key directory, and what the
# store knows of devices.

# "none" or "omemo"; the default comes from the option parley.encryption.
check_encryption <- function(encryption, call = NULL) {
  if (is.character(encryption) && length(encryption) == 1L && !is.na(encryption)) {
    encryption <- tolower(encryption)
  }
  encryption <- chosen_word(encryption, c("none", "omemo")) %||% tryCatch(
    rlang::arg_match(encryption, c("none", "omemo"), error_arg = "encryption",
                     error_call = call),
    error = function(e) abort_argument(rlang::cnd_header(e), "encryption", call = call)
  )
  if (encryption == "omemo" && !omemo_built()) {
    abort_parley(c("encryption", "argument"), c(
      "This installation of Parley cannot encrypt: it was built without libsignal-protocol-c",
      i = "Install libsignal-protocol-c-dev and libssl-dev (Debian, Ubuntu; libsignal-protocol-c-devel elsewhere), then reinstall Parley.",
      i = "Or send without encryption: encryption = \"none\"."
    ), argument = "encryption", call = call)
  }
  encryption
}

default_encryption <- function() getOption("parley.encryption", "none")

omemo_built <- function() .Call(C_parley_omemo_built)

# Where the account keys live: private to the user (0700), made on first use.
key_dir <- function(call = NULL) {
  dir <- tools::R_user_dir("Parley", "data")
  if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, mode = "0700", showWarnings = FALSE)
  if (!dir.exists(dir)) {
    abort_parley("encryption", c(fmt("Could not make the key directory {.path {dir}}"),
      i = "Set R_USER_DATA_DIR to a directory you may write in."), call = call)
  }
  Sys.chmod(dir, "0700", use_umask = FALSE)
  dir <- normalizePath(dir)
  # Another user who can write there could swap the keys' files for links.
  problem <- .Call(C_parley_omemo_dir_problem, dir)
  if (nzchar(problem)) {
    abort_parley("encryption", c(
      "The encryption keys cannot be kept safely",
      x = problem,
      i = "Give the directory to your own user with mode 0700, or set R_USER_DATA_DIR to a directory only you can write in."
    ), detail = "key_store", call = call)
  }
  dir
}

# The options a delivery passes on for `encryption`.
encryption_options <- function(encryption, call = NULL) {
  if (encryption == "omemo") list(omemo_dir = key_dir(call)) else list()
}

# Lines of a report that the user should see though nothing failed.
# A new device is news; a store set aside or a refused publication is a warning.
emit_notices <- function(res) {
  for (n in res$notices) {
    kind <- sub(":.*$", "", n)
    words <- sub("^[a-z_]+: ", "", n)
    if (kind == "new_device") {
      rlang::inform(c(paste0("End-to-end encryption: ", words),
                      i = "Compare it with what the recipient's client shows for the bot."),
                    class = "parley_message_encryption")
    } else if (kind == "undecided") {
      rlang::inform(c(paste0("End-to-end encryption: ", words),
                      i = "Compare its fingerprint with the device's own, then parley_trust()."),
                    class = "parley_message_encryption")
    } else {
      rlang::warn(c("End-to-end encryption", i = words),
                  class = c("parley_warning_encryption", "parley_warning"))
    }
  }
}

#' See and verify a recipient's encryption devices
#'
#' With `encryption = "omemo"`, every message goes to each of the recipient's
#' devices that is trusted. Until you verify a fingerprint, every device is
#' trusted blindly (as Conversations does); once you have verified one with
#' `parley_trust()`, only verified devices get messages, and a device that
#' appears later gets nothing until you trust it too. Compare the
#' fingerprints with those the recipient's client shows (in Conversations:
#' the contact's details), and the bot's own fingerprint, shown by
#' [parley_sitrep()], with what their client shows for the bot.
#'
#' The bot's own account may have other devices (a client logged in as the
#' bot, or one that anybody with its password published): each message is
#' sealed for them too. They follow the same rule, with one difference: once
#' you have verified any fingerprint, of any address, a new device of the
#' bot's own gets nothing until you trust it (`parley_devices(own = TRUE)`
#' lists them; `parley_trust(jid, fingerprint)` trusts one).
#'
#' `parley_devices()` lists what Parley learned when it last sent to `to`; it
#' sends nothing itself.
#'
#' @section The key store:
#' One file per account in `tools::R_user_dir("Parley", "data")` holds the
#' account's device: its private identity key, prekeys and sessions. The
#' directory must belong to you and be closed to other users (mode 0700, which
#' Parley sets), and so must every directory above it up to your home (or be
#' a sticky one such as `/tmp`); otherwise an encrypted send stops before any
#' network. A store that is damaged, or that was copied from another
#' account, is renamed with `.damaged` added and a new device is made: the
#' old device then leaves the account's published device list. The
#' `.damaged` file holds the old device's private keys, which Parley never
#' reads again; it is kept seven days for a look at what went wrong, then
#' removed.
#'
#' @param to The recipient's address.
#' @param jid The sending account (its keys are kept per account, in
#'   `tools::R_user_dir("Parley", "data")`).
#' @param own `TRUE` to list the other devices of the bot's own account
#'   (`jid`) in place of `to`'s.
#' @return `parley_devices()`: a data frame with one row per device: `device`
#'   (its id), `fingerprint` (hex of its identity key, or `NA` before its keys
#'   were fetched), `trust` ("blind", "verified", "untrusted" or
#'   "undecided"), `first_seen`, `last_seen` (times) and `listed` (in the
#'   recipient's last device list). `parley_trust()`: how many devices it
#'   marked, invisibly.
#' @examples
#' \dontrun{
#' parley_devices("me@example.org")
#' parley_trust("me@example.org", "05a1...")
#' }
#' @export
parley_devices <- function(to = Sys.getenv("PARLEY_TO"), jid = Sys.getenv("PARLEY_JID"),
                           own = FALSE) {
  call <- call("parley_devices")
  if (!is.logical(own) || length(own) != 1L || is.na(own)) {
    abort_argument(fmt("{.arg own} must be TRUE or FALSE"), "own", call = call)
  }
  if (own) {
    jid <- check_account(jid, "jid", env = "PARLEY_JID", call = call)
    to <- jid
  }
  info <- device_info(to, jid, call)
  d <- info$devices
  data.frame(device = d$device, fingerprint = d$fingerprint, trust = d$trust,
             first_seen = as.POSIXct(d$first_seen, origin = "1970-01-01"),
             last_seen = as.POSIXct(d$last_seen, origin = "1970-01-01"),
             listed = d$listed, stringsAsFactors = FALSE)
}

#' @rdname parley_devices
#' @param fingerprint A device's fingerprint as `parley_devices()` shows it
#'   (spaces and case do not matter).
#' @param trust `TRUE` to verify the device, `FALSE` to exclude it.
#' @export
parley_trust <- function(to = Sys.getenv("PARLEY_TO"), fingerprint, trust = TRUE,
                         jid = Sys.getenv("PARLEY_JID")) {
  call <- call("parley_trust")
  to <- check_recipients(to, call = call)
  if (length(to) != 1L) abort_argument(fmt("{.arg to} must be one address"), "to", call = call)
  jid <- check_account(jid, "jid", env = "PARLEY_JID", call = call)
  if (!is.character(fingerprint) || length(fingerprint) != 1L || is.na(fingerprint)) {
    abort_argument(fmt("{.arg fingerprint} must be one string"), "fingerprint", call = call)
  }
  print <- tolower(gsub("[[:space:]:]", "", fingerprint))
  if (!grepl("^[0-9a-f]{64}$", print)) {
    abort_argument(c(fmt("{.arg fingerprint} must be 64 hexadecimal digits"),
                     i = "Copy it from parley_devices()."), "fingerprint", call = call)
  }
  if (!is.logical(trust) || length(trust) != 1L || is.na(trust)) {
    abort_argument(fmt("{.arg trust} must be TRUE or FALSE"), "trust", call = call)
  }
  check_encryption("omemo", call)
  n <- store_call(.Call(C_parley_omemo_trust, key_dir(call), jid, to, print,
                        trust), call)
  if (n == 0L) {
    abort_parley(c("encryption", "argument"), c(
      fmt("No device of {to} has the fingerprint {print}"),
      i = fmt("parley_devices({.str {to}}) lists the devices Parley has seen; send to {to} once with encryption = \"omemo\" to fetch them.")
    ), argument = "fingerprint", call = call)
  }
  invisible(n)
}

device_info <- function(to, jid, call) {
  to <- check_recipients(to, call = call)
  if (length(to) != 1L) abort_argument(fmt("{.arg to} must be one address"), "to", call = call)
  jid <- check_account(jid, "jid", env = "PARLEY_JID", call = call)
  check_encryption("omemo", call)
  dir <- key_dir(call)
  store_call(.Call(C_parley_omemo_devices, dir, jid, to), call)
}

# The store's own failures (a file that is no regular one, a full disk) as
# the package's error.
store_call <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    abort_parley("encryption", c("The encryption key store cannot be used",
                                 x = conditionMessage(e)), detail = "key_store", call = call)
  })
}

# The account's own device and fingerprint, for parley_sitrep(): NA before
# its first encrypted send, or when this build cannot encrypt.
own_fingerprint <- function(jid) {
  none <- list(device = NA_real_, fingerprint = NA_character_)
  dir <- tools::R_user_dir("Parley", "data")
  # Looking makes nothing: no directory, no store.
  if (!omemo_built() || !dir.exists(dir)) return(none)
  info <- tryCatch(
    .Call(C_parley_omemo_devices, normalizePath(dir), jid, ""),
    error = function(e) NULL)
  if (is.null(info)) return(none)
  list(device = info$own_device, fingerprint = info$own_fingerprint)
}

# In groups of eight, as the clients show fingerprints.
format_fingerprint <- function(fp) {
  paste(substring(fp, seq(1L, nchar(fp), 8L), pmin(seq(8L, nchar(fp) + 7L, 8L), nchar(fp))),
        collapse = " ")
}
