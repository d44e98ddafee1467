# The core on its own, fed recorded data through the test-only routines: no
# network and no test host, so these run everywhere in seconds.

# A DNS reply as a server writes it: header, our question, then the answers.
dns_name <- function(name) {
  labels <- strsplit(name, ".", fixed = TRUE)[[1]]
  c(unlist(lapply(labels, function(l) c(as.raw(nchar(l)), charToRaw(l)))), as.raw(0))
}
u16 <- function(x) as.raw(c(x %/% 256, x %% 256))
srv_rr <- function(target, port, priority = 0, weight = 0, type = 33) {
  rdata <- c(u16(priority), u16(weight), u16(port), dns_name(target))
  # The owner is a pointer to the question's name at offset 12.
  c(as.raw(c(0xc0, 0x0c)), u16(type), u16(1), as.raw(c(0, 0, 1, 0x2c)), u16(length(rdata)), rdata)
}
dns_reply <- function(answers = list(), id = 0x1234, qname = "_xmpp-client._tcp.example.test",
                      qtype = 33, flags = 0x8180, ancount = length(answers), qdcount = 1) {
  c(u16(id), u16(flags), u16(qdcount), u16(ancount), u16(0), u16(0),
    dns_name(qname), u16(qtype), u16(1), unlist(answers))
}
judge <- function(reply, id = 0x1234, name = "_xmpp-client._tcp.example.test", max_len = 1232L) {
  core("srv_reply", reply, as.integer(id), name, as.integer(max_len))
}

test_that("a well-formed SRV reply yields its records, and an empty one none", {
  good <- dns_reply(list(srv_rr("xmpp1.example.test", 5222, 10, 60),
                         srv_rr("xmpp2.example.test", 5269, 20, 0)))
  r <- judge(good)
  expect_identical(r$verdict, "records")
  expect_identical(r$host, c("xmpp1.example.test", "xmpp2.example.test"))
  expect_identical(r$port, c(5222L, 5269L))
  expect_identical(r$priority, c(10L, 20L))
  expect_identical(r$weight, c(60L, 0L))
  # Names compare without regard to case, as DNS has them.
  expect_identical(judge(good, name = "_XMPP-client._tcp.EXAMPLE.test")$verdict, "records")
  expect_identical(judge(dns_reply())$verdict, "none")
  expect_identical(judge(dns_reply(flags = 0x8183))$verdict, "none")  # NXDOMAIN
  # Records of another type are no SRV records.
  expect_identical(judge(dns_reply(list(srv_rr("a.example.test", 1, type = 16))))$verdict, "none")
})

test_that("hostile and foreign SRV replies are dropped or fail, never read past their end", {
  one <- list(srv_rr("xmpp.example.test", 5222))
  cases <- list(
    list(dns_reply(one, id = 0x4321), "ignore"),                      # another query's id
    list(dns_reply(one, flags = 0x0100), "ignore"),                   # a query, not a reply
    list(dns_reply(one, qname = "_xmpp-client._tcp.evil.test"), "ignore"),
    list(dns_reply(one, qtype = 1), "ignore"),                        # asked for A
    list(dns_reply(one, qdcount = 2), "ignore"),
    list(dns_reply(one, ancount = 65535), "failed"),                  # claims more than it holds
    list(dns_reply(one, flags = 0x8182), "failed"),                   # SERVFAIL
    list(dns_reply(one, flags = 0x8380), "truncated"),                # TC: ask over TCP
    list(dns_reply(one, flags = 0x8181), "formerr"),
    list(dns_reply(flags = 0x8181, qdcount = 0), "formerr"),
    list(as.raw(c(0x12, 0x34, 0x81)), "ignore")                       # shorter than a header
  )
  for (case in cases) {
    expect_identical(judge(case[[1]])$verdict, case[[2]], info = paste(case[[1]], collapse = " "))
  }
  # Bigger than the size we advertised: that server's failure.
  expect_identical(judge(dns_reply(one), max_len = 40L)$verdict, "failed")
  # Cut anywhere: never records, and nothing read past the cut.
  full <- dns_reply(list(srv_rr("xmpp1.example.test", 5222), srv_rr("xmpp2.example.test", 5223)))
  for (n in seq_len(length(full) - 1)) {
    v <- judge(full[seq_len(n)])$verdict
    expect_true(v %in% c("ignore", "failed"), info = sprintf("cut at %d: %s", n, v))
  }
  # A compression pointer that loops in the target name.
  looped <- dns_reply(list(c(as.raw(c(0xc0, 0x0c)), u16(33), u16(1), as.raw(c(0, 0, 1, 0x2c)),
                             u16(8), u16(0), u16(0), u16(5222), as.raw(c(0xc0, 0x42)))))
  expect_identical(judge(looped)$verdict, "failed")
  # As many records as one TCP reply holds, their targets pointers to the
  # question's name: all read (resolve_server() keeps the first 32 to try).
  pointed <- c(as.raw(c(0xc0, 0x0c)), u16(33), u16(1), as.raw(c(0, 0, 1, 0x2c)),
               u16(8), u16(0), u16(0), u16(5222), as.raw(c(0xc0, 0x0c)))
  flood <- dns_reply(rep(list(pointed), 3200))
  r <- judge(flood, max_len = length(flood))
  expect_identical(r$verdict, "records")
  expect_identical(r$host, rep("_xmpp-client._tcp.example.test", 3200))
})

