// The command line: `kelmo-workspace COMMAND [OPTIONS] ARGUMENTS`, with --help for the tool and
// for each command, --version, and the exit statuses of cli.h.

#include "kelmo/tools/cli.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string_view>

#include "commands.h"
#include "kelmo/tools/verify.h"
#include "tool_support.h"

namespace kelmo::tools {
namespace {

// Turns an argument list into one subcommand call and an exit status. run_cli answers the
// tool-wide words first, then looks the command up in kCommands, whose row decides how many
// operands are allowed, whether --json is accepted, and what help and usage errors print. Options
// are separated from operands and the counts checked before a command runs, so a malformed command
// line is refused before any file is touched. Results and errors go to the streams passed in, but
// the progress line is drawn on the process's own stderr.
constexpr std::string_view kOverview = R"(Usage: kelmo-workspace COMMAND [OPTIONS] ARGUMENTS
       kelmo-workspace --help | --version

Looks after a Kelmo workspace: its data directory holds workspace.zuvo, the file a bridge
keeps the pages in. Nothing here stops a bridge that runs on the same data directory.

Commands:
  verify FILE                      check a workspace file; say what it holds or what is wrong
  export-markdown DATA_DIR OUT_DIR write every page as a Markdown file
  import-markdown DATA_DIR FILE... make one page of each Markdown file
  backup DATA_DIR OUT_FILE         copy the workspace file safely and check the copy
  dump DATA_DIR                    write the workspace's pages as JSON

Run 'kelmo-workspace COMMAND --help' for what a command does and its options.

Exit status: 0 done (a healthy file), 1 failed (a damaged file), 2 wrong usage or a file that
cannot be read.
)";

// The argument limits count operands only, so --json does not use one up. The views point at
// string literals, so a pointer to a row stays valid for the whole run.
struct Command {
  std::string_view name;
  // Also read by run_cli to name missing operands: words are split at single spaces, optional ones
  // must begin with "[", and the required ones must stand in operand order.
  std::string_view usage;  // the arguments after the name
  std::size_t min_args;
  std::size_t max_args;  // SIZE_MAX: any number
  bool takes_json;
  std::string_view help;
};

// A new row is enough for lookup, help and argument checks, but the call itself is chosen by name
// at the end of run_cli, and the list in kOverview is kept by hand.
constexpr Command kCommands[] = {
    {"verify", "[--json] FILE", 1, 1, true,
     R"(Checks a workspace file (workspace.zuvo or a backup of it) the way a bridge reads it, and
more: the envelope and its checksum, the history and state tables block by block, every change
block and every state entry, the engine's own load, a replay of the whole history compared with
the stored state, the schema and the repairs an open would make, every page and block, and
duplicate blocks. The file is only read: it may be in use by a running bridge.

A healthy file: what it holds (pages, blocks, history size, peers, duplicate blocks, pending
changes). A damaged one: each fault, where it lies (the part of the file, its offset in bytes
when known) and what the engine says.

Options:
  --json    the report as one JSON object, for scripts

Exit status: 0 healthy, 1 damaged, 2 wrong usage or a file that cannot be read.
)"},
    {"export-markdown", "DATA_DIR OUT_DIR", 2, 2, false,
     R"(Writes every page of the workspace in DATA_DIR as a CommonMark file in OUT_DIR (made when
missing), named by the page's slug (made unique with -2, -3...). Headings, lists and their
nesting, to-dos ("- [ ]", "- [x]"), quotes, code blocks, dividers, inline code and links are
kept; links between pages are relative links between the files. The index page is index.md; it
ends with a list of links to every other page.

The workspace is read from a copy of its file: a running bridge is not disturbed. Files of
the same names in OUT_DIR are replaced.

Exit status: 0 done, 1 a page or file could not be read or written, 2 wrong usage or no
workspace in DATA_DIR.
)"},
    {"import-markdown", "DATA_DIR FILE...", 2, SIZE_MAX, false,
     R"(Makes one page of each Markdown FILE in the workspace in DATA_DIR (a new workspace when it
has none). The page's title is the file's first level-1 heading, else the file's name without
its extension; a file titled "Index" goes into the index page. Headings, paragraphs, bulleted
and numbered lists with their nesting, task items, quotes, code blocks, thematic breaks, inline
code and links are kept; links to other files of the same import become links to their pages,
and a paragraph of just [[Title]] links to the page of that title. What a page cannot hold
(tables, images, HTML, emphasis) is kept as text and named on standard error with its line.

The pages are written under the workspace's file lock as every edit is: a bridge running on
DATA_DIR merges them and tells its host.

Exit status: 0 done, 1 the workspace could not be opened or a page not stored, 2 wrong usage or
a FILE that cannot be read (nothing is imported then).
)"},
    {"backup", "DATA_DIR OUT_FILE", 2, 2, false,
     R"(Copies DATA_DIR/workspace.zuvo to OUT_FILE, taken under the workspace's file lock so that
no save is caught half-way (a running bridge waits only for the read), and written atomically:
OUT_FILE is either the old file or the whole copy. The copy is then checked as verify checks a
file, and its report printed.

Exit status: 0 the copy is healthy, 1 it is damaged or could not be written, 2 wrong usage or no
workspace in DATA_DIR.
)"},
    {"dump", "DATA_DIR", 1, 1, false,
     R"(Writes the workspace in DATA_DIR as one JSON object on standard output: "workspace_id",
"index_page_id", "all_pages" and "recent_pages" (page summaries, as a bridge's host sees them)
and "pages" (every page's full view with its blocks). It is read from a copy of the file: a
running bridge is not disturbed.

Exit status: 0 done, 1 the workspace or a page could not be read, 2 wrong usage or no workspace
in DATA_DIR.
)"},
};

// The match is exact and case-sensitive; null means there is no such command.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void write_command_help(const Command& c, std::ostream& out) {
  out << "Usage: kelmo-workspace " << c.name << " " << c.usage << "\n\n" << c.help;
}

