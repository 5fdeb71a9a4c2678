// `docs`, `skill` and `completions` as a user runs them; the completion scripts
// loaded into the real shells.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "json_util.h"
#include "test_names.h"

using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

namespace {

// Keeps the permission, set-id and sticky bits and drops the file type bits, so the result
// compares directly with a mode such as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Docs, JsonEnvelopeAndFullHumanOutput) {
  RunResult js = run_quelt({"docs", "--json", "--full"});
  ASSERT_EQ(js.status, 0) << js.err;
  json env = json::parse(js.out);  // one document: --full adds nothing in JSON mode
  json data = env["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  // The keys must come out in exactly this order, which is alphabetical.
  EXPECT_THAT(keys, ElementsAre("appToml", "cli", "commands", "exitCodes", "mcp", "openapi"));
  EXPECT_EQ(data["cli"], "quelt");
  EXPECT_EQ(data["openapi"], "/v1/openapi.json");
  EXPECT_EQ(data["commands"],
            json({"login", "logout", "whoami", "configure-docker", "init", "launch", "deploy", "status", "logs",
                  "open", "releases", "rollback", "destroy", "validate", "diff", "events", "doctor", "docs",
                  "sizes", "scale", "run", "runs", "secrets", "env", "domains", "projects", "pg", "completions", "skill",
                  "mcp"}));
  EXPECT_EQ(data["exitCodes"]["9"], "budget_exhausted");
  EXPECT_EQ(data["appToml"]["static"]["spa"], "bool");

  RunResult full = run_quelt({"docs", "--full"});
  ASSERT_EQ(full.status, 0);
  // With --full the human output is the pretty JSON of the same data followed by the full --help
  // text; without --full it is the pretty JSON alone.
  std::string pretty = quelt::dump_pretty(data) + "\n";
  ASSERT_THAT(full.out, StartsWith(pretty));
  EXPECT_EQ(full.out.substr(pretty.size()), run_quelt({"--help"}).out);
  EXPECT_EQ(run_quelt({"docs"}).out, pretty);
}

namespace {

// The command names under "Subcommands:" in a help text, in order.
std::vector<std::string> help_listing(const std::string& help) {
  // Rows are the lines after the header that begin with two spaces; the first word of each is the
  // command name, and the first line without that indent ends the list; 13 is the length of
  // "Subcommands:\n".
  std::vector<std::string> names;
  std::size_t at = help.find("Subcommands:\n");
  if (at == std::string::npos) return names;
  std::stringstream lines(help.substr(at + 13));
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
    std::stringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

// The words the bash script offers after `quelt`: its `_quelt_sub` entry for the root.
std::vector<std::string> completed_commands(const std::string& script) {
  // Takes the single-quoted word list that follows the root key in the bash script's table; an
  // empty result means the key was not found.
  const std::string key = "  ['quelt']='";
  std::size_t at = script.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  std::stringstream words(script.substr(at, script.find('\'', at) - at));
  std::vector<std::string> names;
  for (std::string w; words >> w;) names.push_back(w);
  return names;
}

}  // namespace

// Help, the reference and the completion scripts come from one command table, so
// they list the same commands in the same order (help and completions add `help`).
TEST(Docs, HelpDocsAndCompletionsListTheSameCommands) {
  RunResult help = run_quelt({"--help"});
  RunResult docs = run_quelt({"--json", "docs"});
  RunResult bash = run_quelt({"completions", "bash"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(docs.status, 0);
  ASSERT_EQ(bash.status, 0);

  std::vector<std::string> documented = json::parse(docs.out)["data"]["commands"].get<std::vector<std::string>>();
  std::vector<std::string> listed = help_listing(help.out);
  std::vector<std::string> completed = completed_commands(bash.out);
  ASSERT_FALSE(documented.empty());
  ASSERT_FALSE(listed.empty()) << help.out;
  ASSERT_FALSE(completed.empty());
  // Help ends with `help`, which is dropped from there; completions may hold `help` at any
  // position, so every copy is removed before both lists are compared in order with the documented
  // one.
  EXPECT_EQ(listed.back(), "help");
  listed.pop_back();
  completed.erase(std::remove(completed.begin(), completed.end(), "help"), completed.end());
  EXPECT_EQ(listed, documented);
  EXPECT_EQ(completed, documented);
  EXPECT_THAT(documented, Contains("pg"));
  EXPECT_THAT(documented, Not(Contains("credential-helper")));
}

// `skill` with --dir but no --install only prints: the directory is never created and HOME stays
// empty.
TEST(SkillCommand, PrintsWithoutWriting) {
  const std::string home = temp_dir();
  RunResult printed = quelt_with({"skill", "--dir", home + "/never"}, {{"HOME", home}});
  ASSERT_EQ(printed.status, 0);
  EXPECT_THAT(printed.out, StartsWith("---\nname: quelt\n"));
  // Output ends in exactly one newline, not zero and not two.
  EXPECT_EQ(printed.out.back(), '\n');
  EXPECT_NE(printed.out[printed.out.size() - 2], '\n');
  EXPECT_FALSE(std::filesystem::exists(home + "/never"));
  EXPECT_TRUE(std::filesystem::is_empty(home));

  RunResult js = run_quelt({"--json", "skill"});
  json data = json::parse(js.out)["data"];
  // bytes equals the length of the text printed in human mode.
  EXPECT_EQ(data, (json{{"name", "quelt"}, {"action", "print"}, {"bytes", printed.out.size()}}));
}

TEST(SkillCommand, InstallCreatesDirectoriesAndReplacesTheFile) {
  const std::string home = temp_dir();
  const std::string file = home + "/.claude/skills/quelt/SKILL.md";
  RunResult first = quelt_with({"skill", "--install"}, {{"HOME", home}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "quelt: installed Claude Code skill -> " + file + "\n");
  // The installed file is exactly what `skill` prints.
  EXPECT_EQ(read_file(file), run_quelt({"skill"}).out);

  // A second install replaces the whole file and keeps the mode it was given.
  write_file(file, std::string(20000, 'x'));
  ::chmod(file.c_str(), 0600);
  // The file was just filled with 20000 bytes and set to 0600, so the install must write the full
  // skill over it, not just its start.
  RunResult again = quelt_with({"--json", "skill", "--install"}, {{"HOME", home}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["data"], (json{{"name", "quelt"}, {"action", "install"}, {"path", file}}));
  EXPECT_EQ(read_file(file), run_quelt({"skill"}).out);
  EXPECT_EQ(mode_of(file), 0600u);
  // The directory holds only SKILL.md afterwards, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/.claude/skills/quelt"),
                          std::filesystem::directory_iterator()),
            1);

  // --dir: a fresh nested path.
  const std::string nested = temp_dir() + "/a/b/c";
  RunResult custom = quelt_with({"skill", "--install", "--dir", nested}, {{"HOME", home}});
  ASSERT_EQ(custom.status, 0) << custom.err;
  EXPECT_TRUE(std::filesystem::exists(nested + "/SKILL.md"));
}

TEST(SkillCommand, HomeDirectoryRules) {
  // USERPROFILE stands in for a missing or empty HOME.
  const std::string profile = temp_dir();
  // The first environment leaves HOME out and lists it in the third argument, and the second sets
  // it empty; both must fall back to USERPROFILE.
  for (std::map<std::string, std::string> env :
       {std::map<std::string, std::string>{{"USERPROFILE", profile}}, {{"HOME", ""}, {"USERPROFILE", profile}}}) {
    RunResult r = quelt_with({"skill", "--install"}, env, env.count("HOME") ? std::vector<std::string>{}
                                                                             : std::vector<std::string>{"HOME"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(profile + "/.claude/skills/quelt/SKILL.md"));
    // Removed so the second case must create the file again.
    std::filesystem::remove_all(profile + "/.claude");
  }
  // HOME empty with USERPROFILE listed in the third argument leaves no home directory: exit 1 with
  // a JSON error on stderr.
  RunResult none = quelt_with({"--json", "skill", "--install"}, {{"HOME", ""}}, {"USERPROFILE"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(json::parse(none.err)["error"]["message"], "cannot locate home dir — set HOME or pass --dir");
  // The relative path checks that nothing was written in the current directory instead.
  EXPECT_FALSE(std::filesystem::exists(".claude"));

  const std::string blocked = temp_dir();
  write_file(blocked + "/file", "");
  // A path through a regular file cannot be created, and the message must begin with that path.
  RunResult cannot = quelt_with({"skill", "--install", "--dir", blocked + "/file/sub"}, {});
  EXPECT_EQ(cannot.status, 1);
  EXPECT_THAT(cannot.err, StartsWith("error: cannot create " + blocked + "/file/sub: "));
}

// ---------------------------------------------------------------------------
// Completion scripts in the real shells.

namespace {

struct Query {
  std::string line;  // what the user typed before pressing Tab
  std::set<std::string> want;
};

// Each want set must be offered, but more candidates may appear; a query's index in this vector is
// the number every driver prints after "@@".
const std::vector<Query> kQueries = {
    {"quelt de", {"deploy"}},
    {"quelt logs --le", {"--level"}},
    {"quelt secrets ", {"list", "set", "unset", "import"}},
    {"quelt completions ", {"bash", "elvish", "fish", "powershell", "zsh"}},
    {"quelt ", {"deploy", "pg", "secrets", "skill"}},
    {"quelt d", {"deploy", "destroy", "diff", "docs", "doctor", "domains"}},
    {"quelt --json status --", {"--json", "--app", "--api", "--project", "--help"}},
};

// Writes the generated script for the shell to a fresh file and returns its path.
std::string script_for(const std::string& shell) {
  RunResult r = run_quelt({"completions", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = temp_dir() + "/quelt." + shell;
  write_file(path, r.out);
  return path;
}

// A trailing space adds an empty word, the one the cursor sits on: "quelt secrets " gives
// {"quelt", "secrets", ""}.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::stringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (!line.empty() && line.back() == ' ') words.push_back("");
  return words;
}

// Lines of `text` that start with `marker`, grouped by the query they answer:
// "<marker><index> <candidate>".
std::vector<std::set<std::string>> grouped(const std::string& text, const std::string& marker) {
  std::vector<std::set<std::string>> out(kQueries.size());
  std::size_t at = 0;
  while ((at = text.find(marker, at)) != std::string::npos) {
    at += marker.size();
    // A line with no line end runs to the end of the text.
    std::size_t end = text.find_first_of("\r\n", at);
    std::string entry = text.substr(at, end - at);
    std::size_t space = entry.find(' ');
    // Echoed command text carries the marker too, never followed by a number.
    if (space == 0 || space == std::string::npos ||
        entry.find_first_not_of("0123456789") != space) {
      continue;
    }
    std::size_t index = std::stoul(entry.substr(0, space));
    // Indexes past the last query are dropped, not stored.
    if (index < out.size()) out[index].insert(entry.substr(space + 1));
  }
  return out;
}

// Besides the wanted words, the checks make sure that credential-helper, db and --version are
// never offered.
void expect_answers(const std::string& shell, const std::vector<std::set<std::string>>& got) {
  ASSERT_EQ(got.size(), kQueries.size());
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    EXPECT_THAT(got[i], IsSupersetOf(kQueries[i].want)) << shell << ": " << kQueries[i].line;
    EXPECT_THAT(got[i], Not(Contains("credential-helper"))) << shell << ": " << kQueries[i].line;
    EXPECT_THAT(got[i], Not(Contains("db"))) << shell << ": " << kQueries[i].line;
    EXPECT_THAT(got[i], Not(Contains("--version"))) << shell << ": " << kQueries[i].line;
  }
}

// timeout stops a shell that hangs after 60 seconds; a fresh HOME keeps the user's startup files
// out and TERM=dumb keeps output plain.
RunResult shell_run(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.program = "/usr/bin/timeout";
  o.args = {"60", program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"HOME", temp_dir()}, {"TERM", "dumb"}};
  return run(o);
}

}  // namespace

// Single-quoted for POSIX shells and fish alike (the lines hold no quotes).
std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Completions, JsonEnvelopeFollowsTheScript) {
  // In JSON mode the script comes first and the one-line envelope follows it on the same stdout.
  RunResult r = run_quelt({"--json", "completions", "fish"});
  ASSERT_EQ(r.status, 0);
  const std::string envelope = R"({"command":"completions","data":{"shell":"Fish"},"ok":true})" "\n";
  ASSERT_GT(r.out.size(), envelope.size());
  EXPECT_EQ(r.out.substr(r.out.size() - envelope.size()), envelope);
  EXPECT_THAT(r.out, StartsWith("# fish completion for quelt"));

  RunOptions closed;
  closed.args = {"completions", "bash"};
  // Writing the script to a closed pipe must end with status 74 and a message on stderr.
  closed.stdout_closed_pipe = true;
  RunResult failed = run(closed);
  EXPECT_EQ(failed.status, 74);
  EXPECT_THAT(failed.err, HasSubstr("failed to write completion file"));
}

TEST(Completions, Bash) {
  const std::string script = script_for("bash");
  // bash -n only parses the script, catching syntax errors before anything runs.
  ASSERT_EQ(shell_run("bash", {"-n", script}).status, 0);
  // Called the way bash calls the registered function, with and without bash-completion.
  for (bool with_library : {true, false}) {
    std::string driver = with_library ? "source /usr/share/bash-completion/bash_completion\n" : "";
    driver += "source " + quoted(script) + "\n";
    // The function name is read from what `complete -p` reports, so the driver works for any name
    // the script registers.
    driver += "f=$(complete -p quelt | sed -E 's/.*-F ([^ ]+) .*/\\1/')\n";
    for (std::size_t i = 0; i < kQueries.size(); ++i) {
      std::vector<std::string> words = split_words(kQueries[i].line);
      driver += "COMP_WORDS=(";
      for (const std::string& w : words) driver += quoted(w) + " ";
      // COMP_CWORD is the index of the last word and COMP_POINT sits at the end of the line, where
      // the cursor is when Tab is pressed.
      driver += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
      driver += "COMP_LINE=" + quoted(kQueries[i].line) + "\nCOMP_POINT=" + std::to_string(kQueries[i].line.size()) +
                "\nCOMPREPLY=()\n";
      // Called with the command, the current word and the previous word, the three arguments bash
      // passes.
      driver += "$f quelt \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n";
      // Each reply is printed as "@@<index> <candidate>" for grouped.
      driver += "for c in \"${COMPREPLY[@]}\"; do echo \"@@" + std::to_string(i) + " $c\"; done\n";
    }
    std::string path = temp_dir() + "/driver.bash";
    write_file(path, driver);
    // --norc and --noprofile leave only the driver's own setup in effect.
    RunResult r = shell_run("bash", {"--norc", "--noprofile", path});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_answers(with_library ? "bash with bash-completion" : "bash", grouped(r.out, "@@"));
  }
}

TEST(Completions, Fish) {
  const std::string script = script_for("fish");
  // --no-execute parses the script without running it.
  ASSERT_EQ(shell_run("fish", {"--no-config", "--no-execute", script}).status, 0);
  std::string cmd = "source " + quoted(script) + "\n";
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    // complete -C prints each candidate with a tab before any description; splitting at the tab
    // keeps the candidate alone.
    cmd += "for c in (complete -C " + quoted(kQueries[i].line) + "); echo \"@@" + std::to_string(i) +
           " \"(string split -f1 \\t -- $c); end\n";
  }
  RunResult r = shell_run("fish", {"--no-config", "-c", cmd});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_answers("fish", grouped(r.out, "@@"));
}

TEST(Completions, Zsh) {
  const std::string script = script_for("zsh");
  ASSERT_EQ(shell_run("zsh", {"-f", "-n", script}).status, 0);
  // A zpty session: an interactive zsh without startup files, compinit, the
  // script, and a completion widget bound to ^T whose matches are printed.
  std::string driver = R"ZSH(zmodload zsh/zpty
zpty z zsh -f -i
integer step=0
run() {
  (( step++ ))
  zpty -w z "$1; print MARK-\$(( $step * 7 ))"
  zpty -r z out "*MARK-$(( step * 7 ))*" || exit 3
  print -r -- $out
}
run "PS1='> '; autoload -Uz compinit; compinit -u -D"
run "source ${(q)1}"
run 'compadd() { local -a __m; builtin compadd -O __m "$@"; print -rl -- "@@$__qi "${^__m}; builtin compadd "$@"; }'
run 'zle -C __t complete-word _main_complete; bindkey "^T" __t'
)ZSH";
  // Each run writes a command plus a marker print and waits until the marker appears; the marker
  // number is computed by the inner shell, so the echoed command text never matches the pattern,
  // and a failed read exits with 3; the compadd wrapper prints every match as "@@<index> <match>"
  // before adding it.
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    driver += "run '__qi=" + std::to_string(i) + "'\n";
    // The line is typed without Enter, then ^T (0x14) starts the completion widget, and after 0.3
    // s ^C (0x03) throws the line away.
    driver += "zpty -w -n z " + quoted(kQueries[i].line) + "$'\\x14'\nsleep 0.3\nzpty -w -n z $'\\x03'\n";
    // Waiting for a marker makes sure the matches of this query have been read before the next
    // index is set.
    driver += "run true\n";
  }
  driver += "zpty -d z\n";
  std::string path = temp_dir() + "/driver.zsh";
  write_file(path, driver);
  // The script path becomes $1 of the driver, which sources it with ${(q)1}.
  RunResult r = shell_run("zsh", {"-f", path, script});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_answers("zsh", grouped(r.out, "@@"));
}

TEST(Completions, Elvish) {
  const std::string script = script_for("elvish");
  // The completer lives in the line editor, which only an interactive shell has:
  // run one on a pseudo-terminal with an rc file that loads the script and asks.
  std::string rc = read_file(script) + "\n";
  // For each query the arg completer is called with the split words; a candidate is either a
  // string or a map whose stem is printed.
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    rc += "for c [($edit:completion:arg-completer[quelt]";
    for (const std::string& w : split_words(kQueries[i].line)) rc += " '" + w + "'";
    rc += ")] { if (eq (kind-of $c) string) { echo '@@" + std::to_string(i) + " '$c } else { echo '@@" +
          std::to_string(i) + " '$c[stem] } }\n";
  }
  rc += "echo '@@done'\nexit\n";
  std::string path = temp_dir() + "/rc.elv";
  write_file(path, rc);
  // script runs elvish on a pseudo-terminal: -q keeps it quiet, -e returns the child's status, and
  // the typescript goes to /dev/null.
  RunResult r = shell_run("script", {"-qec", "elvish -rc " + path, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("@@done")) << r.out;  // the script loaded and ran to the end
  EXPECT_THAT(r.out, Not(HasSubstr("Exception"))) << r.out;
  // "rror" catches both "Error" and "error".
  EXPECT_THAT(r.out, Not(HasSubstr("rror"))) << r.out;
  expect_answers("elvish", grouped(r.out, "@@"));
}

// PowerShell is not packaged for this system: its script is checked for shape.
TEST(Completions, PowerShellStructure) {
  RunResult r = run_quelt({"completions", "powershell"});
  ASSERT_EQ(r.status, 0);
  const std::string& ps = r.out;
  EXPECT_THAT(ps, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'quelt' -ScriptBlock {"));
  EXPECT_THAT(ps, HasSubstr("param($wordToComplete, $commandAst, $cursorPosition)"));
  EXPECT_THAT(ps, HasSubstr("[System.Management.Automation.CompletionResult]::new("));
  EXPECT_THAT(ps, HasSubstr("'quelt' = @('login', 'logout', 'whoami', 'configure-docker',"));
  EXPECT_THAT(ps, HasSubstr("'quelt secrets' = @('list', 'set', 'unset', 'import')"));
  EXPECT_THAT(ps, HasSubstr("'quelt completions|' = @('bash', 'elvish', 'fish', 'powershell', 'zsh')"));
  EXPECT_THAT(ps, HasSubstr("'quelt logs' = @("));
  EXPECT_THAT(ps, Not(HasSubstr("credential-helper")));
  EXPECT_THAT(ps, Not(HasSubstr("'db'")));
  // Outside single-quoted strings (where '' is a quote), brackets balance and nest.
  std::string stack;
  bool in_string = false;
  // The scanner skips single-quoted strings, where '' is a quote inside the string, and skips
  // lines that start with #, so brackets inside them are not counted.
  for (std::size_t i = 0; i < ps.size(); ++i) {
    char ch = ps[i];
    if (in_string) {
      if (ch == '\'' && i + 1 < ps.size() && ps[i + 1] == '\'') {
        ++i;
      } else if (ch == '\'') {
        in_string = false;
      }
      continue;
    }
    if (ch == '#' && (i == 0 || ps[i - 1] == '\n')) {
      i = ps.find('\n', i);
      continue;
    }
    if (ch == '\'') in_string = true;
    if (ch == '{' || ch == '(' || ch == '[') stack.push_back(ch);
    if (ch == '}' || ch == ')' || ch == ']') {
      // Each closer must match the opener on top of the stack, so brackets must nest, not just
      // match in count.
      const char open = ch == '}' ? '{' : ch == ')' ? '(' : '[';
      ASSERT_FALSE(stack.empty()) << "unbalanced at " << i;
      ASSERT_EQ(stack.back(), open) << "mismatched at " << i;
      stack.pop_back();
    }
  }
  // The text must not end inside a string, and every opened bracket must be closed.
  EXPECT_FALSE(in_string);
  EXPECT_TRUE(stack.empty());
}