observe <- function(...) {
  lines <- list(...)
  core("observe", vapply(lines, `[[`, "", 1), vapply(lines, `[[`, "", 2))
}

test_that("the log observer reads why a connection or a login failed from recorded lines", {
  o <- observe(c("xmpp", "TLS is not supported, but set as mandatory for this connection"))
  expect_true(o$tls_refused)
  expect_false(o$auth_failed)

  o <- observe(c("tls", "Certificate verification FAILED, result=X509_V_ERR_HOSTNAME_MISMATCH(62)"),
               c("conn", "Couldn't start TLS! error -3 tls_error 1"))
  expect_identical(o$cert_error, "X509_V_ERR_HOSTNAME_MISMATCH(62)")
  expect_true(o$tls_failed)
  # Only the tls area speaks for the certificate; the first reason stays.
  expect_identical(observe(c("conn", "Certificate verification FAILED, result=X"))$cert_error, "")
  expect_identical(observe(c("tls", "Certificate verification FAILED, result=A"),
                           c("tls", "Certificate verification FAILED, result=B"))$cert_error, "A")

  expect_identical(observe(c("xmpp", "connection failed, error 111"))$connect_errno, 111L)
  expect_identical(observe(c("xmpp", "Connection attempt timed out."))$connect_errno, 110L)

  o <- observe(
    c("conn", paste0("SENT: <auth mechanism=\"SCRAM-SHA-1\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">",
                     "biws</auth>")),
    c("xmpp", paste0("RECV: <failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><not-authorized/>",
                     "<text xml:lang=\"en\">Wrong &amp; &lt;bad&gt; password</text></failure>")))
  expect_identical(o$sasl_mechanism, "SCRAM-SHA-1")
  expect_true(o$auth_failed)
  expect_identical(o$sasl_condition, "not-authorized")
  expect_identical(o$sasl_text, "Wrong & <bad> password")

  # An empty failure is still a refused login; one outside SASL is not.
  expect_true(observe(c("xmpp", "RECV: <failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"))$auth_failed)
  expect_false(observe(c("xmpp", "RECV: <failure xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"))$auth_failed)
  for (line in c("Cannot authenticate with known methods",
                 "No node in JID, and SASL ANONYMOUS unsupported.",
                 "Password hasn't been set, and SASL ANONYMOUS unsupported.")) {
    expect_true(observe(c("auth", line))$auth_failed, info = line)
  }
  # Ordinary traffic tells nothing.
  o <- observe(c("xmpp", "RECV: <iq type=\"result\" id=\"x\"/>"), c("conn", "SENT: <presence/>"))
  expect_false(o$tls_refused || o$tls_failed || o$auth_failed)
  expect_identical(c(o$cert_error, o$sasl_mechanism, o$sasl_condition), c("", "", ""))
})

outbox <- function(texts, script, recipients = "bob@example.test") {
  core("outbox", texts, recipients, script)
}

