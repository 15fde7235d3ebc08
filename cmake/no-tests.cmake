# The one test of a build tree configured without its tests
# (PIPESERV_TESTS=OFF, as scripts/run.sh makes a new build/linux): fails,
# saying how to have them.
message(FATAL_ERROR "This build tree has the program but not its tests (PIPESERV_TESTS is OFF): "
    "run scripts/test.sh, or configure it again with cmake --preset <preset>, which turns them on.")