// The result is kExitUsage in both cases, so callers can return the call directly. A null `c`
// sends the user to the tool's general help. `message` is printed as it stands, so text taken from
// arguments goes through terminal_safe first.
int usage_error(std::ostream& err, const std::string& message, const Command* c) {
  err << "kelmo-workspace: " << message << "\n";
  if (c) {
    err << "Usage: kelmo-workspace " << c->name << " " << c->usage << "\n"
        << "Try 'kelmo-workspace " << c->name << " --help'.\n";
  } else {
    err << "Try 'kelmo-workspace --help'.\n";
  }
  return kExitUsage;
}

int verify(const std::filesystem::path& file, bool json, std::ostream& out, std::ostream& err) {
  auto bytes = read_input_file(file);
  if (!bytes) {
    std::error_code ec;
    // Tried only after the read has failed, to turn a data directory given by mistake into a hint
    // naming the file inside it. Filesystem errors land in `ec` and count as "no", which falls
    // back to the read's own message.
    if (std::filesystem::is_directory(file, ec) &&
        std::filesystem::exists(file / "workspace.zuvo", ec)) {
      err << "kelmo-workspace: " << shown(file) << ": is a data directory; verify its file "
          << shown(file / "workspace.zuvo") << "\n";
      return kExitUsage;
    }
    err << "kelmo-workspace: " << bytes.error().message << "\n";
    return bytes.error().status;
  }
  Progress progress = Progress::on_terminal(stderr);
  const VerifyReport report = verify_snapshot(*bytes, file.string(), progress);
  if (json) {
    // dump() would throw on text that is not valid UTF-8, which a damaged file or an odd file name
    // can bring into the report; the replace handler writes U+FFFD instead.
    out << verify_report_json(report).dump(2, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  } else {
    out << verify_report_text(report);
  }
  // Damage is reported on `out` like any other result; only the status tells a script that the
  // file is not healthy.
  return report.healthy() ? kExitOk : kExitFailure;
}

}  // namespace

std::string tool_version() { return KELMO_VERSION; }

