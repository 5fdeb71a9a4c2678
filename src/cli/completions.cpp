/*
 * Turns the parser's command tree into shell completion scripts for Bash, Zsh, Fish, Elvish and
 * PowerShell. completion_model walks the tree depth first into a flat list, parents before
 * children, where each entry carries its visible options plus those it inherits from the commands
 * above it. tables_of flattens that list into maps keyed by a command path, or by a path and a
 * word joined with "|". Each shell writer prints those maps in the shell's own literal syntax,
 * then appends a fixed function. That function follows the typed words through `child` to a node
 * and offers subcommands, options or values from it.
 */
#include "completions.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "command_tree.h"
#include "output.h"

namespace quelt {
namespace {

// A help text cut down to what fits beside a candidate: its first line, first
// sentence, at most 80 characters.
std::string one_line(const std::string& text) {
  // Keeps only the first line; with no newline, find gives npos and substr keeps the whole text.
  std::string s = text.substr(0, text.find('\n'));
  // Cuts at the first sentence end: "Deploy an app. Builds first" becomes "Deploy an app". A lone
  // trailing period is dropped just below.
  std::size_t stop = s.find(". ");
  if (stop != std::string::npos) s.resize(stop);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.size() > 80) {
    // Keeps 77 bytes and appends "…", which is three bytes but one column. If byte 77 is a UTF-8
    // continuation byte, the cut backs up to the start of that character. For example, with "é" at
    // bytes 76–77, the cut moves to 76.
    std::size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    s = s.substr(0, cut) + "…";
  }
  return s;
}

}  // namespace

