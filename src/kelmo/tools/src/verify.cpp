// Checks a workspace file layer by layer, so that a damaged one is reported where it is damaged:
//
//   offset 0    "zuvo" | 12 zero bytes | xxHash32 of bytes[20..] | mode (00 03 = snapshot)
//   offset 22   L1:u32le | history table (L1 bytes) | L2:u32le | state table (L2 bytes)
//               | L3:u32le | shallow-root state (L3 bytes, empty)
//   each table  "ZUVO" 00 | data blocks (payload, xxHash32) ... | block index | index offset
//   history     change blocks under 12-byte ids, "vv" (version vector), "fr" (frontiers)
//   state       one entry per container under its id, "fr" when the state is of another version
//
// The engine's own readers judge every layer; this file only walks them in order, keeps the
// offsets and names what failed. After the layers, the engine loads the file as a bridge does,
// the history is replayed into a fresh document and compared with the stored state, and the
// workspace inside is checked as opening it would check it, on the loaded copy in memory.

#include "kelmo/tools/verify.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "block_codec.h"
#include "kelmo/core/doc_schema.h"
#include "zuvo/encoding.h"
#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/kv/block.h"
#include "zuvo/kv/sstable.h"

namespace kelmo::tools {
namespace {

using zuvo::ByteView;

constexpr std::size_t kHeaderSize = zuvo::encoding::kHeaderSize;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters; the caller makes sure that four bytes can be read. 10 00 00 00 gives 16.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string hex32(std::uint32_t v) {
  // "0x", eight digits and the terminator take 11 of the 16 characters.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string hex_bytes(ByteView bytes) {
  std::string out;
  char text[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(text, sizeof text, "%02x", bytes[i]);
    if (i > 0) out += ' ';
    out += text;
  }
  return out;
}

// What a file that is not a workspace file seems to be, from its first bytes.
std::string describe_foreign_start(ByteView bytes) {
  // The size is compared first, so a file shorter than the magic is not read past its end.
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  if (starts("\x1f\x8b")) return "the bytes of a gzip archive";
  if (starts("PK\x03\x04")) return "the bytes of a zip archive";
  if (starts("%PDF")) return "the bytes of a PDF document";
  // The explicit length keeps the zero byte that ends this magic; a view made from the literal
  // alone would stop before it.
  if (starts(std::string_view("SQLite format 3\0", 16))) return "the bytes of an SQLite database";
  if (starts("\x89PNG")) return "the bytes of a PNG image";
  // Upper case marks a single table. The lower-case "zuvo" of a whole file cannot arrive here,
  // because check_envelope asks only after that comparison has failed.
  if (starts("ZUVO")) return "the bytes of a bare table, not of a whole workspace file";
  const std::size_t n = std::min<std::size_t>(bytes.size(), 24);
  // Bytes from 0x80 up do not count against text, since they may be parts of UTF-8 characters.
  // They are shown as one question mark per byte below, so a two-byte letter appears as two.
  bool text = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = bytes[i];
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') text = false;
    if (c == 0x7f) text = false;
  }
  if (text) {
    std::string shown;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(bytes[i]);
      // Line breaks and tabs become spaces, which keeps the message on one line.
      if (c == '\n' || c == '\r' || c == '\t') {
        shown += ' ';
      } else if (static_cast<std::uint8_t>(c) < 0x80) {
        shown += c;
      } else {
        shown += '?';
      }
    }
    return "text (\"" + shown + (bytes.size() > n ? "...\")" : "\")");
  }
  return "the bytes " + hex_bytes(bytes.first(std::min<std::size_t>(bytes.size(), 4)));
}

std::string id_text(const zuvo::ID& id) {
  return "peer " + std::to_string(id.peer) + " from counter " + std::to_string(id.counter);
}

// A key that does not parse as a container id is shown by its first 16 bytes at most, so damage in
// the key itself still gets a name in the report.
std::string container_text(ByteView key) {
  auto id = zuvo::ContainerID::from_bytes(key);
  if (id) return id->to_string();
  return "key " + hex_bytes(key.first(std::min<std::size_t>(key.size(), 16)));
}

// Checks one file in one run(). Each stage leaves members for the later ones: check_envelope sets
// body_, check_sections cuts the table sections out of it, and the table checks keep the frontiers
// that replay() compares. Findings go straight into the caller's report, which must outlive this
// object, as must the progress line.
class Checker {
 public:
  Checker(std::shared_ptr<const std::vector<std::uint8_t>> file, VerifyReport& report,
          Progress& progress)
      : file_(std::move(file)), bytes_(*file_), report_(report), progress_(progress) {}

