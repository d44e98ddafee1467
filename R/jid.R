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

# Why `jid` is not a valid address, or NULL.
jid_problem <- function(jid, account = FALSE) {
  if (!nzchar(jid)) return("is empty")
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
    return("has no local part: it must be an account, like bot@example.org")
  }
  d <- p$domain
  if (!nzchar(d)) return("has no domain")
  if (bytes(d) > 1023L) return("has a domain longer than 1023 bytes")
  if (grepl("^\\[[0-9A-Fa-f:.]+\\]$", d)) {
    ok_domain <- TRUE
  } else {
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

check_jids <- function(x, name, account = FALSE, env = NULL) {
  if (!is.null(env) && (identical(x, "") || length(x) == 0L)) {
    stop("`", name, "` is empty: pass it, or set the environment variable ",
         env, call. = FALSE)
  }
  if (!is.character(x) || length(x) == 0L || anyNA(x)) {
    stop("`", name, "` must be ", if (account) "a single string" else
         "a character vector of addresses, without NA", call. = FALSE)
  }
  if (account && length(x) != 1L) {
    stop("`", name, "` must be a single string", call. = FALSE)
  }
  x <- enc2utf8(x)
  for (i in seq_along(x)) {
    why <- jid_problem(x[[i]], account = account)
    if (!is.null(why)) {
      label <- if (length(x) > 1L) paste0(name, "[", i, "]") else name
      abort_parley("jid", paste0("`", label, "` is not a valid XMPP address: \"",
                                 x[[i]], "\" ", why), argument = label)
    }
  }
  x
}