// Reads the validators at index 0, 1, … until get_validator throws OptionNotFound. Every validator
// whose description is braced, like "{json,text}", contributes its comma-split items ("json",
// "text") in order. Items are taken exactly as split, so any spaces around them are kept.
std::vector<std::string> option_choices(CLI::Option* opt) {
  std::vector<std::string> out;
  for (int i = 0;; ++i) {
    CLI::Validator* v = nullptr;
    try {
      v = opt->get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    std::string desc = v->get_description();
    // Skips descriptions that are not a brace pair. The size check keeps the substr below valid,
    // so "{}" yields one empty item.
    if (desc.size() < 2 || desc.front() != '{' || desc.back() != '}') continue;
    std::stringstream items(desc.substr(1, desc.size() - 2));
    std::string item;
    while (std::getline(items, item, ',')) out.push_back(item);
  }
  return out;
}

namespace {

// Appends the node of `app` and then, one after another, the whole subtree of each visible
// subcommand. `inherited` is the effective option list of the parent, so globals reach every
// depth.
void walk(CLI::App* app, const std::string& path, const std::vector<CompletionOption>& inherited,
          std::vector<CompletionCommand>& model) {
  CompletionCommand node;
  node.path = path;
  node.help = one_line(app->get_description());

  // Names of hidden options are claimed too, so a hidden local flag still shadows an inherited
  // option of the same name.
  std::set<std::string> claimed;  // every name this command declares, hidden or not
  for (CLI::Option* opt : app->get_options()) {
    if (opt->get_positional()) {
      for (std::string& c : option_choices(opt)) node.positional_choices.push_back(std::move(c));
      continue;
    }
    CompletionOption o;
    for (const std::string& l : opt->get_lnames()) o.names.push_back("--" + l);
    for (const std::string& s : opt->get_snames()) o.names.push_back("-" + s);
    claimed.insert(o.names.begin(), o.names.end());
    // An empty group means hidden: the names are claimed above, but the option is never offered.
    if (opt->get_group().empty()) continue;
    // A value is completed only when the option expects at least one value of a nonzero type size;
    // plain flags fail this test, so they never swallow the next word.
    o.takes_value = opt->get_expected_min() > 0 && opt->get_type_size_max() > 0;
    // The type name "DIR" is the only marker for completing the value as a directory.
    o.value_is_dir = opt->get_type_name() == "DIR";
    o.help = one_line(opt->get_description());
    o.choices = option_choices(opt);
    node.options.push_back(std::move(o));
  }
  // Options of the enclosing commands fall through to this one unless it declares the name itself.
  std::vector<CompletionOption> effective = node.options;
  for (const CompletionOption& o : inherited) {
    bool shadowed = std::any_of(o.names.begin(), o.names.end(), [&](const std::string& n) { return claimed.count(n); });
    if (!shadowed) effective.push_back(o);
  }
  node.options = effective;

  std::vector<std::pair<CLI::App*, std::string>> subs;
  // The always-true filter lists every registered subcommand, not only those given on the command
  // line.
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;  // hidden
    std::string sub_path = path + " " + sub->get_name();
    node.children.push_back(sub->get_name());
    node.child_by_word.emplace_back(sub->get_name(), sub_path);
    // Aliases go only into child_by_word, so typing one still walks to the command, but it is
    // never offered as a candidate.
    for (const std::string& alias : sub->get_aliases()) node.child_by_word.emplace_back(alias, sub_path);
    subs.emplace_back(sub, sub_path);
  }
  // `help` takes the name of a command: offer the visible ones beside it.
  std::vector<std::string> commands;
  for (const std::string& name : node.children) {
    if (name != "help") commands.push_back(name);
  }
  model.push_back(std::move(node));
  for (auto& [sub, sub_path] : subs) {
    // Recorded before recursing: walk pushes the subcommand's own node first, so a `help` child
    // lands at model[at].
    const std::size_t at = model.size();
    walk(sub, sub_path, effective, model);
    // A `help` that declares no positional choices of its own is given the visible command names
    // at this level, without `help` itself.
    if (sub->get_name() == "help" && model[at].positional_choices.empty()) model[at].positional_choices = commands;
  }
}

// ---------------------------------------------------------------------------
// The lookup tables every script carries. Keys join a command path and a word
// with "|"; the scripts walk the words before the cursor with them.
struct Tables {
  std::map<std::string, std::vector<std::string>> sub;      // path -> subcommand names
  std::map<std::string, std::string> child;                 // path|word -> path
  std::map<std::string, std::vector<std::string>> opts;     // path -> option names
  std::map<std::string, std::vector<std::string>> valued;   // path -> names of options taking a value
  std::map<std::string, std::vector<std::string>> choices;  // path|option (or "path|" for positionals) -> values
  std::map<std::string, std::string> desc;                  // path|word -> description
  std::vector<std::string> dir_opts;                        // path|option whose value is a directory
};

// Builds every lookup in one pass over the model. by_path lets a parent copy each child's
// description under "parent|childname".
Tables tables_of(const std::vector<CompletionCommand>& model) {
  Tables t;
  std::map<std::string, const CompletionCommand*> by_path;
  for (const CompletionCommand& c : model) by_path[c.path] = &c;
  for (const CompletionCommand& c : model) {
    t.sub[c.path] = c.children;
    for (const std::string& name : c.children) {
      auto it = by_path.find(c.path + " " + name);
      // A child word with no node of its own in the model gets no description entry.
      if (it != by_path.end()) t.desc[c.path + "|" + name] = it->second->help;
    }
    for (const auto& [word, to] : c.child_by_word) t.child[c.path + "|" + word] = to;
    // operator[] creates the entry, so every path has `opts` and `valued` keys even when their
    // lists are empty.
    auto& opts = t.opts[c.path];
    auto& valued = t.valued[c.path];
    for (const CompletionOption& o : c.options) {
      for (const std::string& n : o.names) {
        opts.push_back(n);
        t.desc[c.path + "|" + n] = o.help;
        if (o.takes_value) valued.push_back(n);
        if (!o.choices.empty()) t.choices[c.path + "|" + n] = o.choices;
        if (o.value_is_dir) t.dir_opts.push_back(c.path + "|" + n);
      }
    }
    // The empty word after "|" keys positional values, so "quelt pg|" holds the choices offered
    // beside the subcommands of "quelt pg".
    if (!c.positional_choices.empty()) t.choices[c.path + "|"] = c.positional_choices;
  }
  return t;
}

// Joins with single spaces; an empty list gives "".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Single-quoted literals. POSIX shells: ' closes, \' , reopens. Fish: \ and ' are
// escaped inside. Elvish and PowerShell: a quote is doubled.
std::string sq_posix(const std::string& s) {
  // Example: it's becomes 'it'\''s': close the quote, an escaped quote, then reopen.
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}
// Example: it's becomes 'it\'s', and a backslash becomes \\.
std::string sq_fish(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}
// Example: it's becomes 'it''s'.
std::string sq_doubled(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

// `value` turns each map value into the text that is quoted after "=".
template <class Map, class Fmt>
void posix_assoc(std::ostream& out, const char* name, const Map& map, Fmt value) {
  // A completion file may be sourced inside a function (bash-completion loads
  // them lazily), so the tables are declared global.
  out << "declare -gA " << name << "\n" << name << "=(\n";
  for (const auto& [k, v] : map) out << "  [" << sq_posix(k) << "]=" << sq_posix(value(v)) << "\n";
  out << ")\n";
}

std::string bash_script(const Tables& t) {
  std::ostringstream out;
  out << "# bash completion for quelt. Generated by `quelt completions bash`.\n"
         "# Load it now:    source <(quelt completions bash)\n"
         "# Load it always: quelt completions bash > ~/.local/share/bash-completion/completions/quelt\n\n";
  std::ostream& body = out;
  auto same = [](const std::string& v) { return v; };
  auto words = [](const std::vector<std::string>& v) { return join(v); };
  // The spaces around the list let the script's *" $w "* glob match whole names only. For example,
  // " --api --project " matches --api but not --ap.
  auto padded = [](const std::vector<std::string>& v) { return " " + join(v) + " "; };
  posix_assoc(body, "_quelt_sub", t.sub, words);
  posix_assoc(body, "_quelt_child", t.child, same);
  posix_assoc(body, "_quelt_opts", t.opts, words);
  posix_assoc(body, "_quelt_valued", t.valued, padded);
  posix_assoc(body, "_quelt_choices", t.choices, words);
  std::map<std::string, std::string> dirs;
  // Directory options become a map to "1", so the script tests a key with a non-empty check.
  for (const std::string& k : t.dir_opts) dirs[k] = "1";
  posix_assoc(body, "_quelt_dir", dirs, same);
  // The function walks the words before the cursor. It skips the word after a value-taking option,
  // stops at "--", and follows `child` from "quelt". It then completes the option's value, option
  // names, or subcommands with positional choices. The fallback branch covers shells without the
  // bash-completion helper.
  out << R"SH(
_quelt() {
  local cur prev words cword
  if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
    _get_comp_words_by_ref -n =: cur prev words cword
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=${words[cword - 1]}
  fi
  local node=quelt w i skip=0 ended=0
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if ((skip)); then skip=0; continue; fi
    ((ended)) && continue
    case $w in
      --) ended=1 ;;
      -*=*) ;;
      -*) [[ ${_quelt_valued[$node]} == *" $w "* ]] && skip=1 ;;
      *) [[ -n ${_quelt_child[$node|$w]} ]] && node=${_quelt_child[$node|$w]} ;;
    esac
  done
  COMPREPLY=()
  local key
  if ((skip)); then
    key="$node|$prev"
  elif ((ended)); then
    return 0
  elif [[ $cur == -*=* ]]; then
    key="$node|${cur%%=*}"
    cur=${cur#*=}
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${_quelt_opts[$node]}" -- "$cur"))
    return 0
  else
    COMPREPLY=($(compgen -W "${_quelt_sub[$node]} ${_quelt_choices[$node|]}" -- "$cur"))
    return 0
  fi
  if [[ -n ${_quelt_dir[$key]} ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -W "${_quelt_choices[$key]}" -- "$cur"))
  fi
  return 0
}
complete -F _quelt quelt
)SH";
  return out.str();
}

