# Turns the benchmark's CSVs into RESULTS.md and delivery.png.
# Usage: Rscript tools/bench/report.R DIR   (DIR holds trials.csv, facts.txt, ...)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "bench-results"
tr <- read.csv(file.path(dir, "trials.csv"), stringsAsFactors = FALSE)
facts_lines <- readLines(file.path(dir, "facts.txt"))
facts <- setNames(sub("^[^=]*=", "", facts_lines), sub("=.*$", "", facts_lines))
read_opt <- function(name) {
  p <- file.path(dir, name)
  if (file.exists(p)) read.csv(p, stringsAsFactors = FALSE) else NULL
}
rss <- read_opt("parley_rss.csv")
idle <- read_opt("parley_idle.csv")
# The probe's runs count only when they were made after this benchmark's.
capture <- read_opt("capture.csv")
probe <- read_opt("probe_spread.csv")
if (!is.null(probe) &&
    file.mtime(file.path(dir, "probe_spread.csv")) < file.mtime(file.path(dir, "trials.csv"))) {
  probe <- NULL
}

sender_order <- c("parley", "parley-native", "c", "go-sendxmpp", "slixmpp", "sendxmpp")
labels <- c(parley = "Parley send_message() (returns when confirmed)",
            "parley-native" = "Parley native (runs out its budget)",
            c = "C client (libstrophe)", "go-sendxmpp" = "go-sendxmpp",
            slixmpp = "slixmpp one-shot", sendxmpp = "sendxmpp (Perl)")
short <- c(parley = "Parley send_message()", "parley-native" = "Parley native",
           c = "C client", "c-onewrite" = "C client, one buffer")
in_r <- c("parley", "parley-native")
senders <- intersect(sender_order, unique(tr$sender))
ks <- sort(unique(tr$k))
reps <- max(tr$rep)

med <- function(x) if (all(is.na(x))) NA_real_ else median(x, na.rm = TRUE)
fmt_num <- function(x, digits) {
  ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = digits, big.mark = ","))
}
mmm <- function(x, digits = 1) {
  x <- x[!is.na(x)]
  if (!length(x)) return("n/a")
  sprintf("%s [%s\u2013%s]", fmt_num(median(x), digits), fmt_num(min(x), digits),
          fmt_num(max(x), digits))
}
cell <- function(s, k) tr[tr$sender == s & tr$k == k, , drop = FALSE]

# ---- main table --------------------------------------------------------------
rows <- character(0)
for (k in ks) for (s in senders) {
  d <- cell(s, k)
  if (!nrow(d)) next
  n_ok <- d$in_order_intact
  ok <- if (all(n_ok == k)) sprintf("%d/%d (%d/%d runs)", k, k, nrow(d), nrow(d))
        else sprintf("%s of %d; %d/%d runs complete", mmm(n_ok, 0), k,
                     sum(n_ok == k), nrow(d))
  accepted <- if (s == "parley") {
    if (all(d$accepted == k, na.rm = FALSE)) sprintf("%d/%d", k, k)
    else sprintf("%s of %d", mmm(d$accepted, 0), k)
  } else "\u2013"
  mem <- if (s %in% in_r) {
    sprintf("%s (\u0394 %s)", mmm(d$mem_kb / 1024), mmm(d$mem_delta_kb / 1024))
  } else mmm(d$mem_kb / 1024)
  rows <- c(rows, paste0("| ", paste(c(
    labels[[s]], format(k, big.mark = ","),
    if (s %in% in_r) sprintf("%s s", format(d$budget[1])) else "\u2013",
    mmm(d$first_ms), mmm(d$last_ms), ok, accepted, mmm(d$wall_s * 1000, 0),
    if (s == "parley-native") mmm(d$over_ms) else "\u2013",
    mmm(d$cpu_s * 1000, 0), mem), collapse = " | "), " |"))
}
main_table <- c(
  "| sender | K | budget | first delivery ms | last delivery ms | in order & unaltered | accepted in receipt | wall ms | over budget ms | CPU ms | peak memory MiB |",
  "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|", rows)