  void run();

 private:
  // table is null both for an empty section and for an unreadable index; check_history tells the
  // two apart by the section's size.
  struct Table {
    std::shared_ptr<const zuvo::kv::SsTable> table;
    // Decoded blocks, null where a block failed.
    std::vector<std::shared_ptr<const zuvo::kv::Block>> blocks;
  };

  void problem(std::string where, std::string message, std::optional<std::uint64_t> offset = {},
               std::optional<std::uint64_t> length = {}) {
    report_.problems.push_back(Problem{std::move(where), std::move(message), offset, length});
  }
  // Subtracts pointers, so the part must be a view into bytes_ and not a copy of its bytes.
  std::size_t offset_of(ByteView part) const {
    return static_cast<std::size_t>(part.data() - bytes_.data());
  }

  // False from this or the next check ends the run, because the following layer could not be
  // located.
  bool check_envelope();
  bool check_sections();
  Table read_table(std::string_view name, ByteView section);
  void check_history(const Table& table, ByteView section);
  void check_state(const Table& table, ByteView section);
  // Loads `bytes` (the file, or its body sealed again) and checks what it holds.
  void load(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, bool as_stored);
  void replay(const zuvo::ZuvoDoc& doc);
  void check_workspace(zuvo::ZuvoDoc& doc);

  // Declared before bytes_, which is initialised from it and stays valid as long as this pointer
  // holds the vector. It must not be null.
  std::shared_ptr<const std::vector<std::uint8_t>> file_;
  ByteView bytes_;
  VerifyReport& report_;
  Progress& progress_;

  // Everything after the header; run() seals it again when the checksum is the only thing wrong.
  ByteView body_;
  ByteView history_section_;
  // Unset when the snapshot carries no state; run() then skips the state table.
  std::optional<ByteView> state_section_;
  // A mismatch turns this false without stopping the walk, so the tables can still show where the
  // damage lies.
  bool checksum_ok_ = true;
  // Set only from an "fr" entry that could be read. If either of the two is unset, replay() takes
  // the state to be at the history's end and compares it.
  std::optional<zuvo::Frontiers> history_frontiers_;
  std::optional<zuvo::Frontiers> state_frontiers_;
};

// Goes from the crudest test to the finest, so the message names the plainest cause: empty,
// foreign, cut short, wrong mode, then checksum. All failures return false except the checksum
// mismatch, which is recorded while the body is still handed on.
bool Checker::check_envelope() {
  if (bytes_.empty()) {
    problem("file",
            "empty (0 bytes): it holds no workspace; a bridge would start a new, empty workspace "
            "in its place");
    return false;
  }
  // A file of fewer than four bytes is compared as far as it goes: "zu" passes here and is
  // reported below as cut short, while "zx" is reported as foreign.
  const std::size_t magic_len = std::min<std::size_t>(bytes_.size(), 4);
  if (std::memcmp(bytes_.data(), "zuvo", magic_len) != 0) {
    problem("header",
            "not a workspace file: it starts with " + describe_foreign_start(bytes_) +
                " where a workspace file starts with \"zuvo\"",
            0, magic_len);
    return false;
  }
  if (bytes_.size() < kHeaderSize) {
    problem("header",
            "cut short: " + std::to_string(bytes_.size()) +
                " bytes, fewer than the 22 of the header alone",
            0, bytes_.size());
    return false;
  }
  // The mode is stored high byte first, unlike the little-endian lengths and checksum: 00 03 gives
  // 3, not 768.
  const unsigned mode = (static_cast<unsigned>(bytes_[20]) << 8) | bytes_[21];
  switch (mode) {
    case 3:
      break;
    case 4:
      problem("header", "an update stream (mode 4 at offset 20), not a workspace snapshot", 20, 2);
      return false;
    case 1:
    case 2:
      problem("header",
              "written in an outdated encoding (mode " + std::to_string(mode) +
                  " at offset 20) that this version no longer reads",
              20, 2);
      return false;
    case 255:
      problem("header", "mode 255 (\"Auto\") at offset 20, a placeholder that no writer stores", 20,
              2);
      return false;
    default:
      problem("header",
              "mode " + std::to_string(mode) +
                  " at offset 20 is unknown: a newer encoding than this version reads, or "
                  "damage",
              20, 2);
      return false;
  }

  // The header is parsed twice. This call verifies the checksum; the later one leaves it aside, so
  // a file that fails only here still yields its body. An error of another kind ends the check
  // now.
  auto checked = zuvo::encoding::parse_header_and_body(bytes_, /*check_checksum=*/true);
  if (!checked && !checked.error().is(zuvo::ZuvoError::Kind::DecodeChecksumMismatchError)) {
    problem("header", checked.error().message(), 0, kHeaderSize);
    return false;
  }
  if (!checked) {
    checksum_ok_ = false;
    // The checksum sits at offsets 16 to 19 and covers everything from 20 on, the two mode bytes
    // included. The size test above guarantees at least 22 bytes, so the covered length is 2 or
    // more.
    const std::uint32_t stored = le32(bytes_.data() + 16);
    const std::uint32_t computed =
        XXH32(bytes_.data() + 20, bytes_.size() - 20, zuvo::encoding::kXxhSeed);
    problem("header",
            "checksum mismatch: the header holds " + hex32(stored) + ", the " +
                std::to_string(bytes_.size() - 20) + " bytes from offset 20 on give " +
                hex32(computed) + "; the file was changed or cut after it was written",
            16, 4);
  }
  // These bytes lie before offset 20 and so outside the checksum; a change in them would not show
  // up in the comparison above.
  if (std::any_of(bytes_.begin() + 4, bytes_.begin() + 16, [](std::uint8_t b) { return b != 0; }))
    report_.notes.push_back(
        "bytes 4 to 15 of the header are not zero as written; readers ignore them");
  auto parsed = zuvo::encoding::parse_header_and_body(bytes_, /*check_checksum=*/false);
  if (!parsed) {
    problem("header", parsed.error().message(), 0, kHeaderSize);
    return false;
  }
  body_ = parsed->body;
  return true;
}

