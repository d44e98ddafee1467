# The package tests' helpers for the test host, read from where they live (testthat
# runs these checks in this directory), and the fixtures they start found there.
package_tests <- normalizePath(file.path("..", "..", "tests", "testthat"), mustWork = TRUE)
for (helper in c("helper-testhost.R", "helper-faults.R", "helper-omemo.R")) {
  sys.source(file.path(package_tests, helper), envir = environment())
}
rm(helper)
test_fixture <- function(name) file.path(package_tests, "fixtures", name)
