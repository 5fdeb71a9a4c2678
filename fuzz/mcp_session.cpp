// Lines an MCP client sends, and what a command printed. Never a crash; every
// message sent back is one JSON-RPC 2.0 object with an id and exactly one of
// result and error; a started call's command line puts the global options first,
// then the tool's words in order; a tool result always has its content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/result.h"
#include "mcp/session.h"

namespace {

using namespace quelt::mcp;

Param param(const char* name, const char* flag, ParamKind kind, std::size_t level) {
  Param p;
  p.name = name;
  p.flag = flag;
  p.kind = kind;
  p.level = level;
  return p;
}

Tool tool(const char* name, std::vector<std::string> path, Effect effect, std::vector<Param> params) {
  Tool t;
  t.name = name;
  t.path = std::move(path);
  t.effect = effect;
  t.params = std::move(params);
  return t;
}

std::vector<Tool> catalog() {
  Param project = param("project", "--project", ParamKind::Text, 0);
  project.global = true;
  Param name = param("name", "", ParamKind::Text, 1);
  name.required = true;
  Param after = param("failover_after", "--failover-after", ParamKind::Integer, 1);
  after.non_negative = true;
  Param shape = param("topology", "--topology", ParamKind::Text, 1);
  shape.choices = {"single", "replica"};
  Tool create = tool("pg_create", {"pg", "create"}, Effect::Writes,
                     {project, name, param("security_group", "--security-group", ParamKind::TextList, 1), after, shape,
                      param("detach", "--detach", ParamKind::Flag, 1)});
  Tool destroy = tool("destroy", {"destroy"}, Effect::Destroys, {project});
  destroy.confirm_flag = "--yes";
  Tool import = tool("secrets_import", {"secrets", "import"}, Effect::Writes, {project});
  import.input_description = "text";
  return {create, destroy, import, tool("status", {"status"}, Effect::Reads, {project})};
}

void check(const quelt::json& m) {
  if (!m.is_object() || m.value("jsonrpc", "") != "2.0" || !m.contains("id")) std::abort();
  if (m.contains("result") == m.contains("error")) std::abort();
  (void)quelt::dump_compact(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Session session(catalog(), {true, true, true}, {{"project", "shop"}}, {"quelt", "0"});
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Reaction r = session.receive(line);
    for (const quelt::json& m : r.send) check(m);
    if (r.start) {
      if (!r.send.empty()) std::abort();
      const auto& args = r.start->invocation.args;
      std::size_t i = 0;
      while (i < args.size() && args[i].rfind("--", 0) == 0) ++i;
      if (i == args.size()) std::abort();
      (void)progress_notification(r.start->progress_token, 1, line);
    }
  }
  // The same bytes as what a command printed, under every kind of ending.
  for (int status : {0, 2, 130}) {
    quelt::json result = tool_result("quelt x", {text, text, status});
    if (!result["content"].is_array() || result["content"].empty()) std::abort();
    (void)quelt::dump_compact(result);
  }
  return 0;
}
