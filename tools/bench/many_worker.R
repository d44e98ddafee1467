# One of many.R's concurrent senders: loads Parley, says so, waits for the
# start file, sends, and writes what came of it as one JSON line.
# Arguments: jid to text timeout ready_file start_file out_file log_level wait
# (wait "delivered" keeps each session open up to timeout: they all overlap).
# The password comes in MANY_PASSWORD (not on the command line, where ps shows it).
args <- commandArgs(trailingOnly = TRUE)
names(args) <- c("jid", "to", "text", "timeout", "ready", "start", "out", "level", "wait")
.libPaths(c(Sys.getenv("BENCH_LIB"), .libPaths()))
suppressPackageStartupMessages(library(Parley))
password <- Sys.getenv("MANY_PASSWORD")
file.create(args[["ready"]])
# Polling is crude but keeps all of them within a few ms of one another.
while (!file.exists(args[["start"]])) Sys.sleep(0.002)
release <- as.numeric(readLines(args[["start"]], warn = FALSE)[1])
began <- as.numeric(Sys.time())
res <- tryCatch({
  r <- send_message(args[["text"]], to = args[["to"]], jid = args[["jid"]],
                    password = password, timeout = as.numeric(args[["timeout"]]),
                    log_level = args[["level"]], wait = args[["wait"]])
  list(outcome = "receipt", class = NA_character_, message = NA_character_,
       detail = NA_character_, status = r$status, error = r$error, log = character())
}, parley_error = function(e) {
  r <- e$receipt
  list(outcome = "error", class = class(e)[1], message = conditionMessage(e),
       detail = if (is.null(e$detail)) NA_character_ else as.character(e$detail),
       status = if (is.null(r)) character() else r$status,
       error = if (is.null(r)) character() else r$error,
       log = if (is.null(e$log)) character() else e$log)
})
end <- as.numeric(Sys.time())
res$release <- release
res$began <- began
res$end <- end
res$pid <- Sys.getpid()
writeLines(jsonlite::toJSON(res, auto_unbox = FALSE, null = "null", na = "null",
                            digits = NA), args[["out"]], useBytes = TRUE)