# ---- ratios against the C client ---------------------------------------------
ratio_rows <- character(0)
for (k in ks) for (s in setdiff(senders, "c")) {
  d <- cell(s, k); base <- cell("c", k)
  if (!nrow(d) || !nrow(base)) next
  r <- function(col) {
    v <- med(d[[col]]) / med(base[[col]])
    if (is.na(v)) "n/a" else sprintf("%.2f\u00d7", v)
  }
  ratio_rows <- c(ratio_rows, sprintf("| %s | %s | %s | %s | %s | %s | %s |",
    labels[[s]], format(k, big.mark = ","), r("first_ms"), r("last_ms"),
    r("wall_s"), r("cpu_s"), r("mem_kb")))
}
ratio_table <- c(
  "| sender | K | first delivery | last delivery | wall | CPU | peak memory |",
  "|---|---:|---:|---:|---:|---:|---:|", ratio_rows)

# ---- targets -------------------------------------------------------------------
verdict <- function(ok) if (isTRUE(ok)) "**met**" else "**missed**"
p <- tr[tr$sender == "parley", ]
nat <- tr[tr$sender == "parley-native", ]
cc <- tr[tr$sender == "c", ]
complete <- function(d, k) sum(d$in_order_intact == k & d$delivered == k)
burst_target <- function(name, d, where) {
  sp <- d$spread_ms[d$sender == name & d$k == 20]
  if (!length(sp)) return(character(0))
  sprintf(paste(
    "- A burst of K = 20 spread over no more than 5 ms, first to last delivery, in every run:",
    "%s (%d of %d runs within 5 ms; median %.2f ms, max %.2f ms; %s)"),
    verdict(all(sp <= 5)), sum(sp <= 5), length(sp), med(sp), max(sp), where)
}
burst_source <- if (!is.null(probe) && any(probe$sender == "parley")) {
  list(d = probe, where = "the probe's runs, [PROBE.md](PROBE.md)")
} else list(d = tr, where = "this benchmark's runs")
# What stands beside the verdicts: the answers the server held back in the
# captures, and the bursts of the C client, whose writes are not corked.
cap_cell <- function(s, k) {
  if (is.null(capture)) return(NULL)
  d <- capture[capture$sender == s & capture$k == k, ]
  if (nrow(d)) d else NULL
}
wall_note <- character(0)
cp <- cap_cell("parley", 1000); ccap <- cap_cell("c", 1000)
if (!is.null(cp) && !is.null(ccap)) {
  login <- capture$held_ms[capture$held == 1]
  wall_note <- sprintf(paste(
    "  - In the packet captures at K = 1,000 the server held send_message()'s last answer",
    "(the final ping reply) for %s ms in %d of %d runs, until the sender's delayed ACK let it",
    "go; the C client's last answer (the stream's close) was held in %d of %d. Without that hold",
    "send_message()'s last answer came %s ms after its SYN, the C client's %s ms.%s%s",
    "[CAPTURE.md](CAPTURE.md)"),
    mmm(cp$last_held_ms, 0), sum(cp$last_held_ms > 0), nrow(cp), sum(ccap$last_held_ms > 0),
    nrow(ccap), mmm(cp$last_answer - cp$last_held_ms, 0),
    mmm(ccap$last_answer - ccap$last_held_ms, 0), if (length(login)) sprintf(paste(
      " Every connection, the C client's too, also loses one such hold of about %.0f ms",
      "during its login."), med(login)) else "",
    if (!is.null(quick <- cap_cell("c-quickack", 1000))) sprintf(paste(
      " The C client acknowledging at once (TCP_QUICKACK) met no hold: in the captures its wall",
      "time was %s ms at K = 1,000 against the plain C client's %s ms%s."),
      mmm(quick$wall_ms, 0), mmm(ccap$wall_ms, 0),
      if (!is.null(q1 <- cap_cell("c-quickack", 1)) && !is.null(c1 <- cap_cell("c", 1)))
        sprintf(", and %s against %s ms at K = 1", mmm(q1$wall_ms, 0), mmm(c1$wall_ms, 0))
      else "") else "")
}
burst_note <- character(0)
sc <- burst_source$d$spread_ms[burst_source$d$sender == "c" & burst_source$d$k == 20]
if (length(sc)) {
  cp20 <- cap_cell("parley", 20); cc20 <- cap_cell("c", 20)
  burst_note <- sprintf(paste(
    "  - The C client, whose writes are not corked, kept %d of %d of its bursts within 5 ms",
    "(max %.2f ms) in the same runs%s"), sum(sc <= 5), length(sc), max(sc),
    if (!is.null(cp20) && !is.null(cc20)) sprintf(paste(
      "; in the captures send_message()'s burst left in %s TCP segment(s), the C client's in %s.",
      "[CAPTURE.md](CAPTURE.md)"), mmm(cp20$burst_segments, 0), mmm(cc20$burst_segments, 0))
    else ".")
}

