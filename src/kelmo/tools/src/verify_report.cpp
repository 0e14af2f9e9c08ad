// The verify report as text for a person and as JSON for scripts.

#include <sstream>

#include "kelmo/tools/verify.h"
#include "tool_support.h"

namespace kelmo::tools {
namespace {

// Only n == 1 takes the singular, so zero reads as a plural: 0 gives "0 bytes", 1 gives "1 byte".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Adds to the place only the details the problem has. A length is looked at only when there is an
// offset, and a length of 0 is left out. With where "header", offset 12 and length 4 the result is
// "header, offset 12 (4 bytes)".
std::string location(const Problem& p) {
  std::string out = p.where;
  if (p.offset) {
    out += ", offset " + std::to_string(*p.offset);
    if (p.length && *p.length > 0) out += " (" + plural(*p.length, "byte", "bytes") + ")";
  }
  return out;
}

// Each section is optional and tested on its own, so a damaged file can show its history but no
// state, for example. The caller decides whether the facts are printed at all.
void write_facts(std::ostream& os, const VerifyReport& r) {
  // Pads the label to 18 characters so that the values line up: "size:" has 5 and gets 13 spaces.
  // "duplicate blocks:" has 17 and keeps one space; a label of 18 or more would run into its
  // value.
  auto line = [&](std::string_view label, const std::string& value) {
    os << "  " << label;
    for (std::size_t i = label.size(); i < 18; ++i) os << ' ';
    os << value << "\n";
  };
  line("size:", plural(r.bytes, "byte", "bytes"));
  if (r.workspace) {
    const WorkspaceFacts& w = *r.workspace;
    // A missing schema version is printed as "none", while a missing page or block count drops its
    // whole line.
    line("schema version:", w.schema_version ? std::to_string(*w.schema_version) : "none");
    // The index page is shown only as part of the page count, so without a count its id does not
    // appear in the text.
    if (w.pages)
      line("pages:", std::to_string(*w.pages) +
                         (w.index_page_id ? " (index page \"" + *w.index_page_id + "\")" : ""));
    if (w.blocks) line("blocks:", std::to_string(*w.blocks));
  }
  if (r.history) {
    const HistoryFacts& h = *r.history;
    line("history:", plural(h.changes, "change", "changes") + ", " +
                         plural(h.operations, "operation", "operations") + " in " +
                         plural(h.change_blocks, "change block", "change blocks") +
                         "; history table " + plural(h.table_bytes, "byte", "bytes"));
    line("peers:", std::to_string(h.peers.size()));
    if (h.pending.empty()) {
      line("pending changes:", "none");
    } else {
      // Joins the ranges on one line, with both bounds printed as stored: peer 7 with start 3 and
      // end 5 reads "peer 7 operations 3..5".
      std::string ranges;
      for (const PendingRange& p : h.pending) {
        if (!ranges.empty()) ranges += ", ";
        ranges += "peer " + std::to_string(p.peer) + " operations " + std::to_string(p.start) +
                  ".." + std::to_string(p.end);
      }
      line("pending changes:", ranges);
    }
  }
  if (r.state) {
    line("state:", plural(r.state->containers, "container", "containers") + "; state table " +
                       plural(r.state->table_bytes, "byte", "bytes"));
  }
  // The workspace is visited a second time so that its findings follow the history and state
  // lines.
  if (r.workspace) {
    const WorkspaceFacts& w = *r.workspace;
    // Tied to the page count so that "none" is not claimed when the pages were not counted. The
    // entries below are listed either way.
    if (w.pages)
      line("duplicate blocks:",
           w.duplicates.empty() ? "none" : std::to_string(w.duplicates.size()));
    for (const auto& d : w.duplicates) {
      os << "    page " << d.page_id << " (\"" << d.page_title << "\"): " << d.reason << ", block "
         << d.first_block_id << " [" << d.first_container_id << "] and block "
         << d.duplicate_block_id << " [" << d.duplicate_container_id << "]\n";
    }
    if (!w.repairs.empty()) {
      os << "  a bridge opening it repairs:\n";
      for (const auto& repair : w.repairs) os << "    " << repair << "\n";
    }
  }
}

}  // namespace

// A healthy file gets the full facts. A damaged one lists its problems first, then either the
// facts under a heading or, when the contents were not read, just the size. Notes close the report
// in both cases.
std::string verify_report_text(const VerifyReport& r) {
  std::ostringstream os;
  os << r.file << ": " << (r.healthy() ? "healthy" : "damaged") << "\n";
  if (!r.healthy()) {
    for (const Problem& p : r.problems) os << "  " << location(p) << ": " << p.message << "\n";
    if (!r.contents_read) {
      // write_facts is not called on this path, so the size is written here, with its 13 spaces
      // typed out to match the column used there.
      os << "  size:             " << plural(r.bytes, "byte", "bytes") << "\n";
    } else {
      os << "what could still be read:\n";
    }
  }
  if (r.healthy() || r.contents_read) write_facts(os, r);
  for (const auto& note : r.notes) os << "note: " << note << "\n";
  // Filtering the finished text once covers the file name, messages, page titles and notes
  // together. Newlines pass the filter, so the line layout survives.
  return terminal_safe(os.str());
}

// ordered_json keeps keys in the order they are assigned, so the order of the statements is the
// order of the output. Absent values are written as null instead of being dropped, so a script
// finds the same keys in every report.
nlohmann::ordered_json verify_report_json(const VerifyReport& r) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["file"] = r.file;
  j["bytes"] = r.bytes;
  j["status"] = r.healthy() ? "healthy" : "damaged";
  j["loads"] = r.loads;
  j["contents_read"] = r.contents_read;
  // Set to an array up front so that a report without problems gives [] and not null.
  j["problems"] = ordered_json::array();
  for (const Problem& p : r.problems) {
    ordered_json e;
    e["where"] = p.where;
    e["message"] = p.message;
    // Both arms of the conditional need one type, hence the explicit ordered_json around the value
    // and around nullptr.
    e["offset"] = p.offset ? ordered_json(*p.offset) : ordered_json(nullptr);
    e["length"] = p.length ? ordered_json(*p.length) : ordered_json(nullptr);
    j["problems"].push_back(std::move(e));
  }
  j["notes"] = r.notes;
  // Peer ids are 64-bit: written as decimal strings, which every JSON reader keeps exact.
  if (r.history) {
    const HistoryFacts& h = *r.history;
    ordered_json history;
    history["table_bytes"] = h.table_bytes;
    history["change_blocks"] = h.change_blocks;
    history["changes"] = h.changes;
    history["operations"] = h.operations;
    // As with problems, an empty list must still come out as []. In the loops below, a braced list
    // of pairs that each start with a string becomes an object, such as {"peer": "7", "end": 3}.
    history["peers"] = ordered_json::array();
    for (const PeerHistory& p : h.peers)
      history["peers"].push_back({{"peer", std::to_string(p.peer)}, {"end", p.end}});
    history["pending"] = ordered_json::array();
    for (const PendingRange& p : h.pending)
      history["pending"].push_back(
          {{"peer", std::to_string(p.peer)}, {"start", p.start}, {"end", p.end}});
    j["history"] = std::move(history);
  } else {
    j["history"] = nullptr;
  }
  if (r.state) {
    j["state"] = {{"table_bytes", r.state->table_bytes}, {"containers", r.state->containers}};
  } else {
    j["state"] = nullptr;
  }
  if (r.workspace) {
    const WorkspaceFacts& w = *r.workspace;
    ordered_json ws;
    ws["schema_version"] =
        w.schema_version ? ordered_json(*w.schema_version) : ordered_json(nullptr);
    // Written independently of the page count, unlike in the text report.
    ws["index_page_id"] = w.index_page_id ? ordered_json(*w.index_page_id) : ordered_json(nullptr);
    ws["pages"] = w.pages ? ordered_json(*w.pages) : ordered_json(nullptr);
    ws["blocks"] = w.blocks ? ordered_json(*w.blocks) : ordered_json(nullptr);
    ws["duplicates"] = ordered_json::array();
    for (const auto& d : w.duplicates) {
      ordered_json e;
      e["page_id"] = d.page_id;
      e["page_title"] = d.page_title;
      e["reason"] = d.reason;
      // The position and the text preview of a duplicate are given only here; the text report
      // leaves them out.
      e["position"] = d.position ? ordered_json(*d.position) : ordered_json(nullptr);
      e["first_block_id"] = d.first_block_id;
      e["first_container_id"] = d.first_container_id;
      e["duplicate_block_id"] = d.duplicate_block_id;
      e["duplicate_container_id"] = d.duplicate_container_id;
      e["text_preview"] = d.text_preview;
      ws["duplicates"].push_back(std::move(e));
    }
    ws["repairs"] = w.repairs;
    j["workspace"] = std::move(ws);
  } else {
    j["workspace"] = nullptr;
  }
  return j;
}

}  // namespace kelmo::tools
