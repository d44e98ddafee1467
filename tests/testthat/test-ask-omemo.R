# parley_ask() and parley_inbox() with encryption: the phone (fixtures/
# omemo_receiver.py, on python-omemo) reads the encrypted question and answers
# encrypted; the bot decrypts with its own key store.

ask_omemo <- function(..., timeout = 6, domain = test_host()$domain) {
  suppressMessages(parley_ask("Deploy?", c("yes", "no"), to = test_jid("phone", domain),
                              timeout = timeout, jid = test_jid("sender", domain),
                              password = test_password("sender"), encryption = "omemo",
                              login_timeout = 5, ...))
}

test_that("an encrypted question gets its encrypted answer; the session is complete after", {
  skip_without_omemo_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  rx <- start_omemo_answerer("yes", count = 2, timeout = 20)
  expect_identical(ask_omemo(), "yes")
  suppressMessages(send_omemo("deploying"))
  got <- omemo_messages(rx)
  expect_identical(got$plaintext, c("Deploy? yes / no", "deploying"))
  # Nothing of the question in the clear: the body is the fallback alone.
  expect_true(all(got$encrypted))
  expect_false(any(grepl("Deploy|deploying", got$body)))
  # The answer completed the handshake the question began.
  expect_identical(got$prekey, c(TRUE, FALSE))
})

test_that("an answer that cannot be decrypted is not taken, and is reported", {
  skip_without_omemo_host()
  # word: the reason an unreadable answer is reported with; hint: what the
  # phone got after the question.
  cases <- list(
    list(answers = c("tamper:no", "yes"), want = "yes"),
    list(answers = c("other:no", "yes"), want = "yes"),
    list(answers = "plain:no", want = "no"),
    # The phone answers again once it has the hint.
    list(answers = c("maybe", "then:yes"), want = "yes", hint = "Please answer yes / no"),
    list(answers = "tamper:yes", want = NULL, word = "bad_payload|bad_mac"),
    list(answers = "other:yes", want = NULL, word = "not_for_this_device")
  )
  for (case in cases) {
    withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
    what <- paste(case$answers, collapse = ", ")
    rx <- start_omemo_answerer(case$answers, count = 1 + length(case$hint), timeout = 15)
    if (is.null(case$want)) {
      err <- expect_error(ask_omemo(timeout = 3), class = "parley_error_timeout")
      msg <- conditionMessage(err)
      expect_match(msg, "could not be read", fixed = TRUE, info = what)
      expect_match(msg, paste0(test_jid("phone"), "/dev1 \\(device [0-9]+\\)"), info = what)
      expect_match(msg, case$word, info = what)
      expect_true(any(grepl("could not decrypt the answer of .*phone", err$log)), info = what)
      expect_false(any(grepl("yes", err$log)), info = what)
    } else {
      got <- tryCatch(ask_omemo(log_level = "info"), error = function(e) e)
      expect_identical(got, case$want, info = paste(c(what, got$log), collapse = "\n"))
    }
    got <- omemo_messages(rx)
    # The question, and the hint too, went encrypted.
    expect_identical(got$plaintext, c("Deploy? yes / no", case$hint), info = what)
    expect_true(all(got$encrypted), info = what)
  }
})

test_that("the inbox decrypts what the phone sent while the bot was away", {
  skip_without_omemo_host()
  withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"))
  # Only this domain's server keeps messages for an account that is away.
  domain <- test_host()$offline_domain
  bot <- test_jid("sender", domain)
  phone <- test_jid("phone", domain)
  pw <- test_password("sender")
  empty_store(domain)
  store <- tempfile("phone-store-")
  rx <- start_omemo_receiver(phone, count = 1, timeout = 4, store = store)
  suppressMessages(send_message("run 12 finished", to = phone, jid = bot, password = pw,
                                encryption = "omemo", timeout = 3))
  omemo_messages(rx)
  phone_sends_omemo("accepted \u2713", store, to = bot, jid = phone)
  got <- parley_inbox(jid = bot, password = pw, encryption = "omemo")
  expect_identical(names(got), c("time", "from", "text", "encrypted", "problem"))
  expect_identical(got$text, "accepted \u2713")
  expect_identical(got$encrypted, TRUE)
  expect_identical(got$problem, NA_character_)
})