// Carries the same tables as Bash plus `desc`, so each candidate is shown with its help line.
std::string zsh_script(const Tables& t) {
  std::ostringstream out;
  out << "#compdef quelt\n"
         "# zsh completion for quelt. Generated by `quelt completions zsh`.\n"
         "# Install it as a file named _quelt in a directory of $fpath (before compinit runs),\n"
         "# or load it now: source <(quelt completions zsh)\n\n";
  // typeset -gA declares the tables global, like declare -gA in the Bash writer, for a file
  // sourced inside a function.
  auto assoc = [&out](const char* name, const auto& map, auto value) {
    out << "typeset -gA " << name << "\n" << name << "=(\n";
    for (const auto& [k, v] : map) out << "  " << sq_posix(k) << " " << sq_posix(value(v)) << "\n";
    out << ")\n";
  };
  auto same = [](const std::string& v) { return v; };
  auto words = [](const std::vector<std::string>& v) { return join(v); };
  auto padded = [](const std::vector<std::string>& v) { return " " + join(v) + " "; };
  assoc("_quelt_sub", t.sub, words);
  assoc("_quelt_child", t.child, same);
  assoc("_quelt_opts", t.opts, words);
  assoc("_quelt_valued", t.valued, padded);
  assoc("_quelt_choices", t.choices, words);
  assoc("_quelt_desc", t.desc, same);
  std::map<std::string, std::string> dirs;
  for (const std::string& k : t.dir_opts) dirs[k] = "1";
  assoc("_quelt_dir", dirs, same);
  // zsh arrays start at 1 with the program at words[1], so the walk starts at 2. Colons in names
  // are escaped because _describe splits "name:description" at the first colon. When the file is
  // autoloaded, it runs as _quelt itself; when sourced, it registers with compdef.
  out << R"SH(
_quelt() {
  local node=quelt w i skip=0 ended=0 key name
  local -a cands
  for (( i = 2; i < CURRENT; i++ )); do
    w=${words[i]}
    if (( skip )); then skip=0; continue; fi
    (( ended )) && continue
    case $w in
      (--) ended=1 ;;
      (-*=*) ;;
      (-*) [[ ${_quelt_valued[$node]} == *" $w "* ]] && skip=1 ;;
      (*) [[ -n ${_quelt_child[$node|$w]} ]] && node=${_quelt_child[$node|$w]} ;;
    esac
  done
  if (( skip )); then
    key="$node|${words[CURRENT-1]}"
  elif (( ended )); then
    return 1
  elif [[ $PREFIX == -*=* ]]; then
    key="$node|${PREFIX%%=*}"
    compset -P '*='
  elif [[ $PREFIX == -* ]]; then
    for name in ${=_quelt_opts[$node]}; do
      cands+=("${name//:/\\:}:${_quelt_desc[$node|$name]}")
    done
    _describe -t options option cands
    return
  else
    for name in ${=_quelt_sub[$node]}; do
      cands+=("${name//:/\\:}:${_quelt_desc[$node|$name]}")
    done
    (( ${#cands} )) && _describe -t commands command cands
    [[ -n ${_quelt_choices[$node|]} ]] && compadd -- ${=_quelt_choices[$node|]}
    return 0
  fi
  if [[ -n ${_quelt_dir[$key]} ]]; then
    _directories
  elif [[ -n ${_quelt_choices[$key]} ]]; then
    compadd -- ${=_quelt_choices[$key]}
  fi
}

if [[ $funcstack[1] == _quelt ]]; then
  _quelt "$@"
else
  compdef _quelt quelt
fi
)SH";
  return out.str();
}

// Fish has no associative arrays, so each table becomes a function of the key that echoes one line
// per value.
std::string fish_script(const Tables& t) {
  std::ostringstream out;
  out << "# fish completion for quelt. Generated by `quelt completions fish`.\n"
         "# Install it: quelt completions fish > ~/.config/fish/completions/quelt.fish\n\n";
  // Lookups are functions with one `switch` each; fish has no maps.
  auto lookup = [&out](const char* name, const auto& map, auto lines) {
    out << "function " << name << " --argument-names key\n    switch $key\n";
    for (const auto& [k, v] : map) {
      out << "        case " << sq_fish(k) << "\n";
      for (const std::string& line : lines(v)) out << "            echo " << sq_fish(line) << "\n";
    }
    out << "    end\nend\n\n";
  };
  auto each = [](const std::vector<std::string>& v) { return v; };
  // Single-string tables become one-element lists, so every lookup echoes through the same loop.
  auto one = [](const std::string& v) { return std::vector<std::string>{v}; };
  lookup("__quelt_sub", t.sub, each);
  lookup("__quelt_child", t.child, one);
  lookup("__quelt_opts", t.opts, each);
  lookup("__quelt_valued", t.valued, each);
  lookup("__quelt_choices", t.choices, each);
  lookup("__quelt_desc", t.desc, one);
  std::map<std::string, std::string> dirs;
  for (const std::string& k : t.dir_opts) dirs[k] = "1";
  lookup("__quelt_dir", dirs, one);
  // Tokens before the cursor drive the same walk as the other shells. An "--opt=" prefix is kept
  // on each value so fish replaces the whole token. `complete -e` first erases earlier completions
  // for quelt, and -f stops fish from adding file names.
  out << R"SH(function __quelt_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l node quelt
    set -l skip 0
    set -l ended 0
    for w in $tokens[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        test $ended = 1; and continue
        switch $w
            case --
                set ended 1
            case '-*=*'
            case '-*'
                contains -- $w (__quelt_valued $node); and set skip 1
            case '*'
                set -l next (__quelt_child "$node|$w")
                test -n "$next"; and set node $next
        end
    end
    set -l key
    set -l prefix ''
    if test $skip = 1
        set key "$node|$tokens[-1]"
    else if test $ended = 1
        return
    else if string match -q -- '-*=*' $cur
        set key "$node|"(string split -m 1 = -- $cur)[1]
        set prefix (string split -m 1 = -- $cur)[1]=
    else if string match -q -- '-*' $cur
        for name in (__quelt_opts $node)
            printf '%s\t%s\n' $name (__quelt_desc "$node|$name")
        end
        return
    else
        for name in (__quelt_sub $node)
            printf '%s\t%s\n' $name (__quelt_desc "$node|$name")
        end
        __quelt_choices "$node|"
        return
    end
    if test -n "$(__quelt_dir $key)"
        __fish_complete_directories (string replace -- $prefix '' $cur)
    else
        for value in (__quelt_choices $key)
            echo $prefix$value
        end
    end
end

complete -c quelt -e
complete -c quelt -f -a '(__quelt_complete)'
)SH";
  return out.str();
}

std::string elvish_script(const Tables& t) {
  std::ostringstream out;
  out << "# elvish completion for quelt. Generated by `quelt completions elvish`.\n"
         "# Load it from ~/.config/elvish/rc.elv: eval (quelt completions elvish | slurp)\n\n"
         "use str\n\n";
  // An empty table must be written as [&], because [] would be an empty list and has-key on it
  // would not behave as on a map.
  auto map = [&out](const char* name, const auto& m, auto value) {
    if (m.empty()) {
      out << "var " << name << " = [&]\n";  // "[]" would be a list
      return;
    }
    out << "var " << name << " = [\n";
    for (const auto& [k, v] : m) out << "  &" << sq_doubled(k) << "=" << value(v) << "\n";
    out << "]\n";
  };
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    // A size above 1 means an item already follows the opening "[", so a space separator is
    // needed.
    for (const std::string& w : v) s += (s.size() > 1 ? " " : "") + sq_doubled(w);
    return s + "]";
  };
  auto text = [](const std::string& v) { return sq_doubled(v); };
  map("quelt-sub", t.sub, list);
  map("quelt-child", t.child, text);
  map("quelt-opts", t.opts, list);
  map("quelt-valued", t.valued, list);
  map("quelt-choices", t.choices, list);
  map("quelt-desc", t.desc, text);
  std::map<std::string, std::string> dirs;
  for (const std::string& k : t.dir_opts) dirs[k] = "1";
  map("quelt-dir", dirs, text);
  // quelt-lookup gives an empty list for a missing key, so each loop can run unconditionally. For
  // "--opt=value" words, candidates carry the "--opt=" prefix and are filtered against the whole
  // current word.
  out << R"SH(
fn quelt-lookup {|m k| if (has-key $m $k) { put $m[$k] } else { put [] } }

fn quelt-complete {|@words|
  var node = quelt
  var skip = $false
  var ended = $false
  var n = (count $words)
  for w $words[1..(- $n 1)] {
    if $skip {
      set skip = $false
    } elif $ended {
    } elif (eq $w --) {
      set ended = $true
    } elif (str:has-prefix $w -) {
      if (and (not (str:contains $w =)) (has-value (quelt-lookup $quelt-valued $node) $w)) {
        set skip = $true
      }
    } elif (has-key $quelt-child $node'|'$w) {
      set node = $quelt-child[$node'|'$w]
    }
  }
  var cur = $words[-1]
  var key = ''
  var prefix = ''
  if $skip {
    set key = $node'|'$words[-2]
  } elif $ended {
    return
  } elif (and (str:has-prefix $cur -) (str:contains $cur =)) {
    set prefix = (str:split &max=2 = $cur | take 1)'='
    set key = $node'|'(str:trim-suffix $prefix =)
  } elif (str:has-prefix $cur -) {
    for name (quelt-lookup $quelt-opts $node) {
      if (str:has-prefix $name $cur) {
        var d = ''
        if (has-key $quelt-desc $node'|'$name) { set d = $quelt-desc[$node'|'$name] }
        edit:complex-candidate $name &display=$name' '$d
      }
    }
    return
  } else {
    for name (quelt-lookup $quelt-sub $node) {
      if (str:has-prefix $name $cur) {
        var d = ''
        if (has-key $quelt-desc $node'|'$name) { set d = $quelt-desc[$node'|'$name] }
        edit:complex-candidate $name &display=$name' '$d
      }
    }
    for value (quelt-lookup $quelt-choices $node'|') {
      if (str:has-prefix $value $cur) { put $value }
    }
    return
  }
  if (has-key $quelt-dir $key) {
    edit:complete-filename (str:trim-prefix $cur $prefix) | each {|c| if (str:has-suffix $c[stem] /) { put $c } }
    return
  }
  for value (quelt-lookup $quelt-choices $key) {
    if (str:has-prefix $prefix$value $cur) { put $prefix$value }
  }
}

set edit:completion:arg-completer[quelt] = $quelt-complete~
)SH";
  return out.str();
}

