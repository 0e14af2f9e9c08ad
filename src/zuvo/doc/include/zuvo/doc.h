#pragma once
// Public handles of the Zuvo engine: ZuvoDoc and the container handles ZuvoMap, ZuvoList and
// ZuvoText. All are cheap, shared handles; a document may be used from several threads.
//
// A container handle is attached (it names a container of a document; edits become ops of the
// document's open transaction) or detached (made with new(); it keeps its content in a private
// document of its own and produces no ops in any shared one; inserting it into a document
// replays that content and returns a new attached handle).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/frontiers.h"
#include "zuvo/common/id.h"
#include "zuvo/common/result.h"
#include "zuvo/common/value.h"
#include "zuvo/common/version_vector.h"
#include "zuvo/style_config.h"

namespace zuvo {

namespace doc {
class DocInner;
}  // namespace doc
namespace oplog {
struct Change;
}  // namespace oplog

class ZuvoMap;
class ZuvoList;
class ZuvoText;
class ValueOrContainer;

// Shared part of every container handle.
class ContainerHandle {
 public:
  ContainerHandle() = default;
  bool is_attached() const { return doc_ && !detached_; }
  ContainerType kind() const;
  // The container's id; only for attached handles.
  Result<ContainerID, ZuvoError> id() const;
  ZuvoValue get_value() const;
  ZuvoValue get_deep_value() const;
  // Whether the container is still reachable from a root container.
  bool is_deleted() const;
  // Engine internals: the document and registry index behind the handle.
  const std::shared_ptr<doc::DocInner>& doc_inner() const { return doc_; }
  uint32_t index() const { return idx_; }
  bool detached() const { return detached_; }

 protected:
  ContainerHandle(std::shared_ptr<doc::DocInner> doc, uint32_t idx, bool detached)
      : doc_(std::move(doc)), idx_(idx), detached_(detached) {}
  // For a handle made from the container's id, which names its kind: asking for the kind then
  // needs no look-up in the document.
  ContainerHandle(std::shared_ptr<doc::DocInner> doc, uint32_t idx, bool detached,
                  ContainerType kind)
      : doc_(std::move(doc)), idx_(idx), detached_(detached), known_kind_(kind.code()) {}
  static ContainerHandle make_detached(ContainerType type);
  // Creates `child`'s kind under this container through `create`, then replays child's content.
  friend class doc::DocInner;
  friend class ValueOrContainer;
  friend class ZuvoDoc;

  std::shared_ptr<doc::DocInner> doc_;
  uint32_t idx_ = 0;
  bool detached_ = false;
  // The kind's code when the handle was made knowing it, else kUnknownKind.
  static constexpr uint8_t kUnknownKind = 0xff;
  uint8_t known_kind_ = kUnknownKind;
};

// Index units of text positions. The public operations count Unicode scalar values.
enum class PosUnit : uint8_t { Unicode, Utf8, Utf16 };

class ZuvoText : public ContainerHandle {
 public:
  static ZuvoText new_detached();
  ZuvoText() : ZuvoText(new_detached()) {}

  // The same operations with positions in another unit; a position inside a character fails
  // with UTF8InUnicodeCodePoint or UTF16InUnicodeCodePoint.
  Result<void, ZuvoError> insert_with_unit(uint32_t pos, std::string_view text, PosUnit unit);
  Result<void, ZuvoError> delete_with_unit(uint32_t pos, uint32_t len, PosUnit unit);
  Result<void, ZuvoError> mark_with_unit(uint32_t start, uint32_t end, std::string_view key,
                                         const ZuvoValue& value, PosUnit unit);

  Result<void, ZuvoError> insert(uint32_t pos, std::string_view text);
  Result<void, ZuvoError> delete_(uint32_t pos, uint32_t len);
  Result<void, ZuvoError> mark(uint32_t start, uint32_t end, std::string_view key,
                               const ZuvoValue& value);
  Result<void, ZuvoError> unmark(uint32_t start, uint32_t end, std::string_view key);
  std::string to_string() const;
  struct Delta {
    std::string insert;
    std::optional<std::map<std::string, ZuvoValue>> attributes;
    bool operator==(const Delta&) const = default;
  };
  std::vector<Delta> to_delta() const;
  // The delta as values: maps with "insert" and, when non-empty, "attributes".
  ZuvoValue to_delta_value() const;
  uint32_t len_unicode() const;
  uint32_t len_utf8() const;
  uint32_t len_utf16() const;