// Splits the body into its sections. When the engine's parser refuses, the length prefixes are
// walked again by hand to find the one at fault, and the parser's own message is used only if that
// walk finds nothing.
bool Checker::check_sections() {
  auto views = zuvo::encoding::parse_snapshot_views(body_);
  if (!views) {
    // Find the length prefix that runs past the end, to say which.
    static constexpr const char* kNames[] = {"history table", "state table", "shallow-root state"};
    // Counted from the start of the file, not of the body, so positions can be reported as they
    // are. The first length begins right after the header, at 22.
    std::size_t pos = kHeaderSize;
    bool located = false;
    for (const char* name : kNames) {
      // Cannot wrap: pos moves on only by a length that was found to fit, so it never passes the
      // end of the file.
      const std::size_t left = bytes_.size() - pos;
      if (left < 4) {
        problem(std::string("length of the ") + name,
                left == 0 ? std::string("the file ends where this 4-byte length should begin: it "
                                        "is cut short")
                          : "the file ends " + std::to_string(left) +
                                " bytes into this 4-byte length: it is cut short",
                pos, left);
        located = true;
        break;
      }
      const std::uint64_t len = le32(bytes_.data() + pos);
      // At least 4 bytes are left here, so the subtraction holds. With 10 bytes left, a length of
      // 6 fits exactly and 7 is reported.
      if (len > left - 4) {
        problem(std::string("length of the ") + name,
                "says " + std::to_string(len) + " bytes but only " + std::to_string(left - 4) +
                    " follow: the file is cut short or the length is damaged",
                pos, 4);
        located = true;
        break;
      }
      // The 64-bit length keeps this sum from wrapping before it is added.
      pos += 4 + len;
    }
    if (!located) problem("snapshot sections", views.error().message(), kHeaderSize);
    return false;
  }
  history_section_ = views->oplog;
  state_section_ = views->state;
  // The shallow-root section comes last, so the snapshot ends where it ends, even when it is
  // empty.
  const std::size_t end = offset_of(views->shallow) + views->shallow.size();
  if (end < bytes_.size()) {
    report_.notes.push_back(std::to_string(bytes_.size() - end) +
                            " bytes after the last section (from offset " + std::to_string(end) +
                            ") are not part of the snapshot and are ignored");
  }
  if (!views->shallow.empty()) {
    report_.notes.push_back("the snapshot holds a shallow-root state (" +
                            std::to_string(views->shallow.size()) +
                            " bytes), which this program never writes");
  }
  if (!state_section_) {
    report_.notes.push_back(
        "the snapshot carries no state: a bridge computes it from the history when it opens");
  }
  return true;
}

