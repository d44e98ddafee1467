# parley_inbox(): what came while the bot was away, and nothing left behind.

test_on_servers("the inbox returns the stored messages with a body and empties the store", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  bot <- test_jid("sender", domain)
  empty_store()
  fill_store(
    c("first", "second"),
    raw = c(
      "<message to='{asker}' type='chat'><received xmlns='urn:xmpp:receipts' id='x1'/></message>",
      "<message to='{asker}' type='chat'><displayed xmlns='urn:xmpp:chat-markers:0' id='x1'/></message>",
      "<message to='{asker}' type='chat'><active xmlns='http://jabber.org/protocol/chatstates'/><store xmlns='urn:xmpp:hints'/></message>",
      "<message to='{asker}' type='chat'><encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='1'><iv>AAAA</iv></header></encrypted><store xmlns='urn:xmpp:hints'/></message>",
      "<message to='{asker}' type='chat'><encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='1'><iv>AAAA</iv></header><payload>AAAA</payload></encrypted><body>I sent you an OMEMO encrypted message</body></message>"))
  fill_store("third", user = "other")
  if (identical(test_server(), "ejabberd")) {
    expect_gte(ejabberd_api("get_offline_count", list(user = "sender", host = domain))$value, 3)
  }
  got <- parley_inbox(jid = bot, password = test_password("sender"))
  expect_identical(names(got), c("time", "from", "text", "encrypted", "problem"))
  expect_identical(got$text, c(NA, "first", "second", "third"))
  expect_identical(got$encrypted, c(TRUE, FALSE, FALSE, FALSE))
  expect_identical(got$problem, c("encryption_off", NA, NA, NA))
  expect_identical(tolower(bare_jid(got$from)),
                   tolower(c(rep(test_jid("phone", domain), 3), test_jid("other", domain))))
  expect_s3_class(got$time, "POSIXct")
  expect_true(all(abs(as.numeric(Sys.time()) - as.numeric(got$time)) < 60))
  # The store is empty: nothing comes a second time.
  expect_identical(nrow(parley_inbox(jid = bot, password = test_password("sender"))), 0L)
  if (identical(test_server(), "ejabberd")) {
    expect_identical(ejabberd_api("get_offline_count", list(user = "sender", host = domain))$value, 0L)
  }
})

test_on_servers("the inbox keeps the last n, oldest first, of all the store held", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  empty_store()
  # Enough that a flush still under way when the ping's answer came would show.
  fill_store(paste("note", 1:300))
  got <- parley_inbox(n = 2, jid = test_jid("sender", domain), password = test_password("sender"))
  expect_identical(got$text, c("note 299", "note 300"))
  expect_identical(nrow(empty_store()), 0L)
})

test_on_servers("sitrep counts the stored messages where the server tells, and leaves them", {
  skip_without_test_host()
  domain <- test_host()$offline_domain
  bot <- test_jid("sender", domain)
  empty_store()
  fill_store(c("a", "b"))
  shown <- capture.output(report <- parley_sitrep(jid = bot, password = test_password("sender")))
  if (identical(test_server(), "ejabberd")) {
    expect_identical(report$inbox, 2L)
    expect_true(any(grepl("2 messages wait for the account", shown, fixed = TRUE)))
  } else {
    # Prosody has no XEP-0013.
    expect_identical(report$inbox, NA_integer_)
    expect_true(any(grepl("does not tell how many messages wait", shown, fixed = TRUE)))
  }
  expect_identical(parley_inbox(jid = bot, password = test_password("sender"))$text, c("a", "b"))
})

test_that("parley_inbox checks n before any network", {
  for (n in list(-1, 1001, 2.5, NA, "3")) {
    e <- tryCatch(parley_inbox(n, jid = "bot@example.org", password = "unused"),
                  parley_error = identity)
    expect_s3_class(e, "parley_error_argument")
    expect_identical(e$argument, "n")
  }
})
