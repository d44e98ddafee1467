# Fuzzing the credential mask: lines shaped like the library's, with a known
# secret only inside the login elements, and the markup around it mangled.
# PARLEY_FUZZ_SEED replays (or varies) a run; the seed is printed.

fuzz_seed <- local({
  seed <- Sys.getenv("PARLEY_FUZZ_SEED")
  if (nzchar(seed)) as.integer(seed) else 20240611L
})
cat("\nmask fuzz seed:", fuzz_seed, "\n")

# Elements at random (lighter than sample(), called many times per line).
pick <- function(x) x[[as.integer(runif(1) * length(x)) + 1L]]
pick_n <- function(k, n) as.integer(runif(n) * k) + 1L
coin <- function(p = 0.5) runif(1) < p

# A line is a list of pieces. "p" pieces name the login element and stay as
# they are, "s" is the credential, "m" is markup that the mangler may change
# ("g" once it guards a "p" piece or the end of the credential).
piece <- function(text, kind = "m") list(text = text, kind = kind)

sasl_ns <- "urn:ietf:params:xml:ns:xmpp-sasl"
auth_ns <- "jabber:iq:auth"

# A namespace with some characters written as character references.
write_ns <- function(ns) {
  if (coin()) return(ns)
  chars <- strsplit(ns, "")[[1]]
  at <- which(runif(length(chars)) < 0.2)
  forms <- c("&#%d;", "&#x%X;", "&#x%04x;", "&#00%d;")
  chars[at] <- sprintf(forms[pick_n(4, length(at))], utf8ToInt(ns)[at])
  paste(chars, collapse = "")
}

quoted <- function(q, name, value) paste0(" ", name, "=", q, value, q)

b64 <- function(x) {
  if (is.character(x)) x <- charToRaw(x)
  jsonlite::base64_enc(x)
}

# Content around the credential inside its element: nesting, a comment,
# CDATA, a processing instruction, whitespace.
wrap_payload <- function(payload) {
  switch(pick(1:7),
    list(payload),
    list(piece("<x>"), payload, piece("</x>")),
    list(piece("<x a='1'><y>"), payload, piece("</y></x>")),
    list(piece("<!-- note -->"), payload),
    list(piece("<![CDATA["), payload, piece("]]>")),
    list(piece("<?pi data?>"), payload, piece("\n")),
    list(piece(" \n\t"), payload, piece("\r\n")))
}

sasl_element <- function(secret) {
  name <- pick(c("auth", "response", "challenge", "success"))
  q <- pick(c('"', "'"))
  prefix <- if (coin(0.3)) pick(c("sasl", "s", "x1")) else ""
  qname <- if (nzchar(prefix)) paste0(prefix, ":", name) else name
  decl <- if (nzchar(prefix)) paste0("xmlns:", prefix) else "xmlns"
  attrs <- quoted(q, decl, write_ns(sasl_ns))
  if (name == "auth") {
    mech <- quoted(q, "mechanism", pick(c("PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256")))
    attrs <- if (coin()) paste0(attrs, mech) else paste0(mech, attrs)
  }
  payload <- switch(pick(1:3),
    b64(c(as.raw(0), charToRaw("user"), as.raw(0), charToRaw(secret))),
    b64(secret),
    b64(paste0("c=biws,r=abc", secret, ",p=", secret)))
  list(needles = c(secret, b64(secret), payload),
       pieces = c(list(piece(paste0("<", qname), "p"), piece(paste0(attrs, ">"))),
                  wrap_payload(piece(payload, "s")),
                  list(piece(paste0("</", qname, ">"), "p"))))
}

# The legacy login: the password in the clear, or a digest of it that only
# the namespace of its query marks as a credential.
legacy_element <- function(secret) {
  q <- pick(c('"', "'"))
  digest <- coin(0.4)
  prefix <- if (coin(0.2)) "q:" else ""
  child <- function(name, text, kind = "m", text_kind = "m") {
    list(piece(paste0("<", prefix, name), kind), piece(">"), piece(text, text_kind),
         piece(paste0("</", prefix, name, ">"), kind))
  }
  secret_child <- if (digest) {
    child("digest", secret, text_kind = "s")
  } else {
    child("password", secret, "p", "s")
  }
  children <- list(child("username", "user"), secret_child, child("resource", "res"))
  if (coin(0.3)) children <- children[sample(3)]
  decl <- if (nzchar(prefix)) "xmlns:q" else "xmlns"
  query_kind <- if (digest) "p" else "m"
  list(needles = c(secret, b64(secret)),
       pieces = c(
         list(piece(paste0("<iq", quoted(q, "id", "_xmpp_auth1"), quoted(q, "type", "set"), ">")),
              piece(paste0("<", prefix, "query"), query_kind),
              piece(" "), piece(decl, query_kind), piece(paste0("=", q)),
              piece(write_ns(auth_ns), query_kind), piece(paste0(q, ">"))),
         unlist(children, recursive = FALSE),
         list(piece(paste0("</", prefix, "query>"), query_kind), piece("</iq>"))))
}

