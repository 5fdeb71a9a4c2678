// Envelopes and events as the bytes they are on the standard streams.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "output.h"

using quelt::CliError;
using quelt::Code;
using quelt::json;
using quelt::Output;

namespace {

// Captures what is written to one standard stream while `fn` runs.
template <class F>
std::string capture(int fd, F fn) {
  // Points the descriptor at a temporary file with dup2, runs fn, restores the saved descriptor,
  // and then reads the file back from its start. Only bytes that reach the descriptor while fn
  // runs are captured.
  std::FILE* tmp = std::tmpfile();
  int saved = dup(fd);
  dup2(fileno(tmp), fd);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

}  // namespace

TEST(DumpCompact, SortsKeysAndKeepsUtf8Raw) {
  json v = json::object();
  v["ok"] = true;
  v["command"] = "deploy";
  v["data"] = json{{"version", 3}, {"name", "caf\xc3\xa9"}, {"id", "a\"b\\c\n\x01"}, {"ratio", 1.0}};
  EXPECT_EQ(quelt::dump_compact(v),
            "{\"command\":\"deploy\",\"data\":{\"id\":\"a\\\"b\\\\c\\n\\u0001\",\"name\":\"caf\xc3\xa9\","
            "\"ratio\":1.0,\"version\":3},\"ok\":true}");
  // Invalid UTF-8 never throws: it is replaced.
  EXPECT_EQ(quelt::dump_compact(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(Output, JsonModeWritesEnvelopesAndEvents) {
  // In JSON mode, line writes nothing. event writes an object tagged with the command name and
  // holding only its data, and success writes the envelope.
  Output out("deploy", true);
  std::string stdout_text = capture(1, [&] {
    out.line("human only");
    out.event("→ deploying", json{{"phase", "deploying"}, {"version", 2}});
    out.success(nullptr);
  });
  EXPECT_EQ(stdout_text,
            "{\"data\":{\"phase\":\"deploying\",\"version\":2},\"event\":\"deploy\"}\n"
            "{\"command\":\"deploy\",\"data\":null,\"ok\":true}\n");

  // Errors go to standard error as an envelope with ok false, the code's name and the escaped
  // message.
  std::string stderr_text = capture(2, [&] { out.error(CliError{"bad \"quote\"\nnext", Code::Timeout}); });
  EXPECT_EQ(stderr_text,
            "{\"command\":\"deploy\",\"error\":{\"code\":\"timeout\",\"message\":\"bad \\\"quote\\\"\\nnext\"},"
            "\"ok\":false}\n");
}

TEST(Output, HumanModeWritesLinesAndRawErrors) {
  // In human mode, lines and event text are printed as given, and success data is dropped.
  Output out("status", false);
  std::string stdout_text = capture(1, [&] {
    out.line("app:      web");
    out.event("  Running (1 ready)", json{{"phase", "Running"}});
    out.success(json{{"ignored", true}});
  });
  EXPECT_EQ(stdout_text, "app:      web\n  Running (1 ready)\n");
  std::string stderr_text = capture(2, [&] { out.error(CliError{"bad \"quote\"\nnext", Code::Usage}); });
  // Human errors carry an "error: " prefix with the message unescaped, so its newline stays a real
  // line break.
  EXPECT_EQ(stderr_text, "error: bad \"quote\"\nnext\n");
}

// A failure's facts sit in the envelope's "error" object, in key order with
// "code" and "message"; a person reads the message alone.
TEST(Output, FailureFactsJoinTheErrorObject) {
  CliError failed = quelt::make_error(Code::DeployFailed, "run web-run-1 failed with exit status 3");
  // Facts join the error object and sort among code and message, giving code, exitStatus, message.
  failed.facts["exitStatus"] = 3;
  std::string json_text = capture(2, [&] { Output("run", true).error(failed); });
  EXPECT_EQ(json_text,
            "{\"command\":\"run\",\"error\":{\"code\":\"deploy_failed\",\"exitStatus\":3,"
            "\"message\":\"run web-run-1 failed with exit status 3\"},\"ok\":false}\n");
  std::string human_text = capture(2, [&] { Output("run", false).error(failed); });
  EXPECT_EQ(human_text, "error: run web-run-1 failed with exit status 3\n");
}

TEST(ErrorCodes, NamesFollowTheExitTable) {
  const char* names[] = {"ok",       "failure", "usage",   "auth",    "not_found",
                         "conflict", "deploy_failed", "timeout", "network", "budget_exhausted"};
  // Code values 0 through 9 must map in order to these names, so the enum's order is held to this
  // table.
  for (int i = 0; i <= 9; ++i) EXPECT_STREQ(quelt::code_name(static_cast<Code>(i)), names[i]);
}
