# File-sending benchmark: Parley's send_file() against go-sendxmpp --http-upload.
# Run by tools/bench/upload.sh inside the test host (see there). Each trial sends
# one file of fresh random bytes from sender@ to receiver@ of the test domain; the
# tests' slixmpp receiver downloads the message's out-of-band URL over HTTPS and
# records its sha256. A trial counts only when that sha256 is the file's.
#
# Times are from the start of the send (the R call for Parley, the process spawn
# for go-sendxmpp) to:
#   done     the receiver having the bytes: the mtime of the file it saved them in
#            (written in one go right after the GET's body was read),
#   arrival  the message reaching the receiver (its time.time() stamp),
#   return   the call's return, or the process's exit.

source(file.path(Sys.getenv("BENCH_DIR"), "common.R"))
reps <- as.integer(Sys.getenv("UPLOAD_REPS", "10"))
size <- as.numeric(Sys.getenv("UPLOAD_BYTES", "1000000"))
senders <- c("parley", "go-sendxmpp")
labels <- c(parley = "Parley send_file()", "go-sendxmpp" = "go-sendxmpp --http-upload")
limit <- as.numeric(env("PARLEY_TEST_UPLOAD_LIMIT"))
if (limit < size) stop("the upload service takes ", limit, " bytes at most, not ", size)

sha256_of <- function(path) {
  strsplit(system2("sha256sum", shQuote(path), stdout = TRUE), " ")[[1]][1]
}

# A file of fresh random bytes per trial, so that a download is this trial's.
make_file <- function(name) {
  path <- file.path(work, name)
  con <- file(path, "wb")
  writeBin(as.raw(sample.int(256L, size, replace = TRUE) - 1L), con)
  close(con)
  path
}

# The PUT inside send_file(), timed: the package's own function, called unchanged.
put_ms <- NA_real_
local({
  ns <- asNamespace("Parley")
  put <- get("put_file", ns)
  timed <- function(...) {
    t0 <- Sys.time()
    on.exit(put_ms <<- put_ms + as.numeric(Sys.time() - t0, units = "secs") * 1000)
    put(...)
  }
  unlockBinding("put_file", ns)
  assign("put_file", timed, ns)
  lockBinding("put_file", ns)
})

run_parley <- function(path) {
  put_ms <<- 0
  pt0 <- proc.time()
  start <- as.numeric(Sys.time())
  failure <- NA_character_
  receipt <- tryCatch(
    send_file(path, to = receiver_jid, jid = sender_jid, password = sender_pw, timeout = 20),
    error = function(e) {
      failure <<- paste(class(e)[1], conditionMessage(e))
      e$receipt
    })
  end <- as.numeric(Sys.time())
  pt <- proc.time() - pt0
  list(start = start, wall = end - start, cpu = unname(pt["user.self"] + pt["sys.self"]),
       put = put_ms, rc = if (is.na(failure)) 0L else 1L, failure = failure,
       accepted = if (is.null(receipt)) NA_integer_ else sum(receipt$status == "accepted"))
}

# go-sendxmpp trusts what Go's crypto/x509 reads: SSL_CERT_FILE and SSL_CERT_DIR,
# which the test host points at the test CA (and an empty directory).
go_args <- function(path) {
  c("-u", sender_jid, "-p", sender_pw, "-j", paste0(domain, ":5222"), "-h", path, receiver_jid)
}

run_go <- function(path) {
  err <- file.path(work, "go-sendxmpp.err")
  res <- run(py, c(file.path(bench_dir, "measure.py"), "--", "go-sendxmpp", go_args(path)),
             env = c("current", BENCH_STDERR = err), timeout = 60, error_on_status = FALSE)
  m <- fromJSON(res$stdout)
  list(start = m$start, wall = m$wall, cpu = m$user + m$sys, rc = m$rc,
       failure = if (m$rc == 0) NA_character_ else
         paste(tail(readLines(err, warn = FALSE), 1), collapse = ""),
       put = NA_real_, accepted = NA_integer_)
}