test_that("the outbox confirms by pings, and an error reply rejects its message alone", {
  r <- outbox(sprintf("text %d", 1:300),
              c("hand", "hand", "queue 0", "ping 1", "error 260 service-unavailable",
                "ping 2"))
  expect_match(r$prefix, "^parley-[0-9a-f]{12}$")
  # 300 texts: 256 in the first step, with a ping after them, and a ping at
  # the end of the round.
  expect_identical(r$handed, c(256L, rep(300L, 5)))
  expect_identical(r$pings, c(1L, rep(2L, 5)))
  expect_identical(r$status, c(rep(2L, 259), 3L, rep(2L, 40)))
  expect_identical(r$error[260], "service-unavailable")
  expect_true(all(is.na(r$error[-260])))

  # Before any ping: written is as far as they got; the first ping, the first batch.
  r <- outbox(sprintf("text %d", 1:300), c("hand", "hand", "queue 301", "queue 0", "ping 1"))
  s <- r$status
  expect_identical(s, c(rep(2L, 256), rep(1L, 44)))
  r <- outbox(sprintf("text %d", 1:300), c("hand", "hand", "queue 302"))
  expect_identical(r$status, rep(0L, 300))

  # A later ping answers for the earlier ones too (the server keeps order).
  r <- outbox(sprintf("text %d", 1:300), c("hand", "hand", "ping 2"))
  expect_identical(r$status, rep(2L, 300))

  # Replies that are not ours change nothing.
  r <- outbox(c("a", "b"), c("hand", "queue 0", "raw-error parley-000000000000-1",
                             "raw-error bogus", "error 3 out-of-range", "error 0 zero", "ping 9"))
  expect_identical(r$status, c(1L, 1L))
  expect_true(all(is.na(r$error)))
})

test_that("the outbox hands over a bounded window and moves on as pings come back", {
  # Each step hands at most 256, and at most 256 kB wait for confirmation: of
  # these one-byte texts (82 bytes each as counted), 3196.
  texts <- rep("x", 5000)
  r <- outbox(texts, c(rep("hand", 14), "ping 13", "hand"))
  expect_identical(r$handed[1:3], c(256L, 512L, 768L))
  expect_identical(r$handed[13:14], c(3196L, 3196L))
  # A ping per 256 (each full step), and one after the last of a round.
  expect_identical(r$pings[14], 13L)
  # The last ping confirms them all and makes room for the next step.
  expect_identical(r$handed[16], 3452L)
  expect_identical(r$status[1:3196], rep(2L, 3196))
  expect_identical(unique(r$status[3197:5000]), 0L)

  # A text of 100 kB fills most of the 256 kB window: one at a time.
  big <- rep(strrep("y", 100000), 3)
  r <- outbox(big, c("hand", "hand", "ping 1", "hand", "ping 2", "hand"))
  expect_identical(r$handed, c(1L, 1L, 1L, 2L, 2L, 3L))
  expect_identical(r$pings, c(1L, 1L, 1L, 2L, 2L, 3L))
  expect_identical(r$status, c(2L, 2L, 0L))

  # Every recipient gets every text, rows recipient by recipient.
  r <- outbox(c("a", "b"), c("hand", "error 3 forbidden", "ping 1"),
              recipients = c("x@example.test", "y@example.test"))
  expect_identical(r$status, c(2L, 2L, 3L, 2L))
  expect_identical(r$error[3], "forbidden")
})

test_that("a receipt counts only from the recipient's bare address, for a message written", {
  to <- c("bob@example.test", "carol@example.test/phone")
  r <- outbox(c("a", "b"), c(
    "hand", "queue 0",
    "receipt 1 bob@example.test/laptop",   # the recipient, from any resource
    "receipt 2 mallory@example.test/bob",  # someone else
    "receipt 3 Carol@Example.TEST",        # node and domain without case; bare
    "receipt 4 bob@example.test/laptop",   # carol's row, acknowledged by bob
    "receipt 9 bob@example.test",          # no such row
    "ping 1"), recipients = to)
  # The first came before the ping's reply and stays delivered after it.
  expect_identical(r$status, c(4L, 2L, 4L, 2L))
  # Neither a message never written nor a rejected one is delivered.
  r <- outbox(c("a", "b"), c("hand", "queue 3", "receipt 1 bob@example.test",
                             "error 2 forbidden", "receipt 2 bob@example.test"))
  expect_identical(r$status, c(0L, 3L))
})

