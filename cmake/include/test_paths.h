/*
 * Paths the tests and tools find each other by (programs, libraries, the
 * source tree). The build defines them in one small generated file per
 * program, so that no compile command names the checkout: a compiler cache
 * keyed relative to the checkout then serves a fresh clone at any path.
 * Each name is used as before (ORVANE_BIN and so on), as a C string.
 */
#ifndef ORVANE_TEST_PATHS_H
#define ORVANE_TEST_PATHS_H

extern const char *const test_path_SOURCE_ROOT;
extern const char *const test_path_ORVANE_BIN;
extern const char *const test_path_ORVANE_LIBDEV_PATH;
extern const char *const test_path_ORVANE_NOTIFY_BIN;
extern const char *const test_path_TAVEL_TOOL;
extern const char *const test_path_GEN_PARAM_BIN;
extern const char *const test_path_LIGHTTPD_BIN;
extern const char *const test_path_CURL_BIN;
extern const char *const test_path_TEST_ACS_BIN;
extern const char *const test_path_DEMO_SCRIPT;
extern const char *const test_path_PORTBIND_BIN;
extern const char *const test_path_PB_RECORD_BIN;
extern const char *const test_path_ETHCMD_BIN;
extern const char *const test_path_ETHCMD;
extern const char *const test_path_GOLDEN_DIR;
extern const char *const test_path_QDRTP_BIN_DIR;
extern const char *const test_path_ORVANE_FWIMAGE_BIN;

#endif