targets <- c("### send_message(), returning once the server confirmed", "")
if (nrow(p) && nrow(cc)) {
  for (k in intersect(c(1, 1000), ks)) {
    dp <- p[p$k == k, ]; dc <- cc[cc$k == k, ]
    if (!nrow(dp) || !nrow(dc)) next
    ok <- med(dp$wall_s) <= med(dc$wall_s) && complete(dp, k) == nrow(dp)
    targets <- c(targets, sprintf(paste(
      "- K = %s: wall time no more than the C client's (medians), every text delivered: %s",
      "(%s ms against %s ms, ratio %.2f; %d/%d runs delivered all %d in order, %d/%d receipts all accepted)"),
      format(k, big.mark = ","), verdict(ok), mmm(dp$wall_s * 1000, 0), mmm(dc$wall_s * 1000, 0),
      med(dp$wall_s) / med(dc$wall_s), complete(dp, k), nrow(dp), k,
      sum(dp$accepted == k, na.rm = TRUE), nrow(dp)))
  }
  targets <- c(targets, wall_note)
}
if (nrow(p)) {
  all_ok <- vapply(seq_len(nrow(p)), function(i) p$in_order_intact[i] == p$k[i] &&
                     isTRUE(p$accepted[i] == p$k[i]), NA)
  targets <- c(targets, sprintf(
    "- Every text delivered in order and accepted in the receipt, at every K: %s (%d of %d calls; wall %s ms at the largest K, %s)",
    verdict(all(all_ok)), sum(all_ok), nrow(p), mmm(p$wall_s[p$k == max(p$k)] * 1000, 0),
    format(max(p$k), big.mark = ",")))
}
targets <- c(targets, burst_target("parley", burst_source$d, burst_source$where), burst_note)
growth <- NA_real_
if (!is.null(rss) && nrow(rss) >= 2) {
  n <- nrow(rss)
  growth <- (rss$rss_kb[n] - rss$rss_kb[1]) * 1024 / (n - 1)
  slope <- if (n > 20) unname(coef(lm(rss_kb ~ call, rss[-(1:10), ]))[2]) * 1024 else NA
  slope <- round(slope)
  if (isTRUE(slope == 0)) slope <- 0 # not "-0"
  targets <- c(targets, sprintf(
    "- No memory growth across %d calls beyond noise (under 1 KB per call): %s (VmRSS %s KiB after call 1, %s KiB after call %d: %.0f bytes per call; slope over calls 11\u2013%d: %.0f bytes per call)",
    n, verdict(growth < 1024), format(rss$rss_kb[1], big.mark = ","),
    format(rss$rss_kb[n], big.mark = ","), n, growth, n, slope))
}
targets <- c(targets, "", "### The native routine, running out its budget", "")
if (nrow(nat) && nrow(cc)) {
  per_k <- vapply(ks, function(k) med(nat$first_ms[nat$k == k]) <= med(cc$first_ms[cc$k == k]), NA)
  detail <- paste(vapply(ks, function(k) sprintf("K=%s: %.1f vs %.1f ms", k,
    med(nat$first_ms[nat$k == k]), med(cc$first_ms[cc$k == k])), ""), collapse = "; ")
  targets <- c(targets, sprintf("- First delivery no later than the C client's (medians): %s (%s)",
                                verdict(all(per_k)), detail))
}
targets <- c(targets, burst_target("parley-native", burst_source$d, burst_source$where))
if (10000 %in% nat$k) {
  d <- nat[nat$k == 10000, ]
  ok <- all(d$in_order_intact == 10000) && all(d$last_ms <= d$budget * 1000)
  targets <- c(targets, sprintf(
    "- 10000 texts all delivered within a %d s budget, in order: %s (%d/%d runs complete and in order; last delivery %s ms)",
    d$budget[1], verdict(ok), sum(d$in_order_intact == 10000), nrow(d), mmm(d$last_ms)))
}
if (nrow(nat)) {
  targets <- c(targets, sprintf(
    "- Wall time beyond the budget no more than 50 ms: %s (all %d calls: %s ms)",
    verdict(max(nat$over_ms, na.rm = TRUE) <= 50), nrow(nat), mmm(nat$over_ms)))
}