trial <- function(name, rep) {
  path <- make_file(sprintf("r%02d-%s.bin", rep, name))
  on.exit(unlink(path))
  want <- sha256_of(path)
  dl <- file.path(work, sprintf("dl-%02d-%s", rep, name))
  rx <- start_receiver(count = 1, timeout = 30, download = dl)
  m <- if (name == "parley") run_parley(path) else run_go(path)
  got <- receiver_messages(rx, slack = 5)
  unlink(c(rx$out, rx$err))
  got <- got[!is.na(got$oob_url), , drop = FALSE]
  ok <- which(!is.na(got$sha256) & got$sha256 == want)
  row <- if (length(ok)) got[ok[1], ] else NULL
  done <- if (is.null(row)) NA_real_ else as.numeric(file.info(row$file)$mtime)
  unlink(dl, recursive = TRUE)
  data.frame(
    sender = name, rep = rep, bytes = size,
    verified = !is.null(row),
    urls = nrow(got),
    download_error = if (nrow(got) && !is.na(got$download_error[1])) got$download_error[1]
      else NA_character_,
    done_ms = (done - m$start) * 1000,
    arrival_ms = if (is.null(row)) NA_real_ else (row$ts - m$start) * 1000,
    return_ms = m$wall * 1000,
    put_ms = m$put,
    cpu_ms = m$cpu * 1000,
    rc = m$rc, accepted = m$accepted, failure = m$failure,
    stringsAsFactors = FALSE)
}

# go-sendxmpp must refuse a server its trust does not cover, or the runs above
# would not show that it verified the test CA.
negative_go <- function() {
  path <- make_file("negative.bin")
  on.exit(unlink(path))
  empty <- file.path(work, "no-ca")
  dir.create(empty, showWarnings = FALSE)
  none <- file.path(empty, "none.pem")
  file.create(none)
  res <- run("go-sendxmpp", go_args(path), error_on_status = FALSE, timeout = 30,
             env = c("current", SSL_CERT_FILE = none, SSL_CERT_DIR = empty))
  list(status = res$status, stderr = trimws(gsub("^[0-9/]+ [0-9:]+ ", "", res$stderr)))
}

t0 <- Sys.time()
message("upload: warm-up (one untimed send each)")
warm <- do.call(rbind, lapply(senders, trial, rep = 0L))
if (!all(warm$verified)) {
  print(warm)
  stop("the warm-up sends did not all arrive verified")
}
trials <- list()
for (r in seq_len(reps)) {
  # Alternate which sender goes first.
  for (s in if (r %% 2) senders else rev(senders)) {
    trials[[length(trials) + 1]] <- trial(s, r)
  }
  message(sprintf("upload: repetition %d of %d done", r, reps))
}
trials <- do.call(rbind, trials)
negative <- negative_go()
runtime <- as.numeric(Sys.time() - t0, units = "secs")

write.csv(trials, file.path(out_dir, "upload.csv"), row.names = FALSE)

# --- the report -----------------------------------------------------------------
facts <- readLines(file.path(work, "facts.txt"))
fact <- function(key) sub("^[^=]*=", "", facts[startsWith(facts, paste0(key, "="))])
fmt <- function(x) formatC(x, format = "f", digits = if (max(x) < 100) 1 else 0, big.mark = ",")
cell <- function(x) {
  x <- x[!is.na(x)]
  if (!length(x)) return("–")
  sprintf("%s [%s–%s]", fmt(median(x)), fmt(min(x)), fmt(max(x)))
}
rows <- vapply(senders, function(s) {
  d <- trials[trials$sender == s, ]
  v <- d[d$verified, ]
  sprintf("| %s | %d/%d | %s | %s | %s | %s | %s |", labels[[s]], nrow(v), nrow(d),
          cell(v$done_ms), cell(v$arrival_ms), cell(d$return_ms), cell(d$put_ms), cell(d$cpu_ms))
}, "")
med <- function(s) median(trials$done_ms[trials$sender == s & trials$verified])
failures <- trials[!trials$verified | trials$rc != 0, ]

