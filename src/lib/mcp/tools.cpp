/*
 * Turns a Tool description into its MCP tools/list entry and, for a call, into the argument vector
 * of the command. input_schema builds one schema property per Param through param_schema and adds
 * the `input` and `yes` properties when the tool reads standard input or destroys. invocation
 * rebuilds that same set of names to reject unknown arguments, then turns each value into command
 * words through words_of. refusal and offered decide from a Tier whether a tool is shown at all.
 * The resulting vector always runs: global options, then each path word followed by its own
 * options, the fixed arguments, the confirm flag, and "--" followed by the positionals.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace quelt::mcp {
namespace {

// Argument names kept for confirmation and standard input; they share the properties object with
// the parameters, so a Param with either name is replaced in the schema by these entries.
constexpr const char* kConfirm = "yes";
constexpr const char* kInput = "input";

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Text defaults are copied as strings, while integer defaults are kept only if the help text's
// value parses as an integer: "5" becomes 5, and "none" is dropped.
json param_schema(const Param& p) {
  json s = json::object();
  switch (p.kind) {
    case ParamKind::Flag:
      s["type"] = "boolean";
      break;
    case ParamKind::Text:
      s["type"] = "string";
      if (!p.choices.empty()) s["enum"] = p.choices;
      if (p.default_value) s["default"] = *p.default_value;
      break;
    case ParamKind::Integer: {
      s["type"] = "integer";
      if (p.non_negative) s["minimum"] = 0;
      // With exceptions off, text that does not parse gives a discarded value, which
      // is_number_integer rejects.
      json parsed = p.default_value ? json::parse(*p.default_value, nullptr, false) : json();
      if (parsed.is_number_integer()) s["default"] = parsed;
      break;
    }
    case ParamKind::TextList:
      s["type"] = "array";
      s["items"] = json{{"type", "string"}};
      break;
  }
  if (!p.description.empty()) s["description"] = p.description;
  return s;
}

// The value of one parameter checked against its kind, as the words it adds.
Expected<std::vector<std::string>, std::string> words_of(const Param& p, const json& value) {
  const std::string name = quoted(p.name);
  switch (p.kind) {
    case ParamKind::Flag:
      if (!value.is_boolean()) return fail(name + " must be true or false");
      // A false flag adds no word, and a true one adds the flag alone.
      if (!value.get<bool>()) return std::vector<std::string>{};
      return std::vector<std::string>{p.flag};
    case ParamKind::Text: {
      if (!value.is_string()) return fail(name + " must be a string");
      const std::string text = value.get<std::string>();
      if (!p.choices.empty() && std::find(p.choices.begin(), p.choices.end(), text) == p.choices.end()) {
        std::string list;
        for (const std::string& c : p.choices) list += (list.empty() ? "" : ", ") + c;
        return fail(name + " must be one of: " + list);
      }
      if (p.flag.empty()) return std::vector<std::string>{text};
      // Option and value form one word, "--flag=value", so a value that starts with "-" stays
      // bound to its flag.
      return std::vector<std::string>{p.flag + "=" + text};
    }
    case ParamKind::Integer: {
      if (!value.is_number_integer()) return fail(name + " must be an integer");
      std::string text;
      // Unsigned values are printed through uint64_t so that large ones are not shown as negative;
      // the sign test then reads the text, so -3 gives "-3" and fails when non_negative is set.
      if (value.is_number_unsigned()) text = std::to_string(value.get<std::uint64_t>());
      else text = std::to_string(value.get<std::int64_t>());
      if (p.non_negative && text.front() == '-') return fail(name + " must not be negative");
      if (p.flag.empty()) return std::vector<std::string>{text};
      return std::vector<std::string>{p.flag + "=" + text};
    }
    case ParamKind::TextList: {
      if (!value.is_array()) return fail(name + " must be an array of strings");
      std::vector<std::string> words;
      for (const json& item : value) {
        if (!item.is_string()) return fail(name + " must be an array of strings");
        // Each item becomes its own word: ["a","b"] with flag "--tag" gives "--tag=a" and
        // "--tag=b", and a positional list gives the bare items.
        words.push_back(p.flag.empty() ? item.get<std::string>() : p.flag + "=" + item.get<std::string>());
      }
      return words;
    }
  }
  return std::vector<std::string>{};
}

bool needs_confirmation(const Tool& tool) { return tool.effect == Effect::Destroys; }

}  // namespace

// Defined as an empty refusal, so listing a tool and explaining why it is withheld can never
// disagree.
bool offered(const Tool& tool, const Tier& tier) { return refusal(tool, tier).empty(); }

// Effect holds one value, so at most one of the first two checks matches; the secret check adds to
// it. A destroying, secret-revealing tool under an empty Tier gives "destroys things and answers
// with a secret value" and "--allow-destroy --allow-secrets".
std::string refusal(const Tool& tool, const Tier& tier) {
  std::vector<std::string> missing;
  std::string why;
  if (tool.effect == Effect::Writes && !tier.writes) {
    why = "changes things";
    missing.push_back("--allow-writes");
  }
  if (tool.effect == Effect::Destroys && !tier.destroy) {
    why = "destroys things";
    missing.push_back("--allow-destroy");
  }
  if (tool.reveals_secret && !tier.secrets) {
    why += std::string(why.empty() ? "" : " and ") + "answers with a secret value";
    missing.push_back("--allow-secrets");
  }
  if (missing.empty()) return "";
  std::string flags;
  for (const std::string& f : missing) flags += (flags.empty() ? "" : " ") + f;
  return "tool " + tool.name + " " + why + ", and this server was started without " + flags +
         " — add " + (missing.size() == 1 ? "it" : "them") + " to the server's command (`quelt mcp … " + flags +
         "`) to offer it";
}

json input_schema(const Tool& tool) {
  json properties = json::object();
  json required = json::array();
  for (const Param& p : tool.params) {
    properties[p.name] = param_schema(p);
    if (p.required) required.push_back(p.name);
  }
  if (!tool.input_description.empty()) {
    properties[kInput] = json{{"type", "string"}, {"description", tool.input_description}};
    required.push_back(kInput);
  }
  if (needs_confirmation(tool)) {
    properties[kConfirm] = json{{"type", "boolean"},
                                {"const", true},
                                {"description", "Confirms the destruction: it cannot be undone. Ask the user first."}};
    required.push_back(kConfirm);
  }
  // additionalProperties false matches invocation, which rejects any key outside the same set of
  // names.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::string title(const Tool& tool) {
  std::string text = "quelt";
  for (const std::string& word : tool.path) text += " " + word;
  return text;
}

// readOnlyHint is true only for Reads, and idempotentHint is true for any read or for a tool
// marked idempotent.
json definition(const Tool& tool) {
  const std::string title = mcp::title(tool);
  const bool reads = tool.effect == Effect::Reads;
  return {
      {"name", tool.name},
      {"title", title},
      {"description", tool.description},
      {"inputSchema", input_schema(tool)},
      {"annotations",
       {{"title", title},
        {"readOnlyHint", reads},
        {"destructiveHint", tool.effect == Effect::Destroys},
        {"idempotentHint", reads || tool.idempotent}}},
  };
}

Expected<Invocation, std::string> invocation(const Tool& tool, const json& arguments, const json& defaults) {
  // A null value means no arguments and is treated as an empty object.
  if (!arguments.is_null() && !arguments.is_object()) return fail(std::string("the arguments must be an object"));
  const json args = arguments.is_object() ? arguments : json::object();

  // Every argument must be one the tool declares.
  std::set<std::string> known;
  for (const Param& p : tool.params) known.insert(p.name);
  if (!tool.input_description.empty()) known.insert(kInput);
  if (needs_confirmation(tool)) known.insert(kConfirm);
  for (const auto& [key, value] : args.items()) {
    if (!known.count(key)) return fail("unknown argument " + quoted(key) + " for tool " + tool.name);
  }

  if (needs_confirmation(tool)) {
    // Only the JSON boolean true confirms; the string "true", false or a missing key all fail.
    const json* yes = args.contains(kConfirm) ? &args[kConfirm] : nullptr;
    if (!yes || !yes->is_boolean() || !yes->get<bool>()) {
      return fail("tool " + tool.name + " cannot be undone: pass " + quoted(kConfirm) +
                  ": true to confirm, once the user has agreed");
    }
  }

  Invocation inv;
  if (!tool.input_description.empty()) {
    if (!args.contains(kInput) || !args[kInput].is_string()) return fail(quoted(kInput) + " must be a string");
    inv.input = args[kInput].get<std::string>();
  }

  // The value of each parameter, or the server's default for a global one.
  auto value_of = [&](const Param& p) -> const json* {
    if (args.contains(p.name)) return &args[p.name];
    // Server defaults fill only global parameters, and only when the call leaves them out.
    if (p.global && defaults.is_object() && defaults.contains(p.name)) return &defaults[p.name];
    return nullptr;
  };
  for (const Param& p : tool.params) {
    // Required parameters are checked against the call alone, so a server default does not satisfy
    // them.
    if (p.required && !args.contains(p.name)) return fail("missing argument " + quoted(p.name));
  }

  // Gives the error text, or nothing once the parameter's words are appended or it has no value.
  auto append = [&](const Param& p) -> std::optional<std::string> {
    const json* value = value_of(p);
    if (!value) return std::nullopt;
    auto words = words_of(p, *value);
    if (!words) return words.error();
    inv.args.insert(inv.args.end(), words->begin(), words->end());
    return std::nullopt;
  };

  // Globals come before the first path word whatever their level.
  for (const Param& p : tool.params) {
    if (!p.global) continue;
    if (auto err = append(p)) return fail(*err);
  }
  std::vector<std::string> trailing;
  // With path {"pg","create"}, an option at level 0 follows "pg" and one at level 1 follows
  // "create".
  for (std::size_t level = 0; level < tool.path.size(); ++level) {
    inv.args.push_back(tool.path[level]);
    for (const Param& p : tool.params) {
      if (p.global || p.level != level) continue;
      if (p.flag.empty()) {
        // Positionals follow every option, after "--", so that no value is read as a flag.
        const json* value = value_of(p);
        if (!value) continue;
        auto words = words_of(p, *value);
        if (!words) return fail(words.error());
        trailing.insert(trailing.end(), words->begin(), words->end());
        continue;
      }
      if (auto err = append(p)) return fail(*err);
    }
  }
  // For example, a global --app defaulting to "web", positional "db1" and fixed "--no-follow"
  // give: --app=web pg create --no-follow -- db1.
  inv.args.insert(inv.args.end(), tool.fixed_args.begin(), tool.fixed_args.end());
  if (!tool.confirm_flag.empty()) inv.args.push_back(tool.confirm_flag);
  if (!trailing.empty()) {
    inv.args.push_back("--");
    inv.args.insert(inv.args.end(), trailing.begin(), trailing.end());
  }
  return inv;
}

}  // namespace quelt::mcp