# ---- write RESULTS.md ----------------------------------------------------------------
budgets <- unique(nat[, c("k", "budget")])
budget_text <- paste(sprintf("K = %s: %d s", formatC(budgets$k, big.mark = ",", format = "d"),
                             budgets$budget), collapse = "; ")
md <- c(
  "# Delivery benchmark", "",
  sprintf("Run %s by `bash tools/bench/run.sh` (commit %s) on %s cores (%s), %s, Linux %s.",
          facts[["date"]], facts[["commit"]], facts[["cores"]], facts[["cpu"]],
          facts[["memory"]], facts[["kernel"]]),
  sprintf("libstrophe %s, R %s, Parley %s; Prosody %s; go-sendxmpp %s; sendxmpp %s; slixmpp %s.",
          facts[["libstrophe"]], facts[["R"]], facts[["Parley"]], facts[["prosody"]],
          facts[["go-sendxmpp"]], facts[["sendxmpp"]], facts[["python3-slixmpp"]]),
  if (!is.null(facts["runtime_s"]) && !is.na(facts["runtime_s"]))
    sprintf("The whole run took %.1f min.", as.numeric(facts[["runtime_s"]]) / 60),
  "",
  sprintf(paste(
    "Every sender logs in as sender@localhost on the test host's Prosody (STARTTLS, verified",
    "certificate, SCRAM) and sends K unique 100-byte texts (with `<>&\"'` and non-ASCII) to",
    "receiver@localhost, where a slixmpp client stamps each arrival with `time.time()`.",
    "Times are from the start of the send (the R call for Parley, the process spawn for the",
    "others) to the first and the last arrival; wall time is from the start of the send to its",
    "return (Parley) or the process's exit. Each cell is the median [min\u2013max] of %d",
    "runs; the order of the senders rotates every repetition."),
    reps),
  "",
  paste("Parley is measured twice in the same R process. `send_message()` sends each text with",
    "an id and an XMPP ping after every batch, and returns with a receipt once the server",
    sprintf("answered the last ping; its budget (%s s) only bounds it.", format(max(p$budget, 0))),
    "The native routine (`.Call(\"VOVAR__sendMessage\", ...)`, the old behaviour) sends and",
    sprintf("returns only when its whole budget is spent: %s.", budget_text)),
  "",
  "CPU is user+sys of the sender process (Parley: the R process's `proc.time()` over the call).",
  "Peak memory is max RSS from `wait4()` (Parley: the R process's VmHWM, reset before each call",
  "through `/proc/self/clear_refs`, and in brackets its rise over the VmRSS before the call).",
  "", main_table, "")
if (any(tr$sender == "go-sendxmpp" & tr$intact_sans_newline > tr$in_order_intact)) {
  md <- c(md, paste(
    "go-sendxmpp (interactive mode, one message per input line) keeps the line's newline in",
    "each body, so its texts arrive altered; without that newline",
    sprintf("%d of %d of its texts matched.",
      sum(tr$intact_sans_newline[tr$sender == "go-sendxmpp"]),
      sum(tr$k[tr$sender == "go-sendxmpp"]))), "")
}
lost <- tr[tr$delivered < tr$k, ]
if (nrow(lost)) {
  md <- c(md, paste0("Runs that lost texts: ", paste(sprintf("%s, K = %s, run %d: %d of %d arrived",
    labels[lost$sender], formatC(lost$k, big.mark = ",", format = "d"), lost$rep,
    lost$delivered, lost$k), collapse = "; "), "."), "")
}
md <- c(md, "## Ratios against the C client (medians)", "", ratio_table, "",
        "## Targets for Parley", "", targets, "")
