# The person at the other end of parley_ask() (fixtures/answerer.py, slixmpp):
# answers each message of the bot with the next of `replies`, after `delay`
# seconds, writing the `raw` stanzas first ("{asker}" is the bot's address, "{me}"
# its own) and having `stranger` (another account) write `stranger_raw` to the bot,
# then send it `stranger_flood` chat messages.
# Pass the result to receiver_messages() for what it got.
start_answerer <- function(replies = character(), domain = test_host()$offline_domain,
                           asker = test_jid("sender", domain), user = "phone",
                           raw = character(), stranger = NULL, stranger_raw = character(),
                           stranger_flood = 0, delay = 0.2, timeout = 6, send_now = FALSE) {
  args <- c("--jid", test_jid(user, domain), "--password", test_password(user),
            "--asker", asker, "--reply-delay", delay, "--timeout", timeout)
  for (r in replies) args <- c(args, "--reply", r)
  for (r in raw) args <- c(args, "--raw", r)
  if (!is.null(stranger)) {
    args <- c(args, "--stranger", test_jid(stranger, domain),
              "--stranger-password", test_password(stranger))
    for (r in stranger_raw) args <- c(args, "--stranger-raw", r)
    if (stranger_flood > 0) args <- c(args, "--stranger-flood", stranger_flood)
  }
  if (send_now) args <- c(args, "--send-now")
  start_client("answerer.py", args, test_jid(user, domain), 0, timeout)
}

# Fills the bot's offline store (the bot being away) from `user`: `replies` as
# chat messages and the `raw` stanzas; returns once the server has them.
fill_store <- function(replies = character(), raw = character(), user = "phone",
                       domain = test_host()$offline_domain) {
  rx <- start_answerer(replies, domain, raw = raw, user = user, send_now = TRUE, timeout = 5)
  wait_client(rx)
}

# Empties the bot's offline store before a test that counts what it holds.
empty_store <- function(domain = test_host()$offline_domain) {
  parley_inbox(n = 0, jid = test_jid("sender", domain), password = test_password("sender"))
}
