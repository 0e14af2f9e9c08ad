// The API reference documents exactly the commands of the command table: one "### `name`"
// heading per command in its "## Commands" section.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kelmo/bridge/commands.h"

namespace kelmo::bridge {
namespace {

// Keeps a missing section apart from an empty one, and counts repeated names so that the test can
// report duplicates.
struct CommandHeadings {
  bool section_found = false;
  std::multiset<std::string> names;
  // Level-3 headings of the section that do not have the form of a command heading.
  std::vector<std::string> malformed;
};

// Reads the level-3 headings of the "## Commands" section, skipping fenced code.
CommandHeadings command_headings(std::istream& in) {
  CommandHeadings out;
  bool in_section = false;
  bool in_fence = false;
  for (std::string line; std::getline(in, line);) {
    // A line starting with three backticks toggles the fence, so sample headings inside code are
    // not counted and cannot end the section.
    if (line.rfind("```", 0) == 0) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (line == "## Commands") {
      in_section = out.section_found = true;
      continue;
    }
    // A heading of level 1 or 2 closes the section. A level 3 heading does not match either
    // prefix, since its third character is a hash and not a space.
    if (line.rfind("# ", 0) == 0 || line.rfind("## ", 0) == 0) {
      in_section = false;
      continue;
    }
    if (!in_section || line.rfind("### ", 0) != 0) continue;
    const std::string heading = line.substr(4);
    // Needs a non-empty name between two backticks, with the closing one last and no other in
    // between; two quoted names in one heading therefore count as malformed.
    const bool quoted = heading.size() > 2 && heading.front() == '`' && heading.back() == '`' &&
                        heading.find('`', 1) == heading.size() - 1;
    if (quoted) {
      out.names.insert(heading.substr(1, heading.size() - 2));
    } else {
      out.malformed.push_back(line);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Compares both ways, so a command added to the table without a heading fails, as does a heading
// left behind after its command is gone.
TEST(ApiDocs, DocumentEveryCommandOfTheTableAndNoOther) {
  std::ifstream file(KELMO_API_DOCS);
  ASSERT_TRUE(file) << "cannot read " << KELMO_API_DOCS;
  const CommandHeadings documented = command_headings(file);
  ASSERT_TRUE(documented.section_found) << KELMO_API_DOCS << " has no \"## Commands\" section";

  std::set<std::string> table;
  for (std::string_view name : command_names()) table.emplace(name);
  // With an empty table, the check for undocumented commands would pass without testing anything.
  ASSERT_FALSE(table.empty());

  std::vector<std::string> undocumented, unknown, repeated;
  for (const auto& name : table) {
    if (documented.names.count(name) == 0) undocumented.push_back(name);
  }
  // Jumping to upper_bound skips the equal copies, so a name that occurs three times is listed
  // once.
  for (auto it = documented.names.begin(); it != documented.names.end();
       it = documented.names.upper_bound(*it)) {
    if (table.count(*it) == 0) unknown.push_back(*it);
    if (documented.names.count(*it) > 1) repeated.push_back(*it);
  }
  EXPECT_TRUE(undocumented.empty()) << "commands without a heading: " << joined(undocumented);
  EXPECT_TRUE(unknown.empty()) << "headings naming no command: " << joined(unknown);
  EXPECT_TRUE(repeated.empty()) << "commands documented twice: " << joined(repeated);
  EXPECT_TRUE(documented.malformed.empty())
      << "headings in the commands section that are not \"### `name`\": "
      << joined(documented.malformed);
}

}  // namespace
}  // namespace kelmo::bridge