 private:
  using ContainerHandle::ContainerHandle;
  friend class ValueOrContainer;
  friend class ZuvoMap;
  friend class ZuvoList;
  friend class ZuvoDoc;
  friend class doc::DocInner;
};

class ZuvoMap : public ContainerHandle {
 public:
  static ZuvoMap new_detached();
  ZuvoMap() : ZuvoMap(new_detached()) {}

  std::optional<ValueOrContainer> get(std::string_view key) const;
  Result<void, ZuvoError> insert(std::string_view key, ZuvoValue value);
  Result<void, ZuvoError> delete_(std::string_view key);
  Result<ZuvoMap, ZuvoError> insert_container(std::string_view key, const ZuvoMap& child);
  Result<ZuvoList, ZuvoError> insert_container(std::string_view key, const ZuvoList& child);
  Result<ZuvoText, ZuvoError> insert_container(std::string_view key, const ZuvoText& child);
  Result<ZuvoMap, ZuvoError> get_or_create_container(std::string_view key, const ZuvoMap& child);
  Result<ZuvoList, ZuvoError> get_or_create_container(std::string_view key, const ZuvoList& child);
  Result<ZuvoText, ZuvoError> get_or_create_container(std::string_view key, const ZuvoText& child);
  // Present entries in ascending byte order of the key. f must not touch the same document.
  void for_each(const std::function<void(std::string_view, const ValueOrContainer&)>& f) const;
  size_t len() const;
  // The values of `keys`, read in one go: `f` gets, per key, the value held there (a child
  // container as its id) or null when the map lacks the key. For reading a few fields of a map
  // many times over, without a handle per entry. `f` runs while the document is being read and
  // must not use it.
  using FieldsVisitor = std::function<void(std::span<const ZuvoValue* const> values)>;
  void read_fields(std::span<const std::string_view> keys, const FieldsVisitor& f) const;

 private:
  using ContainerHandle::ContainerHandle;
  template <typename H>
  Result<H, ZuvoError> insert_child(std::string_view key, const H& child);
  template <typename H>
  Result<H, ZuvoError> get_or_create(std::string_view key, const H& child);
  friend class ValueOrContainer;
  friend class ZuvoList;
  friend class ZuvoDoc;
  friend class doc::DocInner;
};

class ZuvoList : public ContainerHandle {
 public:
  static ZuvoList new_detached();
  ZuvoList() : ZuvoList(new_detached()) {}

  uint32_t len() const;
  std::optional<ValueOrContainer> get(uint32_t index) const;
  // A field as for_each_map_fields reads it: absent, a string (often handed over as a view of
  // its text, valid during the call only), or another value (a child container as its id).
  struct MapField {
    const ZuvoValue* value = nullptr;
    std::optional<std::string_view> text;  // set instead of `value` for a string read as text
    bool present() const { return value != nullptr || text.has_value(); }
    std::optional<std::string_view> as_string() const {
      if (text) return text;
      if (value != nullptr)
        if (const std::string* s = value->as_string()) return std::string_view(*s);
      return std::nullopt;
    }
  };
  // The values of `keys` in every element of the list that is a map, in list order, read in one
  // pass: `f` gets the element's index and, per key, the field held there. Reading a few keys of
  // many small maps this way builds none of their states. `f` runs while the document is being
  // read and must not use it.
  using MapFieldsVisitor = std::function<void(uint32_t index, std::span<const MapField> fields)>;
  void for_each_map_fields(std::span<const std::string_view> keys, const MapFieldsVisitor& f) const;
  // The same for several lists at once, one list after the other; `f` also gets the list's
  // position in `lists`.
  using ListsMapFieldsVisitor =
      std::function<void(size_t list, uint32_t index, std::span<const MapField> fields)>;
  static void for_each_map_fields(std::span<const ZuvoList> lists,
                                  std::span<const std::string_view> keys,
                                  const ListsMapFieldsVisitor& f);
  Result<void, ZuvoError> insert(uint32_t pos, ZuvoValue value);
  Result<void, ZuvoError> push(ZuvoValue value);
  Result<void, ZuvoError> delete_(uint32_t pos, uint32_t len);
  Result<ZuvoMap, ZuvoError> insert_container(uint32_t pos, const ZuvoMap& child);
  Result<ZuvoList, ZuvoError> insert_container(uint32_t pos, const ZuvoList& child);
  Result<ZuvoText, ZuvoError> insert_container(uint32_t pos, const ZuvoText& child);
  Result<ZuvoMap, ZuvoError> push_container(const ZuvoMap& child);
  Result<ZuvoList, ZuvoError> push_container(const ZuvoList& child);
  Result<ZuvoText, ZuvoError> push_container(const ZuvoText& child);