// Decodes a table block by block, so one damaged block does not hide the state of the others. The
// import leaves checksums aside because the loop compares them itself and can then name the block
// and its place. A failed block keeps a null slot, which keeps the indexes in blocks equal to the
// block numbers.
Checker::Table Checker::read_table(std::string_view name, ByteView section) {
  Table out;
  if (section.empty()) return out;  // an empty table is stored as no bytes
  const std::size_t base = offset_of(section);
  auto table =
      zuvo::kv::SsTable::import_all(zuvo::kv::Segment{file_, section}, /*check_checksum=*/false);
  if (!table) {
    problem(std::string(name), "its block index cannot be read: " + table.error().message(), base,
            section.size());
    return out;
  }
  out.table = *table;
  const std::size_t n = out.table->block_count();
  for (std::size_t i = 0; i < n; ++i) {
    progress_.update(std::string("reading the ") + std::string(name), i, n);
    const ByteView stored = out.table->stored_block(i);
    // Block offsets count from the start of the table; adding base makes them file offsets. The
    // history table starts at 26, after the 22-byte header and a 4-byte length, so its block at
    // offset 5 is reported at 31.
    const std::size_t at = base + out.table->block_meta(i).offset;
    const std::string where =
        std::string(name) + ", block " + std::to_string(i + 1) + " of " + std::to_string(n);
    // The last four bytes of a stored block are the checksum of the rest: 104 stored bytes hold
    // 100 of payload.
    const ByteView payload = stored.first(stored.size() - 4);
    if (zuvo::kv::checksum(payload) != le32(stored.data() + payload.size())) {
      problem(where, "checksum mismatch: the block's bytes were changed after it was written", at,
              stored.size());
      out.blocks.push_back(nullptr);
      continue;
    }
    // Reached only when the checksum matches, so a failure here is not a block whose bytes simply
    // changed after writing, and it gets a message of its own.
    auto block =
        zuvo::kv::Block::decode(out.table->stored_block_owner(i), stored, out.table->block_meta(i));
    if (!block) {
      problem(where, "cannot be decoded: " + block.error().message(), at, stored.size());
      out.blocks.push_back(nullptr);
      continue;
    }
    out.blocks.push_back(*block);
  }
  return out;
}

// Decodes every entry of the blocks that could be read, counts the changes and keeps the version
// vector and frontiers. An entry that fails is reported and passed over, so the counts cover only
// what was decoded. The facts are stored in the report whatever was found, and replay() adds to
// them later.
void Checker::check_history(const Table& table, ByteView section) {
  HistoryFacts facts;
  facts.table_bytes = section.size();
  std::optional<zuvo::VersionVector> vv;
  const std::size_t n = table.blocks.size();
  for (std::size_t b = 0; b < n; ++b) {
    progress_.update("checking the history", b, n);
    const auto& block = table.blocks[b];
    // read_table has already reported this block.
    if (!block) continue;
    const std::string in_block = " (history table, block " + std::to_string(b + 1) + ")";
    for (std::size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (value.empty()) continue;  // a deleted entry
      const zuvo::kv::Bytes key = block->key_at(i);
      // The key's length alone tells the kinds apart: a change block's id takes 12 bytes, while
      // the named entries below have two-letter keys.
      if (key.size() == zuvo::ID::kByteSize) {
        auto id = zuvo::ID::from_bytes(key);
        const std::string where =
            "change block of " + (id ? id_text(*id) : hex_bytes(key)) + in_block;
        auto decoded = zuvo::encoding::decode_block(value);
        if (!decoded) {
          problem(where, "cannot be decoded: " + decoded.error().message());
          continue;
        }
        ++facts.change_blocks;
        facts.changes += decoded->changes.size();
        // Changes and operations are separate counts: three changes of lengths 1, 5 and 2 add 3 to
        // the one and 8 to the other.
        for (const auto& change : decoded->changes) facts.operations += change.atom_len();
        continue;
      }
      const std::string name(key.begin(), key.end());
      // "sv" here and "sf" below are read only to see that they decode; their values are not kept.
      if (name == "vv" || name == "sv") {
        auto read = zuvo::encoding::read_vv(value);
        if (!read) {
          problem("version vector (\"" + name + "\")" + in_block,
                  "cannot be read: " + read.error().message());
        } else if (name == "vv") {
          vv = *read;
        }
      } else if (name == "fr" || name == "sf") {
        auto read = zuvo::encoding::read_frontiers(value);
        if (!read) {
          problem("frontiers (\"" + name + "\")" + in_block,
                  "cannot be read: " + read.error().message());
        } else if (name == "fr") {
          history_frontiers_ = *read;
        }
      } else {
        report_.notes.push_back(
            "the history table holds an entry under an unknown key (" +
            hex_bytes(ByteView(key).first(std::min<std::size_t>(key.size(), 8))) +
            "), which readers ignore");
      }
    }
  }
  // A missing key is reported only when every block was read, since it might otherwise sit in a
  // block already reported as damaged. An empty section counts as whole and so draws both
  // messages, while an index that could not be read does not.
  const bool whole =
      (table.table || section.empty()) && std::none_of(table.blocks.begin(), table.blocks.end(),
                                                       [](const auto& b) { return b == nullptr; });
  if (whole && !vv)
    problem("history table", "has no version vector (\"vv\"): the history cannot be placed");
  if (whole && !history_frontiers_)
    problem("history table", "has no frontiers (\"fr\"): the history cannot be placed");
  if (vv) {
    for (const auto& [peer, end] : *vv) facts.peers.push_back(PeerHistory{peer, end});
    // Ordered by peer, so the report does not depend on the order in which the version vector is
    // walked.
    std::sort(facts.peers.begin(), facts.peers.end(),
              [](const PeerHistory& a, const PeerHistory& b) { return a.peer < b.peer; });
  }
  report_.history = std::move(facts);
}

