/*
 * Searches captured text for sanitizer report markers and adds one gtest failure that quotes the
 * report. sanitizer_env copies this process's sanitizer option variables for children given their
 * own environment.
 */
#include "sanitizer_report.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quelt::test {

void expect_no_sanitizer_report(const std::string& what, const std::string& text) {
  // Markers are tried in list order, and the function returns after the first one found.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "SUMMARY: AddressSanitizer",
                             "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "}) {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    // The quote starts at the beginning of the line that holds the marker and runs for at most
    // 4000 characters.
    std::size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << "a sanitizer reported an error in " << what << ":\n" << text.substr(from, 4000);
    return;
  }
}

std::map<std::string, std::string> sanitizer_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Variables that are not set are left out rather than passed as empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

}  // namespace quelt::test
