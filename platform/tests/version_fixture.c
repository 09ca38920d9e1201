/* A library that is never loaded by the tests: only its embedded version record is read. */
int platform_version_fixture_answer(void) { return 42; }