// Walks the table as check_history does, but takes every key other than "fr" for a container's id.
// Only entries that decode are counted as containers.
void Checker::check_state(const Table& table, ByteView section) {
  StateFacts facts;
  facts.table_bytes = section.size();
  const std::size_t n = table.blocks.size();
  for (std::size_t b = 0; b < n; ++b) {
    progress_.update("checking the state", b, n);
    const auto& block = table.blocks[b];
    if (!block) continue;
    const std::string in_block = " (state table, block " + std::to_string(b + 1) + ")";
    for (std::size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (value.empty()) continue;
      const zuvo::kv::Bytes key = block->key_at(i);
      // Tested before the decoding below, because "fr" names no container and would be reported as
      // a damaged one.
      if (key.size() == 2 && key[0] == 'f' && key[1] == 'r') {
        auto read = zuvo::encoding::read_frontiers(value);
        if (!read) {
          problem("state version (\"fr\")" + in_block, "cannot be read: " + read.error().message());
        } else {
          state_frontiers_ = *read;
        }
        continue;
      }
      auto entry = zuvo::encoding::decode_container_entry(key, value);
      if (!entry) {
        problem("state of " + container_text(key) + in_block,
                "cannot be decoded: " + entry.error().message());
        continue;
      }
      ++facts.containers;
    }
  }
  report_.state = facts;
}

// Stops early only while the tables cannot be located; from there on, each table is checked even
// if the one before has problems. The end has three ways: a matching checksum loads the file
// itself, a mismatch as the sole problem loads a resealed copy, and a mismatch with further
// problems loads nothing.
void Checker::run() {
  report_.bytes = bytes_.size();
  if (!check_envelope()) return;
  if (!check_sections()) return;
  const Table history = read_table("history table", history_section_);
  check_history(history, history_section_);
  if (state_section_) {
    const Table state = read_table("state table", *state_section_);
    check_state(state, *state_section_);
  }
  // The mismatch is the one problem that check_envelope can record and still return true, so a
  // count of 1 means that the sections and tables added none. A single bad block makes it 2 and
  // leads to the last branch.
  if (!checksum_ok_ && report_.problems.size() == 1) {
    report_.notes.push_back(
        "no part of the file fails its own check: the damage lies in the checksum field itself "
        "or in bytes that only the checksum covers; the contents shown were read with the checksum "
        "set aside");
    // Sealed again in memory, so that the engine reads what a new checksum would let it read.
    auto resealed = std::make_shared<const std::vector<std::uint8_t>>(zuvo::encoding::encode_with(
        zuvo::EncodeMode::FastSnapshot,
        [&](zuvo::Bytes& out) { out.insert(out.end(), body_.begin(), body_.end()); }));
    load(resealed, /*as_stored=*/false);
    return;
  }
  // Problems in the tables do not prevent this attempt; load() then records a refusal as a note
  // instead of one more problem.
  if (checksum_ok_) {
    load(file_, /*as_stored=*/true);
  } else {
    report_.notes.push_back("a bridge cannot open this file: its checksum does not match");
  }
}

