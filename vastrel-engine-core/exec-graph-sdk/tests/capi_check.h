/* A tiny check harness for the C tests of the engine interface: CHECK records a failure
 * with its line and goes on; finish() prints "N passed, N failed" and gives the exit code. */
#ifndef CAPI_CHECK_H
#define CAPI_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vastrel_engine.h"

static int checks_passed = 0;
static int checks_failed = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++checks_passed;                                                         \
    } else {                                                                   \
      ++checks_failed;                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* Compares an owned engine string with the expected text and releases it. */
#define CHECK_STR(owned, expected)                                                \
  do {                                                                            \
    char* got_ = (owned);                                                         \
    const char* want_ = (expected);                                               \
    if (got_ != NULL && want_ != NULL && strcmp(got_, want_) == 0) {              \
      ++checks_passed;                                                            \
    } else if (got_ == NULL && want_ == NULL) {                                   \
      ++checks_passed;                                                            \
    } else {                                                                      \
      ++checks_failed;                                                            \
      fprintf(stderr, "%s:%d: expected \"%s\", got \"%s\"\n", __FILE__, __LINE__, \
              want_ ? want_ : "(null)", got_ ? got_ : "(null)");                  \
    }                                                                             \
    VSR_String_free(got_);                                                        \
  } while (0)

/* Takes the last error and compares its message; NULL expects an empty slot. */
static inline char* take_error_message(void) {
  VSR_Error* error = VSR_last_error();
  if (error == NULL) return NULL;
  char* message = VSR_Error_message(error);
  VSR_Error_free(error);
  return message;
}
#define CHECK_LAST_ERROR(expected) CHECK_STR(take_error_message(), expected)

/* Prints the last error's message (to see why a call that should succeed failed). */
static inline void report_last_error(const char* what) {
  char* message = take_error_message();
  fprintf(stderr, "%s: %s\n", what, message ? message : "(none)");
  VSR_String_free(message);
}

static inline int finish(void) {
  printf("%d passed, %d failed\n", checks_passed, checks_failed);
  return checks_failed == 0 ? 0 : 1;
}

#endif
