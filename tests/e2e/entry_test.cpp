// The executable as a user meets it: invocation modes, help, parse errors,
// envelopes and exit statuses.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "error.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// The expected order of the top-level help table; the help text also lists `help` last, and it
// omits hidden commands such as credential-helper and the alias db.
const std::vector<std::string> kListedCommands = {
    "login",    "logout",   "whoami", "configure-docker", "init",    "launch",  "deploy",  "status",
    "logs",     "open",     "releases", "rollback",       "destroy", "validate", "diff",   "events",
    "doctor",   "docs",     "sizes",  "scale",            "run",     "runs",    "secrets", "env",
    "domains",  "projects", "pg",       "completions", "skill",  "mcp"};

// The command names of a help listing, in the order they are listed.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  // The offset 13 is the length of "Subcommands:\n"; each following line indented by two spaces
  // contributes its first word, and the first line without that indent ends the list.
  std::size_t at = help.find("Subcommands:\n");
  if (at == std::string::npos) return names;
  std::string rest = help.substr(at + 13);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find('\n', pos);
    std::string line = rest.substr(pos, end - pos);
    if (line.rfind("  ", 0) != 0) break;
    std::size_t start = line.find_first_not_of(' ');
    names.push_back(line.substr(start, line.find(' ', start) - start));
    // When the last line has no newline, find returns npos, substr takes the rest, and the loop
    // stops here.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return names;
}

}  // namespace

TEST(Entry, NoArgumentsPrintsHelpOnStderrAndExits2) {
  RunResult r = run_quelt({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Usage: quelt"));
  // With no arguments, help goes to stderr with status 2, and the count includes `help` on top of
  // the listed commands.
  EXPECT_EQ(listed_commands(r.err).size(), kListedCommands.size() + 1);  // and `help`
}

TEST(Entry, HelpListsEveryCommandInOrderWithoutHiddenOnes) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}}) {
    RunResult r = run_quelt(args);
    EXPECT_EQ(r.status, 0) << args[0];
    std::vector<std::string> names = listed_commands(r.out);
    ASSERT_FALSE(names.empty()) << r.out;
    // `help` itself comes last; everything before it is the command table.
    EXPECT_EQ(names.back(), "help");
    names.pop_back();
    EXPECT_EQ(names, kListedCommands) << args[0];
    EXPECT_THAT(r.out, Not(HasSubstr("credential-helper")));
    EXPECT_THAT(r.out, Not(HasSubstr("db")));
  }
}

