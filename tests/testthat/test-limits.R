# The limits that servers ship with (Debian's stock configurations): a client's
# reads throttled, a store of at most 100 messages for an offline account. A
# burst meets them, and its receipt must still be the truth.

stock_servers <- function() {
  domains <- c(ejabberd = Sys.getenv("PARLEY_TEST_EJABBERD_STOCK_DOMAIN"),
               prosody = Sys.getenv("PARLEY_TEST_PROSODY_STOCK_DOMAIN"))
  domains[nzchar(domains)]
}

burst_texts <- function(n) sprintf("burst %04d %s", seq_len(n), strrep("x", 90))

# The rows' indices by status, and what reached `jid` (by the index in its text).
burst_outcome <- function(receipt, got) {
  list(accepted = receipt$index[receipt$status == "accepted"],
       rejected = receipt$index[receipt$status == "rejected"],
       arrived = as.integer(sub("^burst ([0-9]+) .*$", "\\1", got$body[!is.na(got$body)])))
}

test_that("a burst into a throttled server: what was accepted arrived, the rest is said as it is", {
  skip_without_test_host()
  servers <- stock_servers()
  skip_if(length(servers) == 0, "no server with stock limits in the test host")
  texts <- burst_texts(1000)
  # Prosody's 10 kB/s confirm a first batch (256 texts) within 5 s; ejabberd's
  # 3 kB/s none within 3.
  budget <- c(ejabberd = 3, prosody = 5)
  for (server in names(servers)) {
    domain <- servers[[server]]
    rec <- start_receiver(test_jid("receiver", domain), count = length(texts), timeout = 8)
    err <- expect_error(send_message(texts, to = test_jid("receiver", domain),
                                     jid = test_jid("sender", domain),
                                     password = test_password("sender"), timeout = budget[[server]]),
                        class = "parley_error_timeout")
    o <- burst_outcome(err$receipt, receiver_messages(rec))
    expect_lt(length(o$accepted), length(texts))
    # None claimed that did not arrive, none twice.
    expect_true(all(o$accepted %in% o$arrived), label = server)
    expect_false(anyDuplicated(o$arrived) > 0, label = server)
    pace <- if (server == "prosody") {
      expect_gt(length(o$accepted), 0)
      "at that pace the other [0-9]+ need about [0-9]+ s more"
    } else {
      "confirmed none of 1000 in 3\\.[0-9] s"
    }
    expect_match(conditionMessage(err), pace, info = server)
    expect_match(conditionMessage(err), "Servers throttle clients", fixed = TRUE, info = server)
  }
})

test_that("a burst to an offline account: the full store's refusals are rows, the stored ones arrive later", {
  skip_without_test_host()
  servers <- stock_servers()
  skip_if(!"ejabberd" %in% names(servers), "no ejabberd with stock limits in the test host")
  domain <- servers[["ejabberd"]]
  # ejabberd keeps 100 messages for an offline account; 150 pass its read
  # limit within the budget.
  texts <- burst_texts(150)
  away <- test_jid("other", domain)
  err <- expect_error(send_message(texts, to = away, jid = test_jid("sender", domain),
                                   password = test_password("sender"), timeout = 5),
                      class = "parley_error")
  r <- err$receipt
  rejected <- r$status == "rejected"
  expect_true(any(rejected))
  expect_match(r$error[rejected], "^resource-constraint")
  expect_match(conditionMessage(err), "rejected", fixed = TRUE)
  # The account, back, gets the stored ones: every accepted row, no rejected one.
  rec <- start_receiver(away, password = test_password("other"), count = length(texts),
                        timeout = 3)
  o <- burst_outcome(r, receiver_messages(rec))
  expect_identical(length(o$accepted), 100L)
  expect_true(all(o$accepted %in% o$arrived))
  expect_false(any(o$rejected %in% o$arrived))
})