md <- c(
  "# Sending a file: Parley against go-sendxmpp",
  "",
  sprintf("Run %s by `bash tools/bench/upload.sh` (commit %s) on %s cores (%s), Linux %s.",
          fact("date"), fact("commit"), fact("cores"), fact("cpu"), fact("kernel")),
  sprintf("Parley %s (libstrophe %s, R %s, r-cran-curl %s); go-sendxmpp %s; Prosody %s; slixmpp %s.",
          fact("Parley"), fact("libstrophe"), fact("R"), fact("r-cran-curl"), fact("go-sendxmpp"),
          fact("prosody"), fact("python3-slixmpp")),
  sprintf("The measured runs took %.0f s; the whole script, %s s.", runtime, "RUNTIME"),
  "",
  sprintf(paste(
    "Each trial sends one file of %s fresh random bytes from sender@%s to receiver@%s",
    "on the test host: Prosody's `http_file_share` (HTTPS on port 5281, its limit raised to %s",
    "bytes for the run), STARTTLS with the test CA verified. Both senders log in, discover the",
    "upload service, request a slot, PUT the bytes and send the link as body and out-of-band",
    "URL. The tests' slixmpp receiver, online before the send starts, downloads the URL over",
    "HTTPS (the test CA only) and saves it; a trial counts as delivered only when the saved",
    "bytes' sha256 is the file's."),
    formatC(size, format = "d", big.mark = ","), domain, domain,
    formatC(limit, format = "d", big.mark = ",")),
  "",
  paste(
    "Times run from the start of the send (the R call for `send_file()`, in the same R",
    "process every time; the process spawn for go-sendxmpp, so its start-up counts) to: the",
    "receiver having the bytes (the mtime of the file it saved them in, stamped by the kernel's",
    "coarse clock, a few ms fine); the message's arrival at the receiver (`time.time()`); the",
    "call's return or the process's exit. For Parley, the PUT is the time spent in its",
    "libcurl PUT of the bytes to the slot (its `put_file()`, timed around the call; go-sendxmpp's",
    "is not visible from outside). CPU is user+sys of the R process over the call, or",
    "of the go-sendxmpp process."),
  sprintf(paste(
    "Each cell is the median [min–max] of %d runs; the senders alternate which goes first,",
    "after one untimed warm-up send each."), reps),
  "",
  "| sender | delivered, sha256 verified | call → receiver has the bytes, ms | call → message arrives, ms | call → return / exit, ms | of which the PUT, ms | CPU ms |",
  "|---|---:|---:|---:|---:|---:|---:|",
  rows,
  "",
  sprintf("Median time to the bytes at the receiver: Parley %s ms, go-sendxmpp %s ms (ratio %.2f).",
          fmt(med("parley")), fmt(med("go-sendxmpp")), med("parley") / med("go-sendxmpp")),
  sprintf(paste("Parley's time to the message's arrival less its PUT (login, service discovery, the",
                "slot, the message): %s ms."),
          cell(with(trials[trials$sender == "parley" & trials$verified, ], arrival_ms - put_ms))),
  sprintf("Parley's receipts: %d of %d rows \"accepted\".",
          sum(trials$accepted[trials$sender == "parley"], na.rm = TRUE), sum(trials$sender == "parley")),
  "",
  "## TLS verification",
  "",
  paste(
    "go-sendxmpp was run without `-n`/`--no-tls-verify`. It takes its trust from Go's",
    "`crypto/x509`, which reads `SSL_CERT_FILE` and `SSL_CERT_DIR`; the test host sets them to",
    "the test CA and an empty directory, for Parley too (`send_file()`'s PUT takes the same",
    "variables). With both pointed at an empty trust store, go-sendxmpp",
    sprintf("exited with status %d: `%s`.", negative$status, negative$stderr)),
  "",
  run_it("bash tools/bench/upload.sh"),
  paste(
    "It installs what is missing with `apt-get` (through `tools/install-deps.sh`, plus",
    "go-sendxmpp), installs Parley from a snapshot of the tree into a private library, and",
    "runs `tools/bench/upload.R` inside the test host, started with",
    "`PARLEY_TEST_UPLOAD_LIMIT_BYTES` so that its upload service takes the file. It writes this",
    "file and `bench-results/upload.csv` (one row per trial). Knobs: `UPLOAD_REPS` (10),",
    "`UPLOAD_BYTES` (1000000), `BENCH_OUT` (where the results go).")
)
if (nrow(failures)) {
  md <- c(md, "", "## Failed trials", "",
          sprintf("- %s, repetition %d: %s", failures$sender, failures$rep,
                  ifelse(is.na(failures$failure), ifelse(is.na(failures$download_error),
                    "no verified download", failures$download_error), failures$failure)))
}
writeLines(md, file.path(out_dir, "UPLOAD.md"))
message("upload: wrote UPLOAD.md and upload.csv")