test_that("a stream error is laid to the largest message in flight, the first of equals", {
  texts <- c("small", strrep("x", 5000), strrep("y", 9000), strrep("z", 9000))
  r <- outbox(texts, c("hand", "queue 0", "stream-error policy-violation"))
  expect_identical(r$blamed, 3L)
  expect_identical(r$status, c(1L, 1L, 3L, 1L))
  expect_identical(r$error[3], "policy-violation")
  # Its size as written: the text and the message around it.
  expect_gt(r$blamed_bytes, 9000)
  expect_lt(r$blamed_bytes, 9200)
  # Confirmed and rejected ones are not in flight.
  r <- outbox(texts, c("hand", "queue 0", "error 3 forbidden", "stream-error policy-violation"))
  expect_identical(r$blamed, 4L)
  r <- outbox(texts, c("hand", "ping 1", "stream-error policy-violation"))
  expect_identical(r$blamed, 0L)
  expect_identical(r$status, rep(2L, 4))
})

message_as_sent <- function(text, id = NA_character_, file = FALSE, groupchat = FALSE,
                            to = "bob@example.test") {
  core("message", to, text, id, file, groupchat)
}

test_that("the outbox's messages read back as written: escaped once, CR kept, id only to match", {
  texts <- c("hello", "a & <b> \"c\" 'd'", "&amp; &#13; &lt;", "one\rtwo", "one\r\ntwo\n",
             "", "\u00e9t\u00e9 \u2603 \U0001F600", strrep("x", 70000))
  for (text in texts) {
    for (id in c(NA_character_, "parley-0123456789ab-7")) {
      for (file in c(FALSE, TRUE)) {
        info <- sprintf("text %s, id %s, file %s", substr(text, 1, 20), id, file)
        r <- message_as_sent(text, id = id, file = file, groupchat = !is.na(id) && file)
        # With confirmation the outbox writes CR as a reference, and nothing else differs.
        expect_identical(gsub("&#13;", "\r", r$wire, fixed = TRUE), r$library, info = info)
        w <- r$wire_read
        expect_true(w$parsed, info = info)
        expect_identical(w$body, text, info = info)
        expect_identical(w$id, id, info = info)
        expect_identical(w$url, if (file) text else NA_character_, info = info)
        # What the library writes alone turns CR into LF at the receiver.
        expect_identical(r$library_read$body, gsub("\r\n?", "\n", text), info = info)
      }
    }
  }
  r <- message_as_sent("x")
  expect_false(grepl(" id=", r$library, fixed = TRUE))
  expect_match(r$library, "^<message [^>]*to=\"bob@example\\.test\"[^>]* type=\"chat\"")
  expect_match(message_as_sent("x", groupchat = TRUE)$library, " type=\"groupchat\"", fixed = TRUE)
  expect_match(message_as_sent("x", file = TRUE)$library,
               "</body><x xmlns=\"jabber:x:oob\"><url>x</url></x></message>$")
  # Asked to, a chat message with an id asks for a receipt; one without, or to a
  # room, does not.
  receipts <- "<request xmlns=\"urn:xmpp:receipts\"/>"
  expect_match(message_as_sent("x", id = "parley-0123456789ab-1")$wire,
               paste0("</body>", receipts, "</message>$"))
  expect_match(message_as_sent("x", id = "parley-0123456789ab-1", file = TRUE)$wire,
               paste0("</x>", receipts, "</message>$"))
  expect_false(grepl(receipts, message_as_sent("x")$library, fixed = TRUE))
  expect_false(grepl(receipts, message_as_sent("x", id = "parley-0123456789ab-1",
                                               groupchat = TRUE)$wire, fixed = TRUE))
})

