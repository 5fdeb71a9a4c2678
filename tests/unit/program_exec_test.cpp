/*
 * Tests program lookup along a colon-separated search path and the building of a child environment
 * with named variables replaced. The script helper writes a one-line shell script with a chosen
 * mode, so each lookup case can vary whether a file is executable.
 */
#include "program_exec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string script(const std::string& dir, const std::string& name, mode_t mode) {
  const std::string path = dir + "/" + name;
  quelt::test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
  return path;
}

}  // namespace

TEST(FindProgram, TakesTheFirstExecutableFileOnThePath) {
  const std::string first = quelt::test::temp_dir(), second = quelt::test::temp_dir();
  // In first, tool is not executable and dir is a directory, so the search falls through to second
  // for both.
  script(first, "tool", 0644);  // not executable: passed over
  const std::string found = script(second, "tool", 0755);
  ::mkdir((first + "/dir").c_str(), 0755);  // a directory is no program
  script(second, "dir", 0755);
  EXPECT_EQ(quelt::find_program("tool", first + ":" + second), found);
  EXPECT_EQ(quelt::find_program("dir", first + ":" + second), second + "/dir");
  // A path holding no match, or an empty path, finds nothing.
  EXPECT_EQ(quelt::find_program("tool", first), std::nullopt);
  EXPECT_EQ(quelt::find_program("tool", std::string()), std::nullopt);
  // A name given as a path is returned as it is; with no search path given, sh still resolves to
  // /bin/sh.
  EXPECT_EQ(quelt::find_program(found, std::nullopt), found);  // a path is taken as it is
  EXPECT_EQ(quelt::find_program("sh", std::nullopt), "/bin/sh");
}

TEST(EnvironmentWith, ReplacesNamedVariablesAndKeepsTheRest) {
  const char* base[] = {"PATH=/bin", "PGPASSWORD=old", "PGPASSWORD_X=kept", "EMPTY=", nullptr};
  // The named variable is dropped from its place and appended at the end. PGPASSWORD_X stays
  // because only the exact name matches, and the new value may itself contain "=".
  EXPECT_EQ(quelt::environment_with(base, {{"PGPASSWORD", "new=value"}}),
            (std::vector<std::string>{"PATH=/bin", "PGPASSWORD_X=kept", "EMPTY=", "PGPASSWORD=new=value"}));
  EXPECT_EQ(quelt::environment_with(base, {}),
            (std::vector<std::string>{"PATH=/bin", "PGPASSWORD=old", "PGPASSWORD_X=kept", "EMPTY="}));
}
