# Addresses are checked before any network (RFC 7622's rules, without the
# PRECIS profiles): a server would refuse a malformed one only after the login.

jid_parts <- function(jid) {
  slash <- regexpr("/", jid, fixed = TRUE)
  resource <- if (slash > 0) substring(jid, slash + 1L) else NA_character_
  bare <- if (slash > 0) substring(jid, 1L, slash - 1L) else jid
  at <- regexpr("@", bare, fixed = TRUE)
  local <- if (at > 0) substring(bare, 1L, at - 1L) else NA_character_
  domain <- if (at > 0) substring(bare, at + 1L) else bare
  list(local = local, domain = sub("\\.$", "", domain), resource = resource)
}

# Why `jid` is not a valid address, or NULL. `account`: it must have a local
# part (an account, a person, a room), not be a bare domain.
jid_problem <- function(jid, account = FALSE) {
  if (!nzchar(jid)) return("is empty")
  space <- function(ch) switch(ch, " " = "a space", "\t" = "a tab", "a line break")
  if (grepl("^[[:space:]]", jid)) return(paste("has", space(substr(jid, 1, 1)), "at its start"))
  if (grepl("[[:space:]]$", jid)) {
    return(paste("has", space(substring(jid, nchar(jid))), "at its end"))
  }
  if (grepl("[[:cntrl:]]", jid)) return("holds a control character")
  p <- jid_parts(jid)
  bytes <- function(x) nchar(x, type = "bytes")
  if (!is.na(p$local)) {
    if (!nzchar(p$local)) return("has an empty local part before \"@\"")
    if (bytes(p$local) > 1023L) return("has a local part longer than 1023 bytes")
    if (grepl("[[:space:]\"&'/:<>@]", p$local)) {
      return("has a space or one of \" & ' / : < > @ in its local part")
    }
  } else if (account) {
    return("has no \"@\": an address looks like name@example.org")
  }
  d <- p$domain
  if (!nzchar(d)) return("has no domain")
  if (bytes(d) > 1023L) return("has a domain longer than 1023 bytes")
  if (!grepl("^\\[[0-9A-Fa-f:.]+\\]$", d)) {
    labels <- strsplit(d, ".", fixed = TRUE)[[1]]
    if (grepl("\\.\\.", d) || startsWith(d, ".") || any(!nzchar(labels))) {
      return("has an empty label in its domain")
    }
    if (any(bytes(labels) > 63L)) return("has a domain label longer than 63 bytes")
    # Letters, digits, hyphens and underscores; anything beyond ASCII is
    # left to the server's internationalised-domain handling.
    if (grepl("[\001-\177]", gsub("[A-Za-z0-9_-]", "", paste(labels, collapse = "")),
              useBytes = TRUE)) {
      return("has a character that a domain cannot hold")
    }
  }
  if (!is.na(p$resource)) {
    if (!nzchar(p$resource)) return("has an empty resource after \"/\"")
    if (bytes(p$resource) > 1023L) return("has a resource longer than 1023 bytes")
  }
  NULL
}

# The variables that may name several addresses.
listing_envs <- "PARLEY_TO"

# The one rule for such a variable: addresses separated by commas, spaces or
# both; empty entries (a trailing comma) are dropped.
split_listing <- function(value) {
  parts <- strsplit(value, "[,[:space:]]+")[[1]]
  parts[nzchar(parts)]
}

# Whether `x` is the value of `env`, a variable that lists addresses: the
# senders' default reads it, and R gives no other trace of where it came from.
from_listing <- function(x, env) {
  !is.null(env) && env %in% listing_envs && is.character(x) && length(x) == 1L &&
    !is.na(x) && nzchar(x) && identical(x, Sys.getenv(env))
}

# Addresses: `single` for the account and a room; `env` names the variable a
# missing one is set in. The value of a variable that lists addresses is
# split by its rule, so every function reads it alike.
check_jids <- function(x, name, single = FALSE, env = NULL, example = "me@example.org",
                       call = NULL) {
  listed <- from_listing(x, env)
  if (listed) {
    x <- split_listing(x)
    if (single && length(x) > 1L) {
      n <- length(x)
      abort_argument(c(fmt("{.arg {name}} must be one address, but {env} names {n}"),
                       i = fmt("Pass {.arg {name}} to say which.")),
                     name, env = env, call = call)
    }
  }
  if (!is.null(env) && (identical(x, "") || length(x) == 0L)) {
    missing_setting(name, env, example, call)
  }
  if (!is.character(x) || length(x) == 0L || anyNA(x) || single && length(x) != 1L) {
    abort_argument(if (single) fmt("{.arg {name}} must be a single string") else
                     fmt("{.arg {name}} must be a character vector of addresses, without NA"),
                   name, call = call)
  }
  x <- to_utf8(x, name, call, kind = "jid")
  for (i in seq_along(x)) {
    why <- jid_problem(x[[i]], account = TRUE)
    if (!is.null(why)) {
      label <- if (length(x) > 1L) paste0(name, "[", i, "]") else name
      value <- x[[i]]
      abort_argument(c(fmt("{.arg {label}} is not a valid XMPP address: {.val {value}} {why}"),
                       if (listed) c(i = fmt("It is entry {i} of {env}, which lists addresses separated by commas or spaces."))),
                     label, kind = "jid", call = call)
    }
  }
  x
}

check_account <- function(jid, name = "jid", env = "PARLEY_JID", call = NULL) {
  check_jids(jid, name, single = TRUE, env = env, example = "bot@example.org", call = call)
}