test_that("addresses split as RFC 7622 and the library split them, with a context or without", {
  cases <- list(
    # jid, node, domain, bare, resource
    c("alice@example.org", "alice", "example.org", "alice@example.org", ""),
    c("alice@example.org/phone", "alice", "example.org", "alice@example.org", "phone"),
    c("room@conference.example.org/nick/with/slashes", "room", "conference.example.org",
      "room@conference.example.org", "nick/with/slashes"),
    c("example.org", "", "example.org", "example.org", ""),
    c("example.org/res", "", "example.org", "example.org", "res"),
    # The node ends at the first '@' before the first '/'.
    c("a/b@c", "", "a", "a", "b@c"),
    c("a@b@c/d", "a", "b@c", "a@b@c", "d"),
    c("@example.org", "", "example.org", "@example.org", ""),
    c("alice@", "alice", "", "alice@", ""),
    c("alice@example.org/", "alice", "example.org", "alice@example.org", ""),
    c("", "", "", "", ""),
    c("\u00e9l\u00e8ve@\u00e9cole.example/\u2603", "\u00e9l\u00e8ve", "\u00e9cole.example",
      "\u00e9l\u00e8ve@\u00e9cole.example", "\u2603"))
  jids <- vapply(cases, `[[`, "", 1)
  r <- core("jid", jids)
  # libstrophe before 0.14 took the first '@' wherever it stood ("a/b@c": node
  # "a/b", domain "c"); such an address never gets past send_message()'s check.
  old <- as.integer(sub("^0\\.([0-9]+).*$", "\\1", Parley:::libstrophe_version())) < 14
  legacy <- if (old) jids == "a/b@c" else rep(FALSE, length(jids))
  for (k in 1:4) {
    expected <- vapply(cases, `[[`, "", k + 1)
    expect_identical(r$own[[k]], expected, label = names(r$own)[k])
    expect_identical(r$library[[k]][!legacy], expected[!legacy], label = names(r$library)[k])
  }
  if (old) {
    expect_identical(vapply(r$library, `[[`, "", which(legacy)),
                     c("a/b", "c", "a", "b@c"), ignore_attr = TRUE)
  }
})

sinks <- function(lines, threshold = 0L, fail_at = integer(), keep_errors = TRUE) {
  core("log", vapply(lines, function(l) as.integer(l[[1]]), 0L),
       vapply(lines, `[[`, "", 2), vapply(lines, `[[`, "", 3), as.integer(threshold),
       as.integer(fail_at), keep_errors)
}

test_that("the log sinks show the chosen level and above, masked, while the observer sees all", {
  lines <- list(list(0, "xmpp", "connection failed, error 111"), list(1, "xmpp", "info line"),
                list(2, "tls", "warn line"), list(3, "auth", "Cannot authenticate"))
  shown <- c("xmpp DEBUG connection failed, error 111", "xmpp INFO info line",
             "tls WARN warn line", "auth ERROR Cannot authenticate")
  for (threshold in 0:3) {
    r <- sinks(lines, threshold)
    expect_identical(r$session, shown[(threshold + 1):4], info = threshold)
    expect_identical(r$console, r$session, info = threshold)
    # Below the threshold the observer still reads why the connection failed.
    expect_identical(r$connect_errno, 111L, info = threshold)
  }
  blob <- jsonlite::base64_enc(c(as.raw(0), charToRaw("bob"), as.raw(0), charToRaw("s3cret")))
  r <- sinks(list(list(0, "conn", paste0("SENT: <auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" ",
                                         "mechanism=\"PLAIN\">", blob, "</auth>"))))
  for (out in c(r$session, r$console)) {
    expect_false(grepl(blob, out, fixed = TRUE))
    expect_match(out, ">[masked]</auth>", fixed = TRUE)
  }
  # A debug log of a huge call is capped; the lines beyond are counted.
  r <- sinks(rep(list(list(0, "xmpp", "RECV: <r/>")), 5003))
  expect_length(r$session, 5000)
  expect_identical(r$dropped, 3L)
})

test_that("an exception in a log sink is kept for the session, dropped only with nowhere to keep it", {
  lines <- lapply(1:4, function(i) list(1, "xmpp", paste("line", i)))
  r <- sinks(lines, fail_at = 2:3)
  # The first is kept, and until the session throws it the sink writes nothing more.
  expect_identical(r$error, "the console failed at line 2")
  expect_identical(r$console, "xmpp INFO line 1")
  r <- sinks(lines, fail_at = 2:3, keep_errors = FALSE)
  expect_identical(r$error, NA_character_)
  expect_identical(r$console, c("xmpp INFO line 1", "xmpp INFO line 4"))
  # The other sink is not affected either way.
  expect_identical(r$session, paste("xmpp INFO line", 1:4))
  expect_identical(sinks(lines)$error, NA_character_)
})

test_that("a server that offers only channel-bound logins is told apart", {
  features <- function(...) {
    # As the library logs them.
    paste0("RECV: <features xmlns=\"http://etherx.jabber.org/streams\">",
           "<mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">",
           paste0("<mechanism>", c(...), "</mechanism>", collapse = ""),
           "</mechanisms></features>")
  }
  gave_up <- c("auth", "Cannot authenticate with known methods")
  o <- observe(c("xmpp", features("SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS")), gave_up)
  expect_identical(o$offered_mechanisms, c("SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS"))
  expect_true(o$only_channel_binding)
  # Anything else offered, a refusal with a condition, or no refusal at all: not that.
  cases <- list(
    list(c("xmpp", features("SCRAM-SHA-1-PLUS", "SCRAM-SHA-1")), gave_up),
    list(c("xmpp", features("SCRAM-SHA-1-PLUS")),
         c("xmpp", paste0("RECV: <failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">",
                          "<not-authorized/></failure>"))),
    list(c("xmpp", features("SCRAM-SHA-1-PLUS"))),
    list(gave_up)
  )
  for (case in cases) expect_false(do.call(observe, case)$only_channel_binding)
})