benign <- c(
  '<message type="chat" to="me@example.org" id="m1"><body>50% &lt;done&gt; &amp; "x"</body></message>',
  "<presence/>", '<r xmlns="urn:xmpp:sm:3"/>',
  '<iq type="result" id="b1"><bind xmlns="urn:ietf:params:xml:ns:xmpp-bind"><jid>a@b/c</jid></bind></iq>',
  '<stream:features><mechanisms xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><mechanism>PLAIN</mechanism></mechanisms></stream:features>',
  '<success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>', "<!-- keepalive -->", " ")

junk <- c("<", ">", "/", '"', "'", "=", " ", "\n", "\t", "&", ";", "&#", "&#x",
          "&amp;", "&bogus;", "<x>", "</x>", "<x/>", "</auth>", "</password>",
          "<!--", "-->", "<![CDATA[", "]]>", "<?", "?>", "</", "/>", "<<", ">>",
          ' a="', "xmlns=", ' xmlns:q="u"', "a", "\u00e9", "\u6f22", "\001", "]")

# Random changes to the "m" characters: delete, duplicate, swap, replace a
# run, or insert junk anywhere but next to a "p" piece or after the "s" one.
mangle <- function(chars, kinds, times) {
  for (t in seq_len(times)) {
    n <- length(chars)
    m <- which(kinds == "m")
    if (length(m) == 0) break
    op <- pick(c("delete", "duplicate", "swap", "replace", "insert", "insert"))
    if (op == "insert") {
      gap <- 0:n
      left <- c("m", kinds)[gap + 1]
      right <- c(kinds, "m")[gap + 1]
      ok <- left != "p" & right != "p" & left != "s"
      at <- pick(gap[ok])
      add <- strsplit(pick(junk), "")[[1]]
      chars <- append(chars, add, at)
      kinds <- append(kinds, rep("m", length(add)), at)
      next
    }
    i <- pick(m)
    len <- pick(1:3)
    run <- i:min(n, i + len - 1)
    run <- run[cumprod(kinds[run] == "m") == 1]
    if (op == "delete") {
      chars <- chars[-run]
      kinds <- kinds[-run]
    } else if (op == "duplicate") {
      chars <- append(chars, chars[run], max(run))
      kinds <- append(kinds, kinds[run], max(run))
    } else if (op == "replace") {
      chars[run] <- pick(c("<", ">", "/", '"', "'", "=", " ", "&", "-", "!", "?", "x"))
    } else {
      nxt <- max(run) + seq_along(run)
      if (max(nxt) <= n && all(kinds[nxt] == "m")) {
        chars[c(run, nxt)] <- chars[c(nxt, run)]
      }
    }
  }
  list(chars = chars, kinds = kinds)
}

