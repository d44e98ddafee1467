library(testthat)
library(Parley)

test_check("Parley")