// Lets the engine build a document from the bytes and runs the two checks that need one. A refusal
// ends here, which leaves the workspace facts unset.
void Checker::load(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, bool as_stored) {
  progress_.update("loading", 0, 0);
  auto doc = zuvo::from_snapshot(bytes);
  if (!doc) {
    const std::string message = doc.error().message();
    // Damage found above explains the refusal; otherwise the refusal is the finding.
    if (report_.healthy()) {
      problem("snapshot", "the engine refuses to load it: " + message);
    } else {
      report_.notes.push_back("a bridge cannot open this file: " + message);
    }
    return;
  }
  // A resealed copy sets contents_read but not loads: its contents can be shown, although the file
  // as stored does not open.
  report_.loads = as_stored;
  report_.contents_read = true;
  doc->start_auto_commit();
  // Must come before check_workspace, which repairs the document; after the repairs, the
  // comparison with the replayed history would no longer see the state as stored.
  replay(*doc);
  check_workspace(*doc);
}

// The history, replayed into an empty document, must hold what the version vector claims and
// build the state the file stores.
void Checker::replay(const zuvo::ZuvoDoc& doc) {
  progress_.update("replaying the history", 0, 0);
  // The empty version vector asks for all updates, from the first operation on.
  auto stream = zuvo::export_doc(doc, zuvo::ExportMode::updates(zuvo::VersionVector{}));
  if (!stream) {
    problem("history", "cannot be exported for a replay: " + stream.error().message());
    return;
  }
  // Starts without the stored state, so whatever it holds afterwards comes from the changes alone.
  zuvo::ZuvoDoc fresh;
  auto status = zuvo::import_doc(fresh, *stream);
  if (!status) {
    problem("history", "cannot be replayed: " + status.error().message());
    return;
  }
  // Changes that depend on absent operations are held back by the import and listed here. A range
  // from 10 to 15 of peer 7 reads "peer 7 operations 10..15". The comparisons below still run.
  if (status->pending && report_.history) {
    std::string ranges;
    for (const auto& [peer, range] : *status->pending) {
      report_.history->pending.push_back(PendingRange{peer, range.first, range.second});
      if (!ranges.empty()) ranges += ", ";
      ranges += "peer " + std::to_string(peer) + " operations " + std::to_string(range.first) +
                ".." + std::to_string(range.second);
    }
    problem("history", "changes wait for operations the file does not hold (" + ranges +
                           "): the history has a hole");
  }
  const zuvo::VersionVector claimed = doc.oplog_vv();
  const zuvo::VersionVector held = fresh.oplog_vv();
  // The difference is told from both sides: the first loop finds peers whose claimed end is not
  // the one reached, the second finds peers that the claim leaves out. A claim of 120 for peer 7
  // with changes up to 100 gives "peer 7 up to 120 where the changes reach 100".
  if (claimed != held) {
    std::string differences;
    for (const auto& [peer, end] : claimed) {
      if (held.get(peer) == end) continue;
      if (!differences.empty()) differences += ", ";
      differences += "peer " + std::to_string(peer) + " up to " + std::to_string(end) +
                     " where the changes reach " + std::to_string(held.get(peer));
    }
    for (const auto& [peer, end] : held) {
      if (claimed.try_get(peer)) continue;
      if (!differences.empty()) differences += ", ";
      differences += "peer " + std::to_string(peer) + " missing where the changes reach " +
                     std::to_string(end);
    }
    problem("version vector (\"vv\") of the history table",
            "does not match the changes it stores: " + differences);
  }
  // A state kept at another version than the history's end cannot be compared with it.
  if (state_frontiers_ && history_frontiers_ && !(*state_frontiers_ == *history_frontiers_)) {
    report_.notes.push_back("the stored state is of another version than the history's end");
    return;
  }
  progress_.update("comparing the state with the history", 0, 0);
  const zuvo::ZuvoValue stored = doc.get_deep_value();
  const zuvo::ZuvoValue replayed = fresh.get_deep_value();
  if (stored == replayed) return;
  // Stands in for a side that is not a map, so the roots of the other side are reported as
  // differing. It must live as long as the two pointers below.
  const zuvo::ZuvoMapValue empty;
  const auto* a = stored.as_map() ? stored.as_map() : &empty;
  const auto* b = replayed.as_map() ? replayed.as_map() : &empty;
  // The union of both sides' names, so a root held by only one of them is noticed too. The set
  // also gives the problems a fixed order.
  std::set<std::string> roots;
  for (const auto& [k, _] : *a) roots.insert(k);
  for (const auto& [k, _] : *b) roots.insert(k);
  auto entry = [](const zuvo::ZuvoMapValue* m, const std::string& k) -> const zuvo::ZuvoValue* {
    auto it = m->find(k);
    return it == m->end() ? nullptr : &it->second;
  };
  for (const std::string& root : roots) {
    const zuvo::ZuvoValue* x = entry(a, root);
    const zuvo::ZuvoValue* y = entry(b, root);
    // Both must be present and equal; a root missing on one side goes on to be reported.
    if (x && y && *x == *y) continue;
    // The page map is compared one level deeper, so that the single page that differs is named.
    // Other roots are reported as a whole, and so is this one when a side lacks it or holds
    // something other than a map.
    if (root == kPagesRoot && x && y && x->as_map() && y->as_map()) {
      std::set<std::string> keys;
      for (const auto& [k, _] : *x->as_map()) keys.insert(k);
      for (const auto& [k, _] : *y->as_map()) keys.insert(k);
      for (const std::string& key : keys) {
        const zuvo::ZuvoValue* p = entry(x->as_map(), key);
        const zuvo::ZuvoValue* q = entry(y->as_map(), key);
        if (p && q && *p == *q) continue;
        // One of the two exists, because the key was taken from one of the maps. The history's
        // version gives the title when both do.
        const zuvo::ZuvoValue* known = q ? q : p;
        const zuvo::ZuvoValue* title = known->get_by_key("title");
        std::string label = "page " + key;
        if (title && title->as_string()) label += " (\"" + *title->as_string() + "\")";
        problem(label, p == nullptr   ? "is in the history but missing from the stored state"
                       : q == nullptr ? "is in the stored state but not in the history"
                                      : "the stored state and the history disagree about it");
      }
      continue;
    }
    problem("root container \"" + root + "\"",
            "the stored state and the history disagree about it");
  }
}