fuzz_case <- function() {
  secret <- paste0("Zq", paste(c(letters, LETTERS, 0:9)[pick_n(62, 14)], collapse = ""))
  element <- if (coin(0.65)) sasl_element(secret) else legacy_element(secret)
  lead <- pick(c("SENT: ", "RECV: ", "QUEUED: ", "Q_CONTENT: ", "parse error [", ""))
  around <- function() piece(paste(sample(benign, pick(0:2)), collapse = ""))
  pieces <- c(list(piece(lead), around()), element$pieces, list(around()))
  if (lead == "parse error [") pieces <- c(pieces, list(piece("]")))
  texts <- vapply(pieces, `[[`, "", "text")
  chars <- strsplit(paste(texts, collapse = ""), "")[[1]]
  kinds <- rep(vapply(pieces, `[[`, "", "kind"), nchar(texts))
  # The markup character on each side of a "p" piece stays put, so that no
  # change runs into a name or namespace and makes it another one; so does
  # the one after the credential, which keeps it content rather than a name.
  n <- length(kinds)
  next_to_p <- c(kinds[-1] == "p", FALSE) | c(FALSE, kinds[-n] == "p")
  after_s <- c(FALSE, kinds[-n] == "s")
  kinds[kinds == "m" & (next_to_p | after_s)] <- "g"
  times <- pick(c(0, 1, 1, 2, 2, 3, 4))
  line <- mangle(chars, kinds, times)
  chars <- line$chars
  kinds <- line$kinds
  # Cut lines: the head (start tag and all) may go; the tail only from a
  # line left whole, or the credential would be unmarked on both sides.
  if (coin(0.15)) {
    s <- which(kinds == "s")
    if (times == 0 && coin()) {
      chars <- chars[seq_len(sample(max(s):length(chars), 1))]
    } else if (min(s) > 1) {
      chars <- chars[-seq_len(sample.int(min(s) - 1, 1))]
    }
  }
  list(line = paste(chars, collapse = ""), needles = element$needles)
}

# Markup soup with no credential in it: only for crashes and hangs.
soup_case <- function() {
  tokens <- c(junk, benign, "<auth", "<sasl:auth", " xmlns:sasl='", sasl_ns, auth_ns,
              "<query xmlns='jabber&#58;iq:auth'>", "&#x110000;", "&#xD800;", "&#0;",
              "&#99999999999999999999;", "text", "\u00ff")
  list(line = paste(sample(tokens, sample.int(60, 1), TRUE), collapse = ""),
       needles = character())
}

# Each batch runs in a fresh R process, so that a crash or a hang is caught
# here rather than taking the tests down. The lines go through a file: a
# crash report that printed them as the call's argument would take long.
mask_in_subprocess <- function(lines, timeout) {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(lines, path)
  callr::r(function(path) Parley:::mask_credentials(readRDS(path)), args = list(path),
           libpath = c(dirname(find.package("Parley")), .libPaths()), timeout = timeout)
}

# Halves the batch until the one line that makes the process fail is left.
failing_line <- function(lines) {
  fails <- function(x) {
    inherits(try(mask_in_subprocess(x, 10), silent = TRUE), "try-error")
  }
  while (length(lines) > 1) {
    half <- lines[seq_len(length(lines) %/% 2)]
    lines <- if (fails(half)) half else lines[-seq_along(half)]
  }
  lines
}

test_that("mangled login lines never show the credential, nor crash or hang", {
  skip_if_not_installed("callr")
  skip_if_not_installed("jsonlite")
  skip_if_not_installed("withr")
  withr::local_seed(fuzz_seed)
  cases <- c(replicate(5000, fuzz_case(), simplify = FALSE),
             replicate(1500, soup_case(), simplify = FALSE))
  lines <- vapply(cases, `[[`, "", "line")

  started <- Sys.time()
  out <- tryCatch(mask_in_subprocess(lines, 30), error = function(e) e)
  if (inherits(out, "error")) {
    plain <- tryCatch(mask_in_subprocess("<a>b</a>", 20), error = function(e) e)
    if (inherits(plain, "error")) {
      fail(paste("the mask cannot run in a subprocess:", conditionMessage(plain)))
    } else {
      fail(sprintf("seed %d: the mask failed (%s) on the line %s",
                   fuzz_seed, conditionMessage(out),
                   encodeString(failing_line(lines), quote = '"')))
    }
    return()
  }
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 30)
  expect_length(out, length(lines))
  leaks <- which(vapply(seq_along(cases), function(i) {
    any(vapply(cases[[i]]$needles, grepl, NA, out[[i]], fixed = TRUE, useBytes = TRUE))
  }, NA))
  for (i in head(leaks, 5)) {
    fail(sprintf("seed %d, case %d: the credential shows.\n in:  %s\n out: %s",
                 fuzz_seed, i, encodeString(lines[[i]], quote = '"'),
                 encodeString(out[[i]], quote = '"')))
  }
  expect_length(leaks, 0)
  # Most mangled lines do still hold the credential before masking.
  held <- vapply(cases[seq_len(5000)], function(case) {
    any(vapply(case$needles, grepl, NA, case$line, fixed = TRUE))
  }, NA)
  expect_gt(mean(held), 0.8)
})