test_that("a refusal for want of channel binding says what to install", {
  res <- list(failure = "auth", detail = "channel_binding_required",
              what = "the server offers only logins with channel binding (SCRAM-*-PLUS), which libstrophe before 0.13.0 cannot do",
              host = "x.org (127.0.0.1) port 5222", condition = "", text = "",
              domain = "x.org")
  err <- tryCatch(Parley:::delivery_error(res, Parley:::new_receipt(character(), 0L),
                                          "bot@x.org", 3, character(), NULL),
                  parley_error_auth = function(e) e)
  expect_s3_class(err, "parley_error_auth")
  expect_match(conditionMessage(err), "SCRAM-*-PLUS", fixed = TRUE)
  expect_match(conditionMessage(err), "libstrophe 0.13.0 or newer", fixed = TRUE)
  expect_match(conditionMessage(err), Parley:::libstrophe_version(), fixed = TRUE)
})

# A chat room run through stanzas as Prosody's chat service writes them.
lab <- "lab@conference.localhost"
us <- "sender@localhost/parley"
room_run <- function(script, password = "", texts = character(), room = lab, nick = "sender") {
  core("room", room, nick, password, texts, script)
}
# The room's answer to our information query, with the room's features.
info_result <- function(features = c("muc_open", "muc_unsecured"), category = "conference",
                        from = lab) {
  vars <- c("http://jabber.org/protocol/muc", "muc_public", "muc_semianonymous",
            "muc_unmoderated", "muc_persistent", features)
  paste0("info <iq type='result' id='{info-id}' from='", from, "' to='", us, "'>",
         "<query xmlns='http://jabber.org/protocol/disco#info'>",
         paste0("<identity category='", category, "' type='text' name='lab'/>", collapse = ""),
         paste0("<feature var='", vars, "'/>", collapse = ""),
         "<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' type='hidden'>",
         "<value>http://jabber.org/protocol/muc#roominfo</value></field></x></query></iq>")
}
info_error <- function(condition, type = "cancel", from = lab, id = "{info-id}") {
  paste0("info <iq type='error' id='", id, "' from='", from, "' to='", us, "'>",
         "<error type='", type, "' by='conference.localhost'><", condition,
         " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
}
# A presence from the occupant `nick` of the room, with muc#user status codes.
occupant_presence <- function(nick = "{nick}", codes = "110", type = NULL,
                              affiliation = "none", role = "participant", reason = NULL,
                              new_nick = NULL) {
  item <- paste0("<item affiliation='", affiliation, "' role='", role, "'",
                 if (!is.null(new_nick)) paste0(" nick='", new_nick, "'"), ">",
                 if (!is.null(reason)) paste0("<reason>", reason, "</reason>"), "</item>")
  paste0("presence <presence from='", lab, "/", nick, "' to='", us, "'",
         if (!is.null(type)) paste0(" type='", type, "'"), ">",
         "<x xmlns='http://jabber.org/protocol/muc#user'>", item,
         paste0("<status code='", codes, "'/>", collapse = ""), "</x></presence>")
}
join_error <- function(condition, type = "auth", text = NULL) {
  paste0("presence <presence type='error' from='", lab, "/{nick}' to='", us, "'>",
         "<x xmlns='http://jabber.org/protocol/muc'/>",
         "<error type='", type, "' by='", lab, "'><", condition,
         " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>",
         if (!is.null(text)) paste0("<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>", text,
                                    "</text>"),
         "</error></presence>")
}
joined <- c("advance", info_result(), "advance", occupant_presence())

test_that("a chat room joins, refuses or removes us as its stanzas say", {
  rows <- list(
    list(name = "no such room: fails at the answer, and no later step joins",
         script = c("advance", info_error("item-not-found"), "advance"),
         state = c("asking", "failed", "failed"), condition = "item-not-found",
         says = 'there is no room "lab" on conference.localhost'),
    list(name = "a user's address the server answers for",
         script = c("advance", info_error("service-unavailable", from = "lab@localhost")),
         room = "lab@localhost", state = c("asking", "failed"), condition = "item-not-found",
         says = "localhost answered service-unavailable"),
    # ejabberd's answer for a user's address to a stranger.
    list(name = "a user's address that shares its information with contacts only",
         script = c("advance", info_error("subscription-required", type = "auth",
                                          from = "lab@localhost")),
         room = "lab@localhost", state = c("asking", "failed"), condition = "item-not-found",
         says = "localhost answered subscription-required"),
    # ejabberd names an account's PEP service first.
    list(name = "an account with a PEP service, not a room", room = "lab@localhost",
         script = c("advance", info_result(category = c("pubsub", "account"),
                                           from = "lab@localhost")),
         state = c("asking", "failed"), condition = "item-not-found",
         says = "it is a user's account"),
    list(name = "an account, not a room", room = "lab@localhost",
         script = c("advance", info_result(category = "account", from = "lab@localhost"), "advance"),
         state = c("asking", "failed", "failed"), condition = "item-not-found",
         says = "it is a user's account"),
    list(name = "password-protected, no password: fails before the join",
         script = c("advance", info_result(c("muc_open", "muc_passwordprotected")), "advance"),
         state = c("asking", "failed", "failed"), condition = "not-authorized",
         says = "the room is password-protected and no room password was given"),
    list(name = "password-protected, with the password: joins",
         script = c("advance", info_result(c("muc_open", "muc_passwordprotected")), "advance",
                    occupant_presence()),
         password = "s3cret", state = c("asking", "idle", "joining", "joined")),
    list(name = "the password refused",
         script = c("advance", info_result(c("muc_open", "muc_passwordprotected")), "advance",
                    join_error("not-authorized")),
         password = "wrong", state = c("asking", "idle", "joining", "failed"),
         condition = "not-authorized", says = "the room refused its password"),
    list(name = "members-only, refused as Prosody does (registration-required)",
         script = c("advance", info_result(c("muc_membersonly", "muc_unsecured")), "advance",
                    join_error("registration-required")),
         state = c("asking", "idle", "joining", "failed"),
         condition = "registration-required", says = "the room is members-only"),
    list(name = "members-only, refused with not-allowed",
         script = c("advance", info_result(c("muc_membersonly", "muc_unsecured")), "advance",
                    join_error("not-allowed", type = "cancel", text = "Members only")),
         state = c("asking", "idle", "joining", "failed"),
         condition = "not-allowed", says = "the room is members-only; Members only"),
    list(name = "not-allowed in an open room: the service restricts creating rooms",
         script = c(joined[1:3], join_error("not-allowed", type = "cancel")),
         state = c("asking", "idle", "joining", "failed"), condition = "not-allowed",
         says = "the service does not let us create the room"),
    list(name = "banned before the join",
         script = c(joined[1:3], join_error("forbidden")),
         state = c("asking", "idle", "joining", "failed"), condition = "forbidden",
         says = "the room has banned us"),
    list(name = "joined on status 110", script = joined,
         state = c("asking", "idle", "joining", "joined")),
    list(name = "renamed (210): joined under the room's nickname",
         script = c(joined[1:3], occupant_presence("Parley Bot", c("110", "210"))),
         state = c("asking", "idle", "joining", "joined"), nick = "Parley Bot"),
    list(name = "renamed while joined (303), then back under the new nickname",
         script = c(joined, occupant_presence(codes = c("303", "110"), type = "unavailable",
                                              role = "none", new_nick = "sender2"),
                    occupant_presence("sender2")),
         state = c("asking", "idle", "joining", rep("joined", 3)), nick = "sender2"),
    list(name = "kicked while joined (307)",
         script = c(joined, occupant_presence(codes = c("307", "110"), type = "unavailable",
                                              role = "none", reason = "no bots here"),
                    "advance"),
         state = c("asking", "idle", "joining", "joined", "failed", "failed"),
         condition = "forbidden", removed = TRUE,
         says = "a moderator kicked us out of the room: no bots here"),
    list(name = "banned while joined (301)",
         script = c(joined, occupant_presence(codes = c("301", "110"), type = "unavailable",
                                              affiliation = "outcast", role = "none",
                                              reason = "spam")),
         state = c("asking", "idle", "joining", "joined", "failed"),
         condition = "forbidden", removed = TRUE, says = "we are banned from the room: spam"),
    list(name = "another occupant comes, is kicked and goes: nothing changes",
         script = c(joined, occupant_presence("alice", codes = character()),
                    occupant_presence("alice", codes = "307", type = "unavailable",
                                      role = "none", reason = "bye"),
                    occupant_presence("Sender", codes = "301", type = "unavailable",
                                      affiliation = "outcast", role = "none")),
         state = c("asking", "idle", "joining", rep("joined", 4))),
    list(name = "our join creates the room (201): failed, to be destroyed",
         script = c(joined[1:3], occupant_presence(codes = c("201", "110"), affiliation = "owner",
                                                   role = "moderator")),
         state = c("asking", "idle", "joining", "failed"), condition = "item-not-found",
         says = "joining created it"),
    list(name = "the query never answered: given up, the join decides, a late answer is ignored",
         script = c("advance-late", "advance", info_error("item-not-found"), occupant_presence()),
         state = c("asking", "joining", "joining", "joined")),
    list(name = "the query answered later than the deadline, before the next step",
         script = c("advance-late", info_error("item-not-found"), "advance"),
         state = c("asking", "failed", "failed"), condition = "item-not-found"),
    list(name = "a passing trouble (wait) with the query: the join decides",
         script = c("advance", info_error("resource-constraint", type = "wait"), "advance",
                    occupant_presence()),
         state = c("asking", "idle", "joining", "joined")),
    list(name = "answers that are not the room's, or not for us, change nothing",
         script = c("advance", info_error("item-not-found", from = "other@conference.localhost"),
                    info_result(c("muc_open", "muc_passwordprotected"), from = "LAB@Conference.localhost")),
         state = c("asking", "asking", "failed"), condition = "not-authorized")
  )
  for (row in rows) {
    r <- room_run(row$script, password = if (is.null(row$password)) "" else row$password,
                  room = if (is.null(row$room)) lab else row$room)
    label <- row$name
    expect_identical(r$state, row$state, label = label)
    expect_identical(r$condition, if (is.null(row$condition)) "" else row$condition, label = label)
    if (!is.null(row$says)) expect_match(r$text, row$says, fixed = TRUE, label = label)
    expect_identical(r$removed, isTRUE(row$removed), label = label)
    expect_identical(r$nick, if (is.null(row$nick)) "sender" else row$nick, label = label)
    expect_identical(r$what == "", is.null(row$condition), label = label)
    expect_identical(r$error, NA_character_, label = label)
  }
})

test_that("a taken nickname is retried once with a suffix, then refused naming it", {
  r <- room_run(c(joined[1:3], join_error("conflict", type = "cancel"), "advance",
                  occupant_presence()))
  expect_identical(r$state, c("asking", "idle", "joining", "idle", "joining", "joined"))
  expect_match(r$nick, "^sender-[0-9]{4}$")
  r <- room_run(c(joined[1:3], join_error("conflict", type = "cancel"), "advance",
                  join_error("conflict", type = "cancel")))
  expect_identical(r$state[6], "failed")
  expect_identical(r$condition, "conflict")
  expect_match(r$text, paste0("^the nickname ", r$nick, " is taken$"))
})

test_that("only a reflection from our own occupant confirms a text, under the name the room gave", {
  reflect <- function(nick, k) {
    paste0("groupchat <message type='groupchat' from='", lab, "/", nick, "' to='", us,
           "' id='{prefix}-", k, "'><body>text ", k, "</body></message>")
  }
  texts <- c("text 1", "text 2", "text 3")
  renamed <- c(joined[1:3], occupant_presence("Parley Bot", c("110", "210")), "hand")
  # Another occupant echoing our id, our old nickname, and the room's name in
  # other case for our new one.
  r <- room_run(c(renamed, reflect("alice", 1), reflect("sender", 2), reflect("Parley Bot", 1)),
                texts = texts)
  expect_identical(r$status[1], 2L)
  expect_false(any(r$status[2:3] == 2L))
  r <- room_run(c(renamed, reflect("alice", 3), reflect("sender", 3)), texts = texts)
  expect_false(any(r$status == 2L))
  r <- room_run(c(renamed, reflect("parley bot", 3)), texts = texts)
  expect_identical(r$status, rep(2L, 3))
})
