# Say which libstrophe these results are for: the package reports the one it was
# built with; without it (an older build), ask pkg-config.
local({
  version <- tryCatch({
    f <- get0("libstrophe_version", envir = asNamespace("Parley"), inherits = FALSE)
    if (is.function(f)) as.character(f()) else NULL
  }, error = function(e) NULL)
  from <- "Parley"
  if (length(version) != 1 || is.na(version) || !nzchar(version)) {
    from <- "pkg-config"
    version <- tryCatch(
      suppressWarnings(system2("pkg-config", c("--modversion", "libstrophe"),
                               stdout = TRUE, stderr = FALSE)),
      error = function(e) character()
    )
    if (length(version) != 1) version <- "unknown"
  }
  cat(sprintf("libstrophe %s (from %s); XMPP test host: %s\n", version, from,
              if (nzchar(Sys.getenv("PARLEY_TEST_HOST"))) "yes" else "no"))
})
