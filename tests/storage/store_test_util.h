/*
 * Assertion macros for store calls that return a Result or a Status, plus a check of the UUID
 * form, shared by the store suites. ASSERT_OK_AND_ASSIGN unpacks a Result into a variable in one
 * statement. ASSERT_OK and EXPECT_OK report the error's message on failure. EXPECT_ERROR requires
 * a failure with one exact message.
 */
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/result.h"

// Two levels so that __LINE__ is expanded before pasting; one level alone would paste the token
// __LINE__ itself. The temporary is then named per line, so two ASSERT_OK_AND_ASSIGN uses on the
// same line would clash.
#define QC_CONCAT_INNER(a, b) a##b
#define QC_CONCAT(a, b) QC_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression; on failure the test stops with
// the error's message, else the value moves into `lhs` (a declaration or an
// lvalue).
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                                   \
  auto QC_CONCAT(qc_result_, __LINE__) = (expr);                                          \
  ASSERT_TRUE(QC_CONCAT(qc_result_, __LINE__).ok()) << QC_CONCAT(qc_result_, __LINE__).error().message(); \
  lhs = std::move(QC_CONCAT(qc_result_, __LINE__)).value()

// The ASSERT_TRUE returns from the enclosing function on failure, so this fits only in functions
// returning void. The do-while makes the macro one statement ending in a semicolon.
#define ASSERT_OK(expr)                                        \
  do {                                                         \
    auto qc_status_ = (expr);                                  \
    ASSERT_TRUE(qc_status_.ok()) << qc_status_.error().message(); \
  } while (0)

#define EXPECT_OK(expr)                                        \
  do {                                                         \
    auto qc_status_ = (expr);                                  \
    EXPECT_TRUE(qc_status_.ok()) << qc_status_.error().message(); \
  } while (0)

// The operation failed with exactly the message `expected`.
#define EXPECT_ERROR(expr, expected)                           \
  do {                                                         \
    auto qc_status_ = (expr);                                  \
    if (qc_status_.ok()) {                                     \
      ADD_FAILURE() << "succeeded; expected: " << (expected);  \
    } else {                                                   \
      EXPECT_EQ(qc_status_.error().message(), (expected));     \
    }                                                          \
  } while (0)

namespace qc::testing {

// True only for lowercase canonical version-4 UUIDs: the version digit must be 4 and the variant
// digit one of 8, 9, a or b, so uppercase ids fail.
inline bool IsUuidV4(const std::string& s) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, kForm);
}

}  // namespace qc::testing
