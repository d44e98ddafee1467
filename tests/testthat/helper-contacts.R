# Presence subscriptions on the test host: a person's client that decides
# nothing (fixtures/contact.py, slixmpp), and the server's own roster storage.

# Logs in as `jid` and records the presence stanzas it gets for `timeout`
# seconds (the subscription requests that waited for it come first); with
# `subscribe`, it first asks that address for a subscription, with `approve`
# it approves that address's request. Pass the result to contact_presences().
start_contact <- function(jid, password = test_password(sub("@.*$", "", jid)),
                          subscribe = NULL, approve = NULL, timeout = 1) {
  args <- c("--jid", jid, "--password", password, "--timeout", timeout)
  if (!is.null(subscribe)) args <- c(args, "--subscribe", subscribe)
  if (!is.null(approve)) args <- c(args, "--approve", approve)
  start_client("contact.py", args, jid, 0, timeout)
}

# What it got, once it ended: from, type and nick (XEP-0172; NA without one).
contact_presences <- function(rx) {
  wait_client(rx)
  lines <- readLines(rx$out, warn = FALSE, encoding = "UTF-8")
  rows <- lapply(lines[nzchar(lines)], jsonlite::parse_json)
  get <- function(r, name) if (is.null(r[[name]])) NA_character_ else r[[name]]
  data.frame(from = vapply(rows, get, "", "from"), type = vapply(rows, get, "", "type"),
             nick = vapply(rows, get, "", "nick"), stringsAsFactors = FALSE)
}

# The roster Prosody keeps for `user` on `domain` (its internal storage, read
# by Prosody's own Lua): `items` (jid, subscription, ask: "" for none) and
# `pending`, the requests waiting for the user (jid, and the nick they carry).
roster_storage <- function(user, domain) {
  if (identical(test_server(), "ejabberd")) return(ejabberd_roster(user, domain))
  # Prosody's file names: every byte but letters and digits as %xx.
  encode <- function(s) {
    bytes <- charToRaw(s)
    keep <- grepl("[A-Za-z0-9]", rawToChar(bytes, multiple = TRUE))
    paste0(ifelse(keep, rawToChar(bytes, multiple = TRUE), sprintf("%%%02x", as.integer(bytes))),
           collapse = "")
  }
  path <- file.path(test_host()$data_dir, encode(domain), "roster", paste0(encode(user), ".dat"))
  items <- data.frame(jid = character(), subscription = character(), ask = character())
  pending <- data.frame(jid = character(), nick = character())
  if (!file.exists(path)) return(list(items = items, pending = pending))
  lua <- "
    local t = dofile(PATH)
    for k, v in pairs(t) do
      if k == false then
        for jid, req in pairs(v.pending or {}) do
          local nick = ''
          if type(req) == 'table' then
            for _, c in ipairs(req) do
              if type(c) == 'table' and c.name == 'nick' then nick = c[1] or '' end
            end
          end
          print('pending\\t' .. jid .. '\\t' .. nick)
        end
      else
        print('item\\t' .. k .. '\\t' .. (v.subscription or '') .. '\\t' .. (v.ask or ''))
      end
    end"
  lua <- sub("PATH", paste0("[==[", path, "]==]"), lua, fixed = TRUE)
  out <- processx::run("lua5.4", c("-e", lua), timeout = 10)$stdout
  fields <- strsplit(strsplit(out, "\n", fixed = TRUE)[[1]], "\t", fixed = TRUE)
  for (f in fields) {
    f <- c(f, "", "", "")  # strsplit drops empty fields at the end
    if (f[1] == "item") {
      items[nrow(items) + 1L, ] <- f[2:4]
    } else if (f[1] == "pending") {
      pending[nrow(pending) + 1L, ] <- f[2:3]
    }
  }
  list(items = items, pending = pending)
}

# The same from ejabberd's admin API: `pending` is NULL, as the API lists no
# request that waits for the user (and ejabberd keeps no nick of one).
ejabberd_roster <- function(user, domain) {
  got <- ejabberd_api("get_roster", list(user = user, server = domain))
  field <- function(name) vapply(got, function(r) r[[name]] %||% "", "")
  out <- field("ask") %in% c("subscribe", "out", "both")
  list(items = data.frame(jid = field("jid"), subscription = field("subscription"),
                          ask = ifelse(out, "subscribe", "")),
       pending = NULL)
}
