# The test host and the receiving client, checked with a second independent client
# (slixmpp) instead of Parley: if these fail, the other network tests mean nothing.

harness_texts <- c(
  "specials < > & \" ' and &amp; ]]>",
  "caf\u00e9 stra\u00dfe \u4e2d\u6587",
  "emoji \U0001F600\U0001F680",
  "  leading and trailing spaces  ",
  "two\nlines"
)

test_that("the receiver records what another client sends, byte for byte and in order", {
  th <- skip_without_test_host()
  rx <- start_receiver(count = length(harness_texts), timeout = 10)
  send_with_slixmpp(harness_texts)
  got <- receiver_messages(rx)
  expect_delivered(got, harness_texts, from = test_jid("sender"))
  expect_true(all(Encoding(got$body[2:3]) == "UTF-8"))
  expect_match(got$from, paste0("^sender@", th$domain, "/."))
})

test_that("the SRV-only domain is reachable through its SRV record", {
  th <- skip_without_test_host()
  # Neither client is told a server: both find it through the SRV record.
  rx <- start_receiver(test_jid("receiver", th$srv_domain), count = 1, timeout = 10)
  send_with_slixmpp("via SRV \u00e9", to = test_jid("receiver", th$srv_domain),
                    jid = test_jid("sender", th$srv_domain))
  expect_delivered(receiver_messages(rx), "via SRV \u00e9",
                   from = test_jid("sender", th$srv_domain))
})

test_that("the receiver ends at its timeout with what arrived, and ignores other users' mail", {
  skip_without_test_host()
  rx <- start_receiver(count = 3, timeout = 1.5)
  send_with_slixmpp("for other", to = test_jid("other"))
  send_with_slixmpp("only one")
  t0 <- Sys.time()
  got <- receiver_messages(rx)
  expect_lt(as.numeric(Sys.time() - t0, units = "secs"), 3)
  expect_identical(got$body, "only one")
})

test_that("messages to an offline user are dropped, not kept for the next receiver", {
  skip_without_test_host()
  send_with_slixmpp("sent while nobody was online")
  rx <- start_receiver(count = 1, timeout = 1)
  expect_identical(nrow(receiver_messages(rx)), 0L)
})

test_that("offline.test keeps a message for an offline user and hands it over at login", {
  th <- skip_without_test_host()
  od <- th$offline_domain
  send_with_slixmpp("kept for later", to = test_jid("receiver", od), jid = test_jid("sender", od))
  rx <- start_receiver(test_jid("receiver", od), count = 1, timeout = 2)
  expect_identical(receiver_messages(rx)$body, "kept for later")
})

test_that("start_receiver fails clearly when the receiver cannot log in", {
  th <- skip_without_test_host()
  expect_error(start_receiver(password = "wrong password", ready_timeout = 5),
               "did not come online.*login failed")
  expect_error(start_receiver(test_jid("receiver", th$untrusted_domain), ready_timeout = 5),
               "certificate")
})

test_that("each server set-up offers what its tests rely on", {
  th <- skip_without_test_host()
  # Required STARTTLS, then SCRAM (and PLAIN) inside TLS.
  for (domain in c(th$domain, th$srv_domain)) {
    f <- server_features(domain)
    expect_true(f$starttls_required, label = domain)
    expect_true(f$tls, label = domain)
    expect_true("SCRAM-SHA-1" %in% f$mechanisms, label = domain)
  }
  f <- server_features(th$plain_domain)
  expect_true(f$starttls_required)
  expect_identical(f$mechanisms, "PLAIN")
  f <- server_features(th$notls_domain)
  expect_false(f$starttls)
  expect_false(f$tls)
  expect_true("PLAIN" %in% f$mechanisms)
  # The certificate chain of untrusted.test does not lead to the trusted CA.
  res <- server_features(th$untrusted_domain)
  expect_identical(res$status, 1L)
  expect_match(res$stderr, "certificate verify failed")
  # closed.test resolves, but nothing listens there.
  res <- server_features(th$closed_domain)
  expect_identical(res$status, 1L)
  expect_match(res$stderr, "Errno 111|refused")
})

test_that("the plaintext server really accepts a plaintext login", {
  th <- skip_without_test_host()
  to <- test_jid("receiver", th$notls_domain)
  rx <- start_receiver(to, count = 1, timeout = 10, plaintext_ok = TRUE)
  mark <- server_log_mark()
  send_with_slixmpp("in the clear", to = to, jid = test_jid("sender", th$notls_domain),
                    plaintext_ok = TRUE)
  expect_delivered(receiver_messages(rx), "in the clear",
                   from = test_jid("sender", th$notls_domain))
  expect_true(any(grepl("Authenticated as sender@notls.test", server_log_since(mark),
                        fixed = TRUE)))
})

test_that("names resolve only inside the test domains, and fast", {
  th <- skip_without_test_host()
  getent <- function(...) {
    t0 <- Sys.time()
    out <- suppressWarnings(system2("getent", c(...), stdout = TRUE, stderr = FALSE))
    status <- attr(out, "status")
    list(status = if (is.null(status)) 0L else status, out = out,
         secs = as.numeric(Sys.time() - t0, units = "secs"))
  }
  outside <- getent("hosts", "example.com")
  expect_false(identical(outside$status, 0L))
  expect_lt(outside$secs, 1)
  # The SRV domain has no address of its own; its SRV target has one.
  expect_false(identical(getent("hosts", th$srv_domain)$status, 0L))
  expect_match(getent("hosts", paste0("xmpp.", th$srv_domain))$out, "^127\\.0\\.0\\.1 ")
  for (domain in c(th$plain_domain, th$untrusted_domain, th$notls_domain, th$closed_domain)) {
    expect_identical(getent("hosts", domain)$status, 0L, label = domain)
  }
  # Asked the way clients ask: the resolver from /etc/resolv.conf.
  srv <- processx::run(th$python, c("-c", paste(
    "import asyncio, sys, aiodns",
    "async def srv(name):",
    "    return await aiodns.DNSResolver().query(name, 'SRV')",
    "print(*[f'{x.host} {x.port}' for x in asyncio.run(srv(sys.argv[1]))])",
    sep = "\n"
  ), paste0("_xmpp-client._tcp.", th$srv_domain)))
  expect_identical(trimws(srv$stdout), paste0("xmpp.", th$srv_domain, " 5232"))
})