// PowerShell gets no directory table; a directory option with no choices gets no candidates.
std::string powershell_script(const Tables& t) {
  std::ostringstream out;
  out << "# PowerShell completion for quelt. Generated by `quelt completions powershell`.\n"
         "# Load it from your profile: quelt completions powershell | Out-String | Invoke-Expression\n\n"
         "Register-ArgumentCompleter -Native -CommandName 'quelt' -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  // The tables are emitted as locals of the registered script block, so they are rebuilt each time
  // it runs.
  auto table = [&out](const char* name, const auto& m, auto value) {
    out << "    $" << name << " = @{\n";
    for (const auto& [k, v] : m) out << "        " << sq_doubled(k) << " = " << value(v) << "\n";
    out << "    }\n";
  };
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "@(";
    // A size above 2 means an item already follows "@(", so a ", " separator is needed.
    for (const std::string& w : v) s += (s.size() > 2 ? ", " : "") + sq_doubled(w);
    return s + ")";
  };
  auto text = [](const std::string& v) { return sq_doubled(v); };
  table("sub", t.sub, list);
  table("child", t.child, text);
  table("opts", t.opts, list);
  table("valued", t.valued, list);
  table("choices", t.choices, list);
  table("desc", t.desc, text);
  // The word under the cursor is dropped from $words when it ends the list, so the walk sees only
  // complete words. Candidates are filtered by ordinal, case-sensitive prefix, and the description
  // becomes the tooltip when one is non-empty.
  out << R"PS(
    # The words before the one being completed.
    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0 -and $words[-1] -eq $wordToComplete) {
        $words = @($words | Select-Object -SkipLast 1)
    }
    $node = 'quelt'
    $skip = $false
    $ended = $false
    foreach ($w in ($words | Select-Object -Skip 1)) {
        if ($skip) { $skip = $false; continue }
        if ($ended) { continue }
        if ($w -eq '--') { $ended = $true }
        elseif ($w.StartsWith('-')) {
            if (-not $w.Contains('=') -and $valued.ContainsKey($node) -and $valued[$node] -contains $w) { $skip = $true }
        }
        elseif ($child.ContainsKey("$node|$w")) { $node = $child["$node|$w"] }
    }
    $candidates = @()
    if ($skip) {
        $key = "$node|$($words[-1])"
        if ($choices.ContainsKey($key)) { $candidates = $choices[$key] }
    }
    elseif ($ended) { return }
    elseif ($wordToComplete.StartsWith('-')) {
        if ($opts.ContainsKey($node)) { $candidates = $opts[$node] }
    }
    else {
        if ($sub.ContainsKey($node)) { $candidates += $sub[$node] }
        if ($choices.ContainsKey("$node|")) { $candidates += $choices["$node|"] }
    }
    foreach ($c in $candidates) {
        if (-not $c.StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) { continue }
        $tip = $c
        if ($desc.ContainsKey("$node|$c") -and $desc["$node|$c"] -ne '') { $tip = $desc["$node|$c"] }
        [System.Management.Automation.CompletionResult]::new($c, $c, 'ParameterValue', $tip)
    }
}
)PS";
  return out.str();
}

}  // namespace

// The root's name, such as "quelt", is the first path; every other path extends it, which matches
// the node each script starts its walk from.
std::vector<CompletionCommand> completion_model(CLI::App& root) {
  std::vector<CompletionCommand> model;
  walk(&root, root.get_name(), {}, model);
  return model;
}

// The tables are rebuilt on every call; the trailing "" only answers a value outside the listed
// shells.
std::string completion_script(Shell shell, const std::vector<CompletionCommand>& model) {
  Tables t = tables_of(model);
  switch (shell) {
    case Shell::Bash: return bash_script(t);
    case Shell::Elvish: return elvish_script(t);
    case Shell::Fish: return fish_script(t);
    case Shell::Powershell: return powershell_script(t);
    case Shell::Zsh: return zsh_script(t);
  }
  return "";
}

// The name shown to people, with its usual capitalisation, unlike the lower-case script headers.
const char* shell_display_name(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "Bash";
    case Shell::Elvish: return "Elvish";
    case Shell::Fish: return "Fish";
    case Shell::Powershell: return "PowerShell";
    case Shell::Zsh: return "Zsh";
  }
  return "";
}

}  // namespace quelt
