# The core's test drivers (src/test_*.cpp) by name, on recorded data and
# without a network: core("outbox", texts, recipients, script).
core <- function(driver, ...) .Call("parley_test", driver, list(...), PACKAGE = "Parley")