TEST(Entry, HelpForOneCommand) {
  RunResult r = run_quelt({"help", "deploy"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: quelt deploy"));
  EXPECT_THAT(r.out, HasSubstr("--timeout"));

  // db is an alias of pg, so its help shows the pg usage line.
  r = run_quelt({"help", "db", "create"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: quelt pg create"));

  r = run_quelt({"help", "nosuchcommand"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST(Entry, VersionOnlyAtTopLevel) {
  for (const char* flag : {"--version", "-V"}) {
    RunResult r = run_quelt({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quelt 0.2.0\n");
  }
  // --version and -V are accepted only at the top level; after a subcommand, even `help`, they are
  // parse errors.
  for (const char* command : {"deploy", "help"}) {
    for (const char* flag : {"--version", "-V"}) {
      RunResult r = run_quelt({command, flag});
      EXPECT_EQ(r.status, 2) << command << " " << flag;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Entry, ParseErrorsAreNeverEnvelopes) {
  struct Case {
    std::vector<std::string> args;
  };
  // Every case has at least two words, which the failure labels' use of args[1] depends on; the
  // cases include a repeated --api, whether both copies are at the top level or one is after the
  // subcommand, contradictory flags, a missing value and out-of-range numbers.
  const std::vector<Case> cases = {
      {{"--json", "nosuchcommand"}},
      {{"--json", "init", "--port", "abc"}},
      {{"--json", "status", "--api", "a", "--api", "b"}},
      {{"--api", "a", "status", "--api", "b"}},
      {{"logs", "--follow", "--no-follow"}},
      {{"logs", "--platform", "--instance", "2"}},
      {{"--json", "deploy", "--nosuchflag"}},
      {{"completions", "tcsh"}},
      {{"secrets", "unset"}},
      {{"rollback", "--to", "9223372036854775808"}},
      {{"logs", "stats", "--buckets", "-1"}},
  };
  for (const Case& c : cases) {
    RunResult r = run_quelt(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    // Parse errors stay plain text even when --json was given.
    EXPECT_THAT(r.err, Not(StartsWith("{"))) << c.args[1];
    EXPECT_FALSE(r.err.empty());
  }
}

// A mistyped command or flag keeps the parser's error and status 2, lists the
// unexpected words as typed, and names the command or flag it was probably meant
// to be: a flag of the command being parsed, or a subcommand where one was due.
TEST(Entry, TyposGetASuggestion) {
  const std::string run_help = "Run with --help for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Only one suggestion is printed, taken from the first unexpected word: for "--imgae x --bogus"
  // it is '--image'; `help` with an unknown name uses its own "no such command" line instead of
  // the parser's.
  const std::vector<Case> cases = {
      {{"dploy"}, "The following argument was not expected: dploy\n" + run_help + "Did you mean 'deploy'?\n"},
      {{"--json", "statsu"}, "The following argument was not expected: statsu\n" + run_help + "Did you mean 'status'?\n"},
      {{"deploy", "--imgae", "x", "--bogus"},
       "The following arguments were not expected: --imgae x --bogus\n" + run_help + "Did you mean '--image'?\n"},
      {{"pg", "craete", "db1"}, "The following arguments were not expected: craete db1\n" + run_help +
                                     "Did you mean 'create'?\n"},
      {{"db", "lsit"}, "The following argument was not expected: lsit\n" + run_help + "Did you mean 'list'?\n"},
      {{"logs", "--sinc=2h"}, "The following argument was not expected: --sinc=2h\n" + run_help +
                                  "Did you mean '--since'?\n"},
      {{"status", "--projet", "p"}, "The following arguments were not expected: --projet p\n" + run_help +
                                        "Did you mean '--project'?\n"},
      // Nothing near: the parser's error alone, the words still in typed order.
      {{"--json", "nosuchcommand"}, "The following argument was not expected: nosuchcommand\n" + run_help},
      {{"status", "one", "two", "three"}, "The following arguments were not expected: one two three\n" + run_help},
      {{"help", "dploy"}, "error: no such command: dploy\nDid you mean 'deploy'?\n"},
      {{"help", "pg", "craete"}, "error: no such command: craete\nDid you mean 'create'?\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_quelt(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(Entry, GroupsWithoutSubcommandPrintTheirHelp) {
  // A group without a subcommand prints its usage on stderr with status 2, and db shows pg's
  // usage.
  for (const char* group : {"secrets", "env", "domains", "projects", "pg", "db"}) {
    RunResult r = run_quelt({group});
    EXPECT_EQ(r.status, 2) << group;
    EXPECT_EQ(r.out, "");
    std::string shown = std::string(group) == "db" ? "pg" : group;
    EXPECT_THAT(r.err, HasSubstr("Usage: quelt " + shown)) << group;
  }
  RunResult r = run_quelt({"projects"});
  // `projects` lists exactly two subcommands, in the order use, list.
  EXPECT_THAT(listed_commands(r.err), ::testing::ElementsAre("use", "list"));
}

namespace {

// The entries of one section of a help text ("Options:", "Positionals:",
// "Subcommands:") whose description is missing. The parser writes an entry as its
// name padded to 30 columns and then the description, or, for a longer name, the
// description on the next line after 30 spaces.
std::vector<std::string> undescribed_entries(const std::string& help) {
  constexpr std::size_t kColumn = 30;
  std::vector<std::string> lines;
  std::stringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> missing;
  // in_section turns on at a heading; a line that is not an entry ends the section unless it is
  // indented by 30 spaces, since such a line is a description continued from the entry above.
  bool in_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "Options:" || line == "Positionals:" || line == "Subcommands:") {
      in_section = true;
      continue;
    }
    // An entry line starts with exactly two spaces, then a non-space; deeper indentation or an
    // unindented line is not an entry.
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') {
      if (line.rfind(std::string(kColumn, ' '), 0) != 0) in_section = false;
      continue;
    }
    if (!in_section) continue;
    std::string description;
    // Example: "  --bare" padded to exactly 30 characters fails the size check here, and since
    // line[29] is a space it also fails the next branch, so its description is empty and it is
    // reported missing.
    if (line.size() > kColumn && line[kColumn - 1] == ' ') {
      description = line.substr(kColumn);
    } else if (line.size() >= kColumn && line[kColumn - 1] != ' ' && i + 1 < lines.size() &&
               lines[i + 1].rfind(std::string(kColumn, ' '), 0) == 0) {
      description = lines[i + 1].substr(kColumn);
    }
    if (description.find_first_not_of(' ') == std::string::npos) missing.push_back(line);
  }
  return missing;
}

}  // namespace

// Help is for someone who has only this program: every command's help, reached
// by walking the listed subcommands from the top, describes every option,
// positional and subcommand, and names no internal design record or part.
TEST(Entry, EveryHelpTextCanBeFollowed) {
  const std::vector<std::string> internal = {"ADR-", "§", "tessel", "ebpf", "vmm", "pod-", "ctr-", "journalctl",
                                             "level-triggered", "escape hatch", "5-min"};
  // Depth-first walk using a stack of command paths, starting from the empty path (the top-level
  // help); each page's listed subcommands are pushed, except `help`.
  std::vector<std::vector<std::string>> pending = {{}};
  int walked = 0;
  while (!pending.empty()) {
    std::vector<std::string> path = pending.back();
    pending.pop_back();
    std::vector<std::string> args = path;
    args.push_back("--help");
    RunResult r = run_quelt(args);
    std::string shown = "quelt";
    for (const std::string& w : path) shown += " " + w;
    ASSERT_EQ(r.status, 0) << shown;
    ++walked;
    for (const std::string& word : internal) EXPECT_THAT(r.out, Not(HasSubstr(word))) << shown;
    EXPECT_THAT(undescribed_entries(r.out), ::testing::IsEmpty()) << shown;
    for (const std::string& sub : listed_commands(r.out)) {
      if (sub == "help") continue;
      std::vector<std::string> next = path;
      next.push_back(sub);
      pending.push_back(next);
    }
  }
  // Requiring more than 40 pages shows the walk reached the subcommands and did not stop at the
  // top level.
  EXPECT_GT(walked, 40);  // every command and subcommand, not the top alone

  RunResult help = run_quelt({"help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.out, run_quelt({"--help"}).out);
  EXPECT_THAT(run_quelt({"help", "pg", "create"}).out, HasSubstr("`quelt pg failover <name> on|off`"));
}

TEST(Entry, HelpEntriesWithoutDescriptionAreFound) {
  const std::string help =
      "Usage: quelt x [OPTIONS]\n\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --bare                      \n"
      "  --a-very-long-option-name VALUE\n"
      "                              Described on the next line\n"
      "  --another-long-option-name VALUE\n"
      "  --short                     Fine\n\n"
      "Subcommands:\n"
      "  list                        \n";
  EXPECT_EQ(undescribed_entries(help),
            (std::vector<std::string>{"  --bare                      ", "  --another-long-option-name VALUE",
                                      "  list                        "}));
}

TEST(Entry, SizesTable) {
  RunResult r = run_quelt({"sizes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "SIZE           vCPU     MEMORY\n"
            "nano-1         100m      128Mi\n"
            "small-1        250m      256Mi\n"
            "small-2        500m      512Mi\n"
            "medium-1      1000m     1024Mi\n"
            "medium-2      2000m     2048Mi\n"
            "large-1       4000m     4096Mi\n");
}

TEST(Entry, JsonSizesIsOneCompactSortedEnvelope) {
  // Either position of --json yields the same compact, single-line envelope with keys in
  // alphabetical order.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "sizes"}, {"sizes", "--json"}}) {
    RunResult r = run_quelt(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"command\":\"sizes\",\"data\":["
              "{\"cpuMillis\":100,\"memoryMb\":128,\"name\":\"nano-1\"},"
              "{\"cpuMillis\":250,\"memoryMb\":256,\"name\":\"small-1\"},"
              "{\"cpuMillis\":500,\"memoryMb\":512,\"name\":\"small-2\"},"
              "{\"cpuMillis\":1000,\"memoryMb\":1024,\"name\":\"medium-1\"},"
              "{\"cpuMillis\":2000,\"memoryMb\":2048,\"name\":\"medium-2\"},"
              "{\"cpuMillis\":4000,\"memoryMb\":4096,\"name\":\"large-1\"}],\"ok\":true}\n");
  }
}

TEST(Entry, FailureEnvelopeNamesTheTopLevelCommand) {
  // Whatever the reason the command fails, the envelope is one line on stderr
  // naming "secrets", nothing is on stdout, and the status is the code's value.
  RunResult r = run_quelt({"--json", "secrets", "set", "A=1"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  json env = json::parse(r.err);
  EXPECT_EQ(env["command"], "secrets");
  EXPECT_EQ(env["ok"], false);
  EXPECT_TRUE(env["error"]["message"].is_string());
  // The exit status is the numeric value of the error code named in the envelope.
  EXPECT_EQ(quelt::code_name(static_cast<quelt::Code>(r.status)), env["error"]["code"].get<std::string>());
}

TEST(Entry, HumanFailureIsOneErrorLine) {
  // Without --json, a failure is a single "error: " line on stderr and nothing on stdout.
  RunResult r = run_quelt({"db", "list"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Entry, CredentialHelperNameSkipsTheParser) {
  std::string dir = quelt::test::temp_dir();
  // A name with an extension, such as .sh, still selects helper mode, so the parser never sees the
  // arguments and no usage text appears.
  for (const char* name : {"docker-credential-quelt", "docker-credential-quelt.sh"}) {
    std::string link = dir + "/" + name;
    std::filesystem::create_symlink(quelt::test::quelt_path(), link);
    RunOptions o;
    o.program = link;
    o.args = {"--help", "--json", "nosuchcommand"};
    RunResult r = quelt::test::run(o);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Usage"))) << name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Subcommands"))) << name;
    // The first argument is the verb, whatever it looks like.
    EXPECT_EQ(r.err, "docker-credential-quelt: unknown verb '--help'\n") << name;
  }
  // A stem that merely starts with the helper's name is an ordinary start.
  std::string other = dir + "/docker-credential-quelt-extra";
  std::filesystem::create_symlink(quelt::test::quelt_path(), other);
  RunOptions o;
  o.program = other;
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Usage"));
}

TEST(Entry, ClosedStdoutIsReopenedOnTheNullDevice) {
  RunOptions o;
  o.args = {"sizes"};
  // With stdout closed at start, `sizes` still exits 0 and writes nothing to stderr.
  o.close_stdout = true;
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Entry, FailedWriteEndsTheProcessWithADiagnostic) {
  RunOptions o;
  o.args = {"sizes"};
  // Writing to a pipe whose reader is gone gives status 74 and a single diagnostic line naming the
  // error.
  o.stdout_closed_pipe = true;
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.err, "quelt: cannot write to standard output: Broken pipe\n");
}
