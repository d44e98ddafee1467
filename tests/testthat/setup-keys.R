# Encryption keys go to a private directory of this run, never the user's own.
withr::local_envvar(R_USER_DATA_DIR = tempfile("parley-keys-"), .local_envir = testthat::teardown_env())