 private:
  using ContainerHandle::ContainerHandle;
  template <typename H>
  Result<H, ZuvoError> insert_child(uint32_t pos, const H& child);
  friend class ValueOrContainer;
  friend class ZuvoMap;
  friend class ZuvoDoc;
  friend class doc::DocInner;
};

// What reading an entry yields: a plain value or an attached child handle.
class ValueOrContainer {
 public:
  explicit ValueOrContainer(ZuvoValue v) : value_(std::move(v)) {}
  explicit ValueOrContainer(ContainerHandle h) : handle_(std::move(h)), is_container_(true) {}
  bool is_container() const { return is_container_; }
  const ZuvoValue* as_value() const { return is_container_ ? nullptr : &value_; }
  std::optional<ZuvoMap> as_map() const;
  std::optional<ZuvoList> as_list() const;
  std::optional<ZuvoText> as_text() const;
  std::optional<ContainerType> container_kind() const;
  ZuvoValue get_deep_value() const;

 private:
  ZuvoValue value_;
  ContainerHandle handle_;
  bool is_container_ = false;
};

struct CommitOptions {
  std::optional<std::string> origin;
  std::optional<std::string> message;
  std::optional<int64_t> timestamp;
};

// Changes moved between documents in memory: `containers` names the containers that the ops'
// container indices refer to.
struct ChangeBatch {
  std::vector<ContainerID> containers;
  std::vector<std::shared_ptr<const oplog::Change>> changes;
};

struct ImportStatus {
  std::map<PeerID, std::pair<Counter, Counter>> success;
  std::optional<std::map<PeerID, std::pair<Counter, Counter>>> pending;
};

// A summary of a stored change, for inspection.
struct ChangeInfo {
  ID id;
  Lamport lamport = 0;
  std::vector<ID> deps;
  int64_t timestamp = 0;
  std::optional<std::string> message;
  uint32_t len = 0;
  size_t op_count = 0;
};

class ZuvoDoc {
 public:
  ZuvoDoc();

  void start_auto_commit();
  void set_record_timestamp(bool on);
  void set_change_merge_interval(int64_t seconds);
  void set_detached_editing(bool on);
  void config_text_style(StyleConfigMap config);
  Result<void, ZuvoError> set_peer_id(PeerID peer);
  PeerID peer_id() const;

  void commit();
  void commit_with(const CommitOptions& options);
  // Commits, runs f with no transaction open, then reopens one (auto-commit).
  void with_barrier(const std::function<void()>& f);

  VersionVector oplog_vv() const;
  Frontiers oplog_frontiers() const;
  // A number that changes whenever the document's content may have changed, and that no other
  // document of the process has had: what was derived from the content while the number stood
  // still may be kept until it moves.
  uint64_t content_version() const;
  ID next_id(PeerID peer) const;

  ZuvoMap get_map(std::string_view name) const;
  ZuvoList get_list(std::string_view name) const;
  ZuvoText get_text(std::string_view name) const;
  bool has_container(const ContainerID& id) const;
  ZuvoValue get_deep_value() const;

  // The changes this document has and a peer at `from` lacks.
  ChangeBatch export_changes(const VersionVector& from) const;
  Result<ImportStatus, ZuvoError> import_changes(const ChangeBatch& batch);

  std::vector<ChangeInfo> changes() const;
  // Ops of the change holding `id`, as their debug text (for inspection and tests).
  std::shared_ptr<const oplog::Change> change_at(ID id) const;

  const std::shared_ptr<doc::DocInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<doc::DocInner> inner_;
};

}  // namespace zuvo
