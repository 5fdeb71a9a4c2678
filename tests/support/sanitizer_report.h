// In a sanitized build the programs under test report memory errors, leaks and
// undefined behaviour on their standard error (devplane: in its log). A report
// fails the test even when the program's exit status looks like an expected one.
#pragma once

#include <map>
#include <string>

namespace quelt::test {

// Adds a test failure quoting the report when `text` holds one; `what` names the run.
void expect_no_sanitizer_report(const std::string& what, const std::string& text);

// The sanitizer settings of the test process (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS), for children started with an environment of their own.
std::map<std::string, std::string> sanitizer_env();

}  // namespace quelt::test