int verify_command(const std::filesystem::path& file, bool json, std::ostream& out,
                   std::ostream& err) {
  return verify(file, json, out, err);
}

// `args` starts at the command word, without the program name.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage_error(err, "no command given", nullptr);
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    // "help backup" prints that command's help, while "--help backup" ignores the second word and
    // prints the general text, as "help" alone does.
    if (args.size() >= 2 && first == "help") {
      if (const Command* c = find_command(args[1])) {
        write_command_help(*c, out);
        return kExitOk;
      }
      return usage_error(err, "unknown command '" + terminal_safe(args[1]) + "'", nullptr);
    }
    out << kOverview;
    return kExitOk;
  }
  if (first == "--version" || first == "-V") {
    out << "kelmo-workspace " << tool_version() << "\n";
    return kExitOk;
  }
  const Command* command = find_command(first);
  if (!command) {
    if (first.starts_with("-"))
      return usage_error(err, "unknown option '" + terminal_safe(first) + "'", nullptr);
    return usage_error(err, "unknown command '" + terminal_safe(first) + "'", nullptr);
  }

  bool json = false;
  // Set by a first "--", after which each argument is an operand: "verify -- --json" checks a file
  // named "--json".
  bool options_done = false;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Answered as soon as it is reached, before operands are counted, so "backup --help" works
    // without any. An unknown option standing earlier is reported instead.
    if (!options_done && (a == "--help" || a == "-h")) {
      write_command_help(*command, out);
      return kExitOk;
    }
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    // For a command that does not take it, --json falls through to the unknown-option error below.
    if (!options_done && a == "--json" && command->takes_json) {
      json = true;
      continue;
    }
    // A lone "-" has size 1 and is kept as an operand.
    if (!options_done && a.size() > 1 && a.starts_with("-"))
      return usage_error(err, "unknown option '" + terminal_safe(a) + "'", command);
    operands.push_back(a);
  }
  if (operands.size() < command->min_args) {
    // The names of the operands still missing, from the usage line ("[--json] FILE" -> FILE).
    std::vector<std::string> names;
    std::string_view rest = command->usage;
    while (!rest.empty()) {
      // find gives npos at the last word; the clamp makes that word run to the end of the text.
      const std::size_t end = std::min(rest.find(' '), rest.size());
      std::string_view word = rest.substr(0, end);
      if (!word.starts_with("[")) names.emplace_back(word);
      // Drops the word and the space after it. The last word has no space, so for "FILE" the end
      // is 4 and min(5, 4) removes just 4; remove_prefix past the size would be undefined.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    std::string missing;
    // Starts at the first operand not given: "backup DATA" has one operand, so names[0] is skipped
    // and the message says "missing OUT_FILE".
    for (std::size_t i = operands.size(); i < command->min_args && i < names.size(); ++i)
      missing += (missing.empty() ? "" : " ") + names[i];
    return usage_error(err, "missing " + missing, command);
  }
  if (operands.size() > command->max_args) return usage_error(err, "too many arguments", command);
  // A quoted but unset shell variable arrives as an empty string; it is refused here, before it
  // becomes an empty path.
  for (const std::string& o : operands)
    if (o.empty()) return usage_error(err, "an empty argument names no file", command);

  // The count checks above guarantee that the operands indexed below exist; lowering a row's
  // min_args would break that.
  const std::string_view name = command->name;
  if (name == "verify") return verify(operands[0], json, out, err);
  if (name == "export-markdown") return export_markdown_command(operands[0], operands[1], out, err);
  if (name == "import-markdown") {
    // The first operand is the data directory. With min_args at 2, at least one file is left for
    // this list.
    std::vector<std::filesystem::path> files(operands.begin() + 1, operands.end());
    return import_markdown_command(operands[0], files, out, err);
  }
  if (name == "backup") return backup_command(operands[0], operands[1], out, err);
  // Reached without a name test, so a command that has no branch above would run as dump.
  return dump_command(operands[0], out, err);
}

}  // namespace kelmo::tools
