# The README as a reader uses it: short, its links and commands there, and its
# examples printing what it shows.

# The repository's tree: from its own tests/testthat, or from the check
# directory that tools/check.sh makes beside its copy of the tree. An
# installed package's tests have no tree; CI always runs from one.
repo_tree <- function() {
  for (dir in c("../..", "../../../Parley")) {
    if (file.exists(file.path(dir, "README.md")) && file.exists(file.path(dir, ".ci", "run"))) {
      return(normalizePath(dir))
    }
  }
  why <- "the repository's tree is not at hand"
  if (identical(Sys.getenv("PARLEY_REQUIRE_TEST_HOST"), "true")) stop(why, call. = FALSE)
  testthat::skip(why)
}

# The fenced blocks of a Markdown file whose info string is `lang`, each as
# one string.
fenced_blocks <- function(path, lang) {
  lines <- readLines(path, encoding = "UTF-8")
  fences <- grep("^```", lines)
  blocks <- character()
  for (i in seq(1L, length(fences) - 1L, by = 2L)) {
    if (identical(trimws(sub("^```", "", lines[fences[i]])), lang) && fences[i + 1L] > fences[i] + 1L) {
      blocks <- c(blocks, paste(lines[(fences[i] + 1L):(fences[i + 1L] - 1L)], collapse = "\n"))
    }
  }
  blocks
}

# Runs `code` as the console would, printing each visible value; returns the
# lines printed.
at_console <- function(code, env = new.env(parent = globalenv())) {
  out <- character()
  for (expr in parse(text = code, keep.source = FALSE)) {
    out <- c(out, utils::capture.output({
      v <- withVisible(eval(expr, env))
      if (v$visible) print(v$value)
    }))
  }
  out
}

test_that("the README is short, its links lead somewhere, and its two commands are the tree's", {
  tree <- repo_tree()
  readme <- file.path(tree, "README.md")
  expect_lt(file.size(readme), 6000)

  # Every relative link, there and in the benchmarks' summary it points to.
  for (doc in c("README.md", "tools/bench/README.md")) {
    text <- paste(readLines(file.path(tree, doc), encoding = "UTF-8"), collapse = "\n")
    targets <- regmatches(text, gregexpr("\\]\\(([^)#]+)\\)", text))[[1]]
    targets <- sub("^\\]\\((.*)\\)$", "\\1", targets)
    targets <- targets[!grepl("^[a-z]+://", targets)]
    expect_gt(length(targets), 0L)
    for (t in targets) {
      expect_true(file.exists(file.path(tree, dirname(doc), t)), label = paste(doc, "links to", t))
    }
  }

  # The two commands: the demo and the test suite, scripts of the tree.
  commands <- unlist(strsplit(fenced_blocks(readme, "sh"), "\n", fixed = TRUE))
  commands <- trimws(sub("#.*$", "", grep("^bash tools/", commands, value = TRUE)))
  expect_identical(commands, c("bash tools/demo.sh", "bash tools/check.sh"))
  for (script in sub("^bash ", "", commands)) {
    run <- processx::run("bash", c("-n", script), wd = tree, error_on_status = FALSE)
    expect_identical(run$status, 0L, label = paste(script, "parses"))
  }
  # CI runs the README's test command, and the command answers.
  ci <- readLines(file.path(tree, ".ci", "run"))
  expect_true(any(grepl("^bash tools/check.sh( |$)", ci)))
  help <- processx::run("bash", c("tools/check.sh", "--help"), wd = tree, error_on_status = FALSE)
  expect_identical(help$status, 0L)
  expect_match(help$stdout, "R CMD check --as-cran", fixed = TRUE)
})

test_that("the demo's R part sends through Parley and prints what arrived", {
  tree <- repo_tree()
  skip_without_test_host()
  # What tools/demo.sh runs inside its test host, with this installed Parley.
  expect_true(any(grepl("Rscript tools/demo.R", readLines(file.path(tree, "tools", "demo.sh")),
                        fixed = TRUE)))
  lib <- dirname(find.package("Parley"))
  # Not under testthat, as demo.sh runs it: its helpers then find the
  # fixtures from the tree's root.
  run <- processx::run(file.path(R.home("bin"), "Rscript"), c("tools/demo.R", lib), wd = tree,
                       error_on_status = FALSE, timeout = 60,
                       env = c("current", TESTTHAT = "false",
                               R_LIBS = paste(.libPaths(), collapse = ":")))
  expect_identical(run$status, 0L, info = run$stderr)
  expect_match(run$stdout, paste0("2 messages to ", test_jid("receiver"), " accepted"), fixed = TRUE)
  expect_match(run$stdout, paste(test_jid("receiver"), "received 2 message(s)"), fixed = TRUE)
  expect_match(run$stdout, "parley_error_auth", fixed = TRUE)
})