// Gives page "Plans" (k1), or page (k1) without a title. The key is kept in both forms, so pages
// with equal titles can be told apart.
std::string page_label(std::string_view key, const std::optional<std::string>& title) {
  std::string out = "page ";
  if (title) out += "\"" + *title + "\" ";
  out += "(" + std::string(key) + ")";
  return out;
}

// Works in two passes around ensure_bootstrap_doc: the first lists what an open would repair, the
// second reads the pages as they stand after the repairs. The repairs change doc itself, so
// nothing that needs the stored contents may run after this method.
void Checker::check_workspace(zuvo::ZuvoDoc& doc) {
  WorkspaceFacts facts;
  doc.set_record_timestamp(true);
  configure_text_styles(doc);
  const zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  facts.schema_version = i64_field(meta, "schema_version");
  facts.index_page_id = string_field(meta, "index_page_id");
  // An unsupported schema ends the check, because the passes below rely on the layout of a
  // supported one. The version and index page id read so far are still reported.
  if (auto valid = validate_supported_schema(doc); !valid) {
    problem("workspace", valid.error().message() + ": a bridge of this version refuses to open it");
    report_.workspace = std::move(facts);
    return;
  }

  // What opening the file would repair, read before repairing the copy in memory.
  if (facts.schema_version != kSchemaVersion) {
    // An absent version also compares unequal to kSchemaVersion; it lands here and gets the second
    // wording.
    facts.repairs.push_back(facts.schema_version
                                ? "schema version " + std::to_string(*facts.schema_version) +
                                      " is brought up to " + std::to_string(kSchemaVersion)
                                : "the schema version is written");
  }
  const zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  std::size_t without_id = 0;
  std::size_t without_position = 0;
  bool index_page_ok = false;
  bool page_without_id = false;
  // The map's walk may not read the document: the entries are taken first.
  auto entries_of = [](const zuvo::ZuvoMap& map) {
    std::vector<std::pair<std::string, std::optional<zuvo::ZuvoMap>>> entries;
    map.for_each([&](std::string_view key, const zuvo::ValueOrContainer& value) {
      entries.emplace_back(std::string(key), value.as_map());
    });
    return entries;
  };
  for (const auto& [key, page] : entries_of(pages)) {
    if (!page) {
      report_.notes.push_back("the entry " + std::string(key) +
                              " of the page map is not a page; readers ignore it");
      continue;
    }
    const auto id = string_field(*page, "id");
    const auto title = string_field(*page, "title");
    // Stays false when the map has no "index" entry at all, so a missing index page and one with a
    // wrong id lead to the same repair line.
    if (key == "index") index_page_ok = id == "index";
    // The index page is exempt, since a missing id there is listed among the repairs. For another
    // page it is a problem, and the flag keeps the duplicate scan below from reporting a failure
    // on top of it.
    if (!id && key != "index") {
      page_without_id = true;
      problem(page_label(key, title),
              "has no \"id\": a bridge refuses to open the workspace (page missing id)");
    } else if (!title) {
      report_.notes.push_back(page_label(key, title) +
                              " has no title; it is left out of every page list");
    }
    // The match is exact: "index" in lower case or a page without a title does not count.
    if (key != "index" && title == "Index")
      facts.repairs.push_back(page_label(key, title) +
                              " is renamed or, when empty, removed: \"Index\" is the index page's");
    const auto list = existing_blocks(*page);
    if (!list) continue;
    for (std::uint32_t i = 0; i < list->len(); ++i) {
      auto element = list->get(i);
      auto block = element ? element->as_map() : std::nullopt;
      if (!block) continue;
      const auto block_id = string_field(*block, "id");
      // An id that is empty or made only of spaces, tabs and line breaks counts as missing,
      // because the search finds no other character in either. A block that also lacks a position
      // is counted in both totals.
      if (!block_id || block_id->find_first_not_of(" \t\r\n") == std::string::npos) ++without_id;
      if (!i64_field(*block, "position")) ++without_position;
    }
  }
  // An id that is not set differs from "index" as well, so it is covered here.
  if (facts.index_page_id != "index")
    facts.repairs.push_back("the index page id is set to \"index\"");
  if (!index_page_ok) facts.repairs.push_back("the index page is recreated or its id corrected");
  if (without_id > 0)
    facts.repairs.push_back(std::to_string(without_id) + " blocks without an id get one");
  if (without_position > 0)
    facts.repairs.push_back(std::to_string(without_position) +
                            " blocks without a position get their list index");

  // Taken right before the repairs, so that a difference afterwards comes from them alone.
  const zuvo::VersionVector before = doc.oplog_vv();
  if (auto repaired = ensure_bootstrap_doc(doc); !repaired) {
    problem("workspace", "the repairs of an open fail: " + repaired.error().message());
    report_.workspace = std::move(facts);
    return;
  }
  // Repairs that write to the document move its version vector. When none of the lines above
  // accounts for that, this general one keeps the report from saying that an open changes nothing.
  if (doc.oplog_vv() != before && facts.repairs.empty())
    facts.repairs.push_back("the workspace's shape is brought up to date");

  auto duplicates = duplicate_block_diagnostics_for_doc(doc);
  if (!duplicates) {
    // With a page already reported for its missing id, a failed scan is passed over in silence.
    if (!page_without_id)
      problem("workspace",
              "the duplicate block scan of an open fails: " + duplicates.error().message());
  } else {
    facts.duplicates = std::move(*duplicates);
  }

  // Every page and block as the host would be shown them.
  const auto entries = entries_of(pages);
  // Set to zero only here, so after an early return the counts stay unset, which differs from a
  // workspace counted and found to have none.
  facts.pages = 0;
  facts.blocks = 0;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    progress_.update("checking pages", p, entries.size());
    const auto& [key, maybe_page] = entries[p];
    if (!maybe_page) continue;
    const zuvo::ZuvoMap& page = *maybe_page;
    auto summary = page_summary(page);
    // A page without a summary is neither counted nor reported here.
    if (!summary) continue;
    ++*facts.pages;
    const std::string label = page_label(key, summary->title);
    auto list = blocks(page);
    // An unreadable list costs only this page its block checks; the page itself is already counted
    // and the loop goes on with the next.
    if (!list) {
      problem(label, "its block list cannot be read: " + list.error().message());
      continue;
    }
    auto ordered = collect_ordered_blocks(*list);
    if (!ordered) {
      problem(label, "its blocks cannot be read: " + ordered.error().message());
      continue;
    }
    for (std::size_t b = 0; b < ordered->size(); ++b) {
      // Counted before the view is built, so the total includes blocks that cannot be shown.
      ++*facts.blocks;
      auto view = block_view(pages, (*ordered)[b].block);
      if (!view)
        problem(label + ", block " + std::to_string(b + 1),
                "cannot be shown: " + view.error().message());
    }
  }
  report_.workspace = std::move(facts);
}

}  // namespace

VerifyReport verify_snapshot(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                             std::string file, Progress& progress) {
  VerifyReport report;
  report.file = std::move(file);
  // Null is treated as an empty file, so the Checker has a vector to view and the report says that
  // the file holds 0 bytes.
  if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
  // The Checker lives only for this statement; what it found remains in report, which it filled
  // through a reference.
  Checker(std::move(bytes), report, progress).run();
  // Wipes the progress line before the caller gets the report, so that it does not linger among
  // the output that follows.
  progress.clear();
  return report;
}

}  // namespace kelmo::tools
