# End-to-end encryption (OMEMO): the argument, the key directory, and what the
# store knows of devices.

# "none" or "omemo"; the default comes from the option parley.encryption.
check_encryption <- function(encryption, call = NULL) {
  if (is.character(encryption) && length(encryption) == 1L && !is.na(encryption)) {
    encryption <- tolower(encryption)
  }
  encryption <- tryCatch(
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

omemo_built <- function() .Call("parley_omemo_built", PACKAGE = "Parley")

# Where the account keys live: private to the user (0700), made on first use.
key_dir <- function(call = NULL) {
  dir <- tools::R_user_dir("Parley", "data")
  if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, mode = "0700", showWarnings = FALSE)
  if (!dir.exists(dir)) {
    abort_parley("encryption", c(fmt("Could not make the key directory {.path {dir}}"),
      i = "Set R_USER_DATA_DIR to a directory you may write in."), call = call)
  }
  Sys.chmod(dir, "0700", use_umask = FALSE)
  normalizePath(dir)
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
#' `parley_devices()` lists what Parley learned when it last sent to `to`; it
#' sends nothing itself.
#'
#' @param to The recipient's address.
#' @param jid The sending account (its keys are kept per account, in
#'   `tools::R_user_dir("Parley", "data")`).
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
parley_devices <- function(to = Sys.getenv("PARLEY_TO"), jid = Sys.getenv("PARLEY_JID")) {
  call <- call("parley_devices")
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
  n <- .Call("parley_omemo_trust", key_dir(call), jid, to, print,
             trust, PACKAGE = "Parley")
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
  .Call("parley_omemo_devices", key_dir(call), jid, to,
        PACKAGE = "Parley")
}

# The account's own device and fingerprint, for parley_sitrep(): NA before
# its first encrypted send, or when this build cannot encrypt.
own_fingerprint <- function(jid) {
  none <- list(device = NA_real_, fingerprint = NA_character_)
  dir <- tools::R_user_dir("Parley", "data")
  # Looking makes nothing: no directory, no store.
  if (!omemo_built() || !dir.exists(dir)) return(none)
  info <- tryCatch(
    .Call("parley_omemo_devices", normalizePath(dir), jid, "", PACKAGE = "Parley"),
    error = function(e) NULL)
  if (is.null(info)) return(none)
  list(device = info$own_device, fingerprint = info$own_fingerprint)
}

# In groups of eight, as the clients show fingerprints.
format_fingerprint <- function(fp) {
  paste(substring(fp, seq(1L, nchar(fp), 8L), pmin(seq(8L, nchar(fp) + 7L, 8L), nchar(fp))),
        collapse = " ")
}