if (!is.null(rss)) {
  md <- c(md, sprintf(paste("The memory run is %d calls of `send_message()` with one text each,",
    "to an account that is online; VmRSS is read after each call."), nrow(rss)), "")
}
if (!is.null(idle)) {
  idle$per_s <- idle$idle_cpu_s / idle$idle_wall_s
  main_idle <- idle[idle$idle_budget_s == max(idle$idle_budget_s), ][1, ]
  md <- c(md, "## The native routine while idle", "", sprintf(paste(
    "`send_message()` never idles: it returns once confirmed. The native routine runs out its",
    "budget: a call with %s and a %d s budget used %.0f ms of CPU (%.2f%% of one core) and lasted %.3f s."),
    main_idle$idle_note, main_idle$idle_budget_s, main_idle$idle_cpu_s * 1000,
    100 * main_idle$per_s, main_idle$idle_wall_s), "",
    "| idle budget | CPU ms | CPU ms per second of budget |", "|---:|---:|---:|",
    sprintf("| %d s | %.0f | %.1f |", idle$idle_budget_s, idle$idle_cpu_s * 1000,
            idle$per_s * 1000), "")
}
if (file.exists(file.path(dir, "PROBE.md"))) {
  md <- c(md, "Follow-up measurements behind the targets: [PROBE.md](PROBE.md) (`bash tools/bench/run.sh probe`).", "")
}
if (file.exists(file.path(dir, "CAPTURE.md"))) {
  md <- c(md, "Packet captures of the sender's connection: [CAPTURE.md](CAPTURE.md) (`bash tools/bench/run.sh capture`).", "")
}
md <- c(md, "![first and last delivery and wall time per sender and K](delivery.png)", "")
writeLines(md, file.path(dir, "RESULTS.md"), useBytes = TRUE)

short_or_label <- function(s) ifelse(s %in% names(short), short[s], labels[s])

# ---- delivery.png --------------------------------------------------------------
cols <- c(parley = "#d95f02", "parley-native" = "#e6ab02", c = "#1b9e77",
          "go-sendxmpp" = "#7570b3", slixmpp = "#e7298a", sendxmpp = "#66a61e")
tr$wall_ms <- tr$wall_s * 1000
titles <- c(first_ms = "First text delivered", last_ms = "Last text delivered",
            wall_ms = "Send returned (wall time)")
png(file.path(dir, "delivery.png"), width = 1800, height = 700, res = 110)
layout(matrix(c(1, 2, 3, 4, 4, 4), 2, byrow = TRUE), heights = c(1, 0.12))
op <- par(mar = c(4.5, 4.5, 3, 1))
for (what in names(titles)) {
  vals <- tr[[what]][!is.na(tr[[what]]) & tr[[what]] > 0]
  ylim <- range(vals) * c(0.8, 1.25)
  plot(NA, xlim = c(0.5, length(ks) + 0.5), ylim = ylim, log = "y", xaxt = "n",
       xlab = "texts per send (K)", ylab = "ms from start of send (log scale)",
       main = titles[[what]])
  axis(1, at = seq_along(ks), labels = format(ks, big.mark = ","))
  abline(v = seq_along(ks)[-1] - 0.5, col = "grey85")
  off <- seq(-0.3, 0.3, length.out = length(senders))
  for (i in seq_along(ks)) for (j in seq_along(senders)) {
    d <- cell(senders[j], ks[i])[[what]]
    d <- d[!is.na(d) & d > 0]
    if (!length(d)) next
    x <- i + off[j]
    segments(x, min(d), x, max(d), col = cols[[senders[j]]], lwd = 2)
    points(x, median(d), pch = 19, col = cols[[senders[j]]], cex = 1.3)
  }
}
par(mar = c(0, 0, 0, 0))
plot.new()
legend("center", legend = short_or_label(senders), col = cols[senders], pch = 19, lwd = 2,
       bty = "n", horiz = TRUE, cex = 0.95, x.intersp = 0.6,
       text.width = 1.15 * max(strwidth(short_or_label(senders), cex = 0.95)),
       title = sprintf("median (dot) and min\u2013max (bar) of %d runs", reps))
par(op)
invisible(dev.off())