test_that("the README's receipt example prints what it shows, and asks for no receipt", {
  tree <- repo_tree()
  th <- skip_without_test_host()
  blocks <- fenced_blocks(file.path(tree, "README.md"), "r")
  example <- blocks[grepl("<- send_message(", blocks, fixed = TRUE)]
  expect_length(example, 1L)
  lines <- strsplit(example, "\n", fixed = TRUE)[[1]]
  shown <- sub("^#> ", "", grep("^#> ", lines, value = TRUE))
  expect_length(shown, 1L)
  code <- lines[!startsWith(lines, "#>")]

  to <- test_jid("receiver")
  withr::local_envvar(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = test_password("sender"),
                      PARLEY_TO = to)
  rec <- start_receiver(count = 2, timeout = 5, receipts = TRUE)
  env <- new.env(parent = globalenv())
  # The call alone prints nothing: its receipt is invisible.
  expect_identical(at_console(code[1], env), character())
  printed <- at_console(code[-1], env)
  # The same words, with the README's addresses and time.
  readme_time <- regmatches(shown, regexpr("[0-9]+\\.[0-9]+ s", shown))
  as_in_readme <- sub("in [0-9]+\\.[0-9]+ s", paste("in", readme_time),
                      sub(paste0(" by ", th$domain, " in "), " by example.org in ",
                          gsub(to, "me@example.org", printed, fixed = TRUE), fixed = TRUE))
  expect_identical(as_in_readme, shown)

  got <- receiver_messages(rec)
  expect_identical(got$body, c("Nightly import done", "1234 rows"))
  # Receipts are asked for only with wait = "delivered".
  expect_identical(got$receipt_request, c(FALSE, FALSE))
})

test_that("the README's wait = \"delivered\" example waits for the client's receipt", {
  tree <- repo_tree()
  skip_without_test_host()
  blocks <- fenced_blocks(file.path(tree, "README.md"), "r")
  code <- grep("wait = \"delivered\"", unlist(strsplit(blocks, "\n", fixed = TRUE)),
               value = TRUE, fixed = TRUE)
  expect_length(code, 1L)
  withr::local_envvar(PARLEY_JID = test_jid("sender"), PARLEY_PASSWORD = test_password("sender"),
                      PARLEY_TO = test_jid("receiver"))
  rec <- start_receiver(count = 1, timeout = 5, receipts = TRUE)
  started <- Sys.time()
  receipt <- eval(parse(text = code)[[1]], new.env(parent = globalenv()))
  # It returns on the receipt, well before its 30 s.
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 5)
  expect_identical(receipt$status, "delivered")
  got <- receiver_messages(rec)
  expect_identical(got$receipt_request, TRUE)
})

test_that("configure notes an old libstrophe in two lines, with no warning box", {
  tree <- repo_tree()
  # A copy: configure writes src/Makevars and configure.log where it runs.
  dir <- withr::local_tempdir()
  dir.create(file.path(dir, "src"))
  file.copy(file.path(tree, "configure"), dir)
  file.copy(file.path(tree, "src", "Makevars.in"), file.path(dir, "src"))
  run <- processx::run("sh", "configure", wd = dir, error_on_status = FALSE,
                       env = c("current", R_HOME = R.home()))
  expect_identical(run$status, 0L, info = run$stderr)
  out <- strsplit(run$stdout, "\n", fixed = TRUE)[[1]]
  expect_false(any(grepl("WARNING|-{10}", out)), info = run$stdout)
  found <- sub("^Found libstrophe ", "", grep("^Found libstrophe [0-9]", out, value = TRUE))
  expect_length(found, 1L)
  after <- out[seq_along(out) > match(paste("Found libstrophe", found), out)]
  # Its note ends where the next library's lines (or the flags) begin.
  after <- after[seq_len(match(TRUE, grepl("^(Found|Using) ", after), length(after) + 1L) - 1L)]
  if (package_version(found) < "0.12.3") {
    # What is wrong, and what to do, in two lines.
    expect_length(after, 2L)
    expect_match(after[1], "crashes R", fixed = TRUE)
    expect_match(after[2], "0.12.3 or newer", fixed = TRUE)
    expect_match(after[2], "INCLUDE_DIR=", fixed = TRUE)
  } else {
    expect_identical(after, character())
  }
  expect_true(file.exists(file.path(dir, "src", "Makevars")))
})
