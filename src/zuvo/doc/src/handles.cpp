// The public handles: thin wrappers that turn each call into reads of the state or ops of the
// open transaction (DocInner::edit).

#include <thread>

#include "zuvo/doc/doc_inner.h"

namespace zuvo {

using doc::DocInner;

namespace {

// Gives callers map, list, text and document objects that hold only a shared document pointer, a
// registry index and a detached flag, so copies of a handle refer to the same container. Reads run
// inside DocInner::read, and writes run inside DocInner::edit, where positions are checked and
// converted before ops are submitted. A new container outside any document lives in a small
// document of its own. Inserting it elsewhere creates an empty container there and copies the
// content over, entry by entry, through the same public calls.
std::string kind_name(ContainerType t) { return t.name(); }

ContainerHandle root_handle(const std::shared_ptr<DocInner>& doc, std::string_view name,
                            ContainerType type);

}  // namespace

// ---------------- ContainerHandle ----------------

ContainerHandle ContainerHandle::make_detached(ContainerType type) {
  // A detached container is a root in a private document that its handles keep alive. Auto-commit
  // is started so that it can be edited by the same code as an attached one.
  auto doc = std::make_shared<DocInner>();
  doc->start_auto_commit();
  uint32_t idx = doc->register_container(ContainerID::root(InternalString("detached"), type), -1);
  return ContainerHandle(doc, idx, true);
}

ContainerType ContainerHandle::kind() const {
  // A container's kind is part of its id, which never changes for a registry index.
  if (known_kind_ != kUnknownKind) return ContainerType::from_code(known_kind_);
  return doc_->container_type(idx_);
}

Result<ContainerID, ZuvoError> ContainerHandle::id() const {
  // The id would name the root of the private document, which means nothing to the caller, so it
  // is refused.
  if (detached_) return ZuvoError::MisuseDetachedContainer("id");
  return doc_->container_id(idx_);
}

ZuvoValue ContainerHandle::get_value() const {
  return doc_->read([&](DocInner& d) { return d.value_of(idx_, false); });
}

ZuvoValue ContainerHandle::get_deep_value() const {
  return doc_->read([&](DocInner& d) { return d.value_of(idx_, true); });
}

// Also true for a container whose own entry is intact but which lies under a removed one.
bool ContainerHandle::is_deleted() const { return !doc_->is_alive(idx_); }

namespace {

ContainerHandle root_handle(const std::shared_ptr<DocInner>& doc, std::string_view name,
                            ContainerType type) {
  // The local struct only forwards to the base constructor; returning it slices it back to a plain
  // ContainerHandle.
  struct Maker : ContainerHandle {
    Maker(std::shared_ptr<DocInner> d, uint32_t i) : ContainerHandle(std::move(d), i, false) {}
  };
  // Asking for a root registers it on first use, and later calls with the same name and type get
  // the same index.
  uint32_t idx = doc->register_container(ContainerID::root(InternalString(name), type), -1);
  return Maker(doc, idx);
}

// Copies the content of `src` (any document) into the attached container `dst`.
Result<void, ZuvoError> replay_into(const ValueOrContainer& src, const ValueOrContainer& dst);

}  // namespace

// ---------------- ValueOrContainer ----------------

std::optional<ZuvoMap> ValueOrContainer::as_map() const {
  // The kind is checked before the typed handle is made, because its methods use the map state
  // without testing for it. The list and text versions below do the same.
  if (!is_container_ || handle_.kind().kind() != ContainerKind::Map) return std::nullopt;
  return ZuvoMap(handle_.doc_, handle_.idx_, handle_.detached_);
}
std::optional<ZuvoList> ValueOrContainer::as_list() const {
  if (!is_container_ || handle_.kind().kind() != ContainerKind::List) return std::nullopt;
  return ZuvoList(handle_.doc_, handle_.idx_, handle_.detached_);
}
std::optional<ZuvoText> ValueOrContainer::as_text() const {
  if (!is_container_ || handle_.kind().kind() != ContainerKind::Text) return std::nullopt;
  return ZuvoText(handle_.doc_, handle_.idx_, handle_.detached_);
}
std::optional<ContainerType> ValueOrContainer::container_kind() const {
  if (!is_container_) return std::nullopt;
  return handle_.kind();
}
ZuvoValue ValueOrContainer::get_deep_value() const {
  if (!is_container_) return value_;
  // A container of unknown kind reads as a default value instead of being looked up.
  if (handle_.kind().is_unknown()) return ZuvoValue();
  return handle_.get_deep_value();
}

namespace {

// A child entry of the container at `holder` as a handle of the same document (and the same
// detached-ness as its parent).
ValueOrContainer entry_of(const std::shared_ptr<DocInner>& doc, bool detached, DocInner& d,
                          uint32_t holder, const ZuvoValue& v) {
  // The kind comes from the id and goes into the handle, so kind() needs no registry lookup later.
  // A value that is not a container is wrapped as it is.
  if (const ContainerID* cid = v.as_container()) {
    struct Maker : ContainerHandle {
      Maker(std::shared_ptr<DocInner> dd, uint32_t i, bool det, ContainerType kind)
          : ContainerHandle(std::move(dd), i, det, kind) {}
    };
    uint32_t idx = d.child_index(*cid, holder);
    return ValueOrContainer(Maker(doc, idx, detached, cid->container_type()));
  }
  return ValueOrContainer(v);
}

}  // namespace

// ---------------- ZuvoText ----------------

ZuvoText ZuvoText::new_detached() {
  // The type codes used here are 0 for map, 1 for list and 2 for text, the same as in the ZuvoDoc
  // getters.
  ContainerHandle h = make_detached(ContainerType::from_code(2));
  return ZuvoText(h.doc_inner(), h.index(), true);
}

namespace {

// Brings a caller's position to Unicode scalars, the unit the text state works from. In a text
// that starts with U+00E9, which takes two bytes, UTF-8 position 2 is Unicode position 1. The
// conversion can fail, while a Unicode position passes through unchanged.
Result<uint32_t, ZuvoError> to_unicode(const state::TextState& ts, uint32_t pos, PosUnit unit) {
  switch (unit) {
    case PosUnit::Utf8:
      return ts.unicode_from_utf8(pos);
    case PosUnit::Utf16:
      return ts.unicode_from_utf16(pos);
    default:
      return pos;
  }
}

}  // namespace

Result<void, ZuvoError> ZuvoText::insert(uint32_t pos, std::string_view text) {
  return insert_with_unit(pos, text, PosUnit::Unicode);
}

Result<void, ZuvoError> ZuvoText::insert_with_unit(uint32_t upos, std::string_view text,
                                                   PosUnit unit) {
  // Returns before edit, so an empty insert opens no transaction.
  if (text.empty()) return {};
  if (!is_valid_utf8(text)) return ZuvoError::ArgErr("text is not valid UTF-8");
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    state::TextState& ts = *d.state(idx_).text;
    // to_unicode does not test a Unicode position, so its range is checked here.
    if (unit == PosUnit::Unicode && upos > ts.len_unicode())
      return ZuvoError::OutOfBound(upos, ts.len_unicode(), "Position: ZuvoText::insert");
    ZUVO_ASSIGN_OR_RETURN(uint32_t pos, to_unicode(ts, upos, unit));
    // Ops address entity positions, which differ from Unicode positions because the text also
    // holds style anchors.
    uint32_t ep = ts.insert_place(pos);
    // The op keeps a slice of the document's arena, not the caller's buffer, so the caller's text
    // need not outlive the call.
    oplog::TextInsert ins{d.arena().append(text), oplog::utf8_scalar_count(text), ep};
    return d.apply_local_op(idx_, std::move(ins));
  });
}

Result<void, ZuvoError> ZuvoText::delete_(uint32_t pos, uint32_t len) {
  return delete_with_unit(pos, len, PosUnit::Unicode);
}

Result<void, ZuvoError> ZuvoText::delete_with_unit(uint32_t upos, uint32_t ulen, PosUnit unit) {
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    state::TextState& ts = *d.state(idx_).text;
    if (ulen == 0) return {};
    // The length is taken in the caller's unit, so that the range check compares like with like.
    uint64_t total = unit == PosUnit::Unicode ? ts.len_unicode()
                     : unit == PosUnit::Utf8  ? ts.len_utf8()
                                              : ts.len_utf16();
    // The sum is made in 64 bits: in 32 bits, position 4294967295 plus length 1 would wrap to 0
    // and pass.
    if (static_cast<uint64_t>(upos) + ulen > total)
      return ZuvoError::OutOfBound(static_cast<uint64_t>(upos) + ulen, total,
                                   "Position: ZuvoText::delete");
    ZUVO_ASSIGN_OR_RETURN(uint32_t pos, to_unicode(ts, upos, unit));
    // Both ends are converted before anything is deleted, because the conversion depends on the
    // current text.
    ZUVO_ASSIGN_OR_RETURN(uint32_t end, to_unicode(ts, upos + ulen, unit));
    auto runs = ts.delete_runs(pos, end - pos);
    // Runs are deleted from last to first so that the entity positions of those still to come stay
    // valid. With runs at 2 and 8, deleting the one at 8 leaves 2 where it was, while the other
    // order would shift 8.
    for (size_t i = runs.size(); i-- > 0;) {
      const auto& r = runs[i];
      ZUVO_TRY(d.apply_local_op(idx_, oplog::ListDelete{r.id_start, r.entity_pos, r.len}));
    }
    return {};
  });
}

Result<void, ZuvoError> ZuvoText::mark(uint32_t start, uint32_t end, std::string_view key,
                                       const ZuvoValue& value) {
  return mark_with_unit(start, end, key, value, PosUnit::Unicode);
}

Result<void, ZuvoError> ZuvoText::mark_with_unit(uint32_t ustart, uint32_t uend,
                                                 std::string_view key, const ZuvoValue& value,
                                                 PosUnit unit) {
  if (ustart >= uend) return ZuvoError::ArgErr("Start must be less than end");
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    state::TextState& ts = *d.state(idx_).text;
    uint64_t total = unit == PosUnit::Unicode ? ts.len_unicode()
                     : unit == PosUnit::Utf8  ? ts.len_utf8()
                                              : ts.len_utf16();
    // Checking the end is enough, since the start is already known to be smaller.
    if (uend > total) return ZuvoError::OutOfBound(uend, total, "Position: ZuvoText::mark");
    ZUVO_ASSIGN_OR_RETURN(uint32_t start, to_unicode(ts, ustart, unit));
    ZUVO_ASSIGN_OR_RETURN(uint32_t end, to_unicode(ts, uend, unit));
    uint32_t s = ts.insert_place(start), e = ts.insert_place(end);
    InternalString k(key);
    // A mark that would change nothing writes no ops. The test precedes the style lookup, so such
    // a call succeeds even for a key with no configuration.
    if (ts.mark_is_noop(s, e, k, value)) return {};
    auto expand = d.style_config().get(key);
    if (!expand) return ZuvoError::StyleConfigMissing(k);
    // A null value means unmark, which gets its own flags from the key's expand setting.
    uint8_t info =
        value.is_null() ? StyleConfigMap::unmark_flag(*expand) : StyleConfigMap::mark_flag(*expand);
    // A mark is a pair of ops. The end op carries no range or key, only its own id, so it must
    // directly follow its start op.
    ZUVO_TRY(d.apply_local_op(idx_, oplog::StyleStart{s, e, k, value, info}));
    return d.apply_local_op(idx_, oplog::StyleEnd{});
  });
}

// Unmarking is a mark with a null value, so it obeys the same range and configuration rules.
Result<void, ZuvoError> ZuvoText::unmark(uint32_t start, uint32_t end, std::string_view key) {
  return mark(start, end, key, ZuvoValue());
}

std::string ZuvoText::to_string() const {
  return doc_->read([&](DocInner& d) { return d.state(idx_).text->to_string(); });
}

std::vector<ZuvoText::Delta> ZuvoText::to_delta() const {
  return doc_->read([&](DocInner& d) {
    std::vector<Delta> out;
    for (auto& item : d.state(idx_).text->to_delta()) {
      Delta dl{std::move(item.insert), std::nullopt};
      // Spans without styles get no attributes at all rather than an empty set, so callers can
      // test for presence.
      if (!item.attributes.empty()) dl.attributes = std::move(item.attributes);
      out.push_back(std::move(dl));
    }
    return out;
  });
}

// Turns the delta into plain values: a bold "Hi" becomes a map with insert "Hi" and an attributes
// map, while an unstyled span has only insert.
ZuvoValue ZuvoText::to_delta_value() const {
  ZuvoListValue list;
  for (auto& d : to_delta()) {
    ZuvoMapValue m;
    m.emplace("insert", ZuvoValue(d.insert));
    if (d.attributes) {
      ZuvoMapValue attrs(d.attributes->begin(), d.attributes->end());
      m.emplace("attributes", ZuvoValue(std::move(attrs)));
    }
    list.push_back(ZuvoValue(std::move(m)));
  }
  return ZuvoValue(std::move(list));
}

// The three lengths differ outside ASCII: U+1F600 counts 1 in Unicode scalars, 4 in UTF-8 and 2 in
// UTF-16.
uint32_t ZuvoText::len_unicode() const {
  return doc_->read([&](DocInner& d) { return d.state(idx_).text->len_unicode(); });
}
uint32_t ZuvoText::len_utf8() const {
  return doc_->read([&](DocInner& d) { return d.state(idx_).text->len_utf8(); });
}
uint32_t ZuvoText::len_utf16() const {
  return doc_->read([&](DocInner& d) { return d.state(idx_).text->len_utf16(); });
}

// ---------------- ZuvoMap ----------------

ZuvoMap ZuvoMap::new_detached() {
  ContainerHandle h = make_detached(ContainerType::from_code(0));
  return ZuvoMap(h.doc_inner(), h.index(), true);
}

std::optional<ValueOrContainer> ZuvoMap::get(std::string_view key) const {
  return doc_->read([&](DocInner& d) -> std::optional<ValueOrContainer> {
    std::optional<ValueOrContainer> found;
    // While the map is still in its encoded form its entries are visited directly and its state is
    // not built. A true result means that the visit covered the map, so a key not found by then is
    // absent.
    if (d.visit_encoded_map(idx_, [&](std::string_view k, const ZuvoValue& v) {
          if (k == key) found = entry_of(doc_, detached_, d, idx_, v);
        }))
      return found;
    const ZuvoValue* v = d.state(idx_).map->get(key);
    if (!v) return std::nullopt;
    return entry_of(doc_, detached_, d, idx_, *v);
  });
}

// Looks up several keys in one read and passes f pointers in the order of keys, with null for a
// key that is missing. Up to 8 keys use the stack array; a ninth moves the pointers to the heap.
void ZuvoMap::read_fields(std::span<const std::string_view> keys, const FieldsVisitor& f) const {
  constexpr size_t kOnStack = 8;
  const ZuvoValue* on_stack[kOnStack];
  std::vector<const ZuvoValue*> on_heap;
  std::span<const ZuvoValue*> values(on_stack, keys.size());
  if (keys.size() > kOnStack) {
    on_heap.resize(keys.size());
    values = on_heap;
  }
  // The stack array starts uninitialized, and the encoded visit writes only the keys it meets, so
  // the slots must be null beforehand.
  std::fill(values.begin(), values.end(), nullptr);
  doc_->read([&](DocInner& d) {
    // A loaded map's values point into the entry just read, which stays until the next read.
    if (!d.visit_encoded_map(idx_, [&](std::string_view k, const ZuvoValue& v) {
          for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == k) {
              values[i] = &v;
              return;
            }
          }
        })) {
      const state::MapState& state = *d.state(idx_).map;
      for (size_t i = 0; i < keys.size(); ++i) values[i] = state.get(keys[i]);
    }
    // f runs inside the read because the pointers refer to document data; it must copy what it
    // wants to keep.
    f(values);
  });
}

size_t ZuvoMap::len() const {
  return doc_->read([&](DocInner& d) {
    size_t n = 0;
    // A deleted key stays in entries without a value, so it adds 0 to the count.
    for (auto& [k, e] : d.state(idx_).map->entries) n += e.value.has_value();
    return n;
  });
}

Result<void, ZuvoError> ZuvoMap::insert(std::string_view key, ZuvoValue value) {
  // A container value would refer to a container that no op here created; children go through
  // insert_container, which makes the id.
  if (value.is_container())
    return ZuvoError::ArgErr(
        "Cannot insert a ZuvoValue::Container directly. To create child container, use "
        "insert_container");
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    const ZuvoValue* cur = d.state(idx_).map->get(key);
    // Writing the value a key already holds produces no op, so repeated inserts do not grow the
    // history.
    if (cur && *cur == value) return {};
    return d.apply_local_op(idx_, oplog::MapSet{InternalString(key), std::move(value)});
  });
}

Result<void, ZuvoError> ZuvoMap::delete_(std::string_view key) {
  return doc_->edit(idx_, [&](DocInner& d) {
    // An op without a value is the deletion.
    return d.apply_local_op(idx_, oplog::MapSet{InternalString(key), std::nullopt});
  });
}

// Creates a new container under the key and copies the child's content into it. The handle passed
// in still refers to its old container; only the returned one refers to the new child.
template <typename H>
Result<H, ZuvoError> ZuvoMap::insert_child(std::string_view key, const H& child) {
  ContainerType type = child.kind();
  std::optional<ContainerID> created;
  ZUVO_TRY(doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    // A container's id is the id of the op that creates it, so it must be taken right before that
    // op is applied, with no other op in between.
    ContainerID cid = ContainerID::normal(d.next_op_id(), type);
    ZUVO_TRY(d.apply_local_op(idx_, oplog::MapSet{InternalString(key), ZuvoValue(cid)}));
    created = cid;
    return {};
  }));
  // Applying the op has already registered the child under this map, so this call just gets its
  // index.
  uint32_t idx = doc_->register_container(*created, idx_);
  H out(doc_, idx, detached_);
  // The copy runs after the edit has returned, because each copied entry goes through an edit of
  // its own.
  ZUVO_TRY(replay_into(ValueOrContainer(static_cast<const ContainerHandle&>(child)),
                       ValueOrContainer(static_cast<const ContainerHandle&>(out))));
  return out;
}

// Returns the existing container if its kind matches, leaving the content of child unused. A
// missing key or a null value creates the child, and anything else is an error: a key holding a
// list is not replaced when a map is wanted.
template <typename H>
Result<H, ZuvoError> ZuvoMap::get_or_create(std::string_view key, const H& child) {
  ContainerType want = child.kind();
  if (auto cur = get(key)) {
    if (cur->is_container()) {
      ContainerType have = *cur->container_kind();
      if (have == want) {
        const ContainerHandle& h = static_cast<const ContainerHandle&>(child);
        (void)h;
        // H is one of three handle types, and if constexpr keeps just the return that fits it,
        // since the others would not convert.
        if constexpr (std::is_same_v<H, ZuvoMap>) return *cur->as_map();
        if constexpr (std::is_same_v<H, ZuvoList>) return *cur->as_list();
        if constexpr (std::is_same_v<H, ZuvoText>) return *cur->as_text();
      }
      return ZuvoError::ArgErr("Expected value type " + kind_name(want) + " but found " +
                               kind_name(have));
    }
    if (!cur->as_value()->is_null())
      return ZuvoError::ArgErr("Expected value type " + kind_name(want) + " but found " +
                               cur->as_value()->debug_string());
  }
  return insert_child(key, child);
}

// These overloads pick the template instance for each handle type, so callers need not see the
// templates.
Result<ZuvoMap, ZuvoError> ZuvoMap::insert_container(std::string_view k, const ZuvoMap& c) {
  return insert_child(k, c);
}
Result<ZuvoList, ZuvoError> ZuvoMap::insert_container(std::string_view k, const ZuvoList& c) {
  return insert_child(k, c);
}
Result<ZuvoText, ZuvoError> ZuvoMap::insert_container(std::string_view k, const ZuvoText& c) {
  return insert_child(k, c);
}
Result<ZuvoMap, ZuvoError> ZuvoMap::get_or_create_container(std::string_view k, const ZuvoMap& c) {
  return get_or_create(k, c);
}
Result<ZuvoList, ZuvoError> ZuvoMap::get_or_create_container(std::string_view k,
                                                             const ZuvoList& c) {
  return get_or_create(k, c);
}
Result<ZuvoText, ZuvoError> ZuvoMap::get_or_create_container(std::string_view k,
                                                             const ZuvoText& c) {
  return get_or_create(k, c);
}

// f is called while the read is in progress, so a caller that wants to edit should collect the
// entries first, as replay_into does.
void ZuvoMap::for_each(
    const std::function<void(std::string_view, const ValueOrContainer&)>& f) const {
  doc_->read([&](DocInner& d) {
    if (d.visit_encoded_map(idx_, [&](std::string_view k, const ZuvoValue& v) {
          f(k, entry_of(doc_, detached_, d, idx_, v));
        }))
      return 0;
    for (auto& [k, e] : d.state(idx_).map->entries)
      if (e.value) f(k.view(), entry_of(doc_, detached_, d, idx_, *e.value));
    return 0;
  });
}

// ---------------- ZuvoList ----------------

ZuvoList ZuvoList::new_detached() {
  ContainerHandle h = make_detached(ContainerType::from_code(1));
  return ZuvoList(h.doc_inner(), h.index(), true);
}

uint32_t ZuvoList::len() const {
  return doc_->read([&](DocInner& d) { return d.state(idx_).list->len(); });
}

// An index past the end gives an empty result, not an error.
std::optional<ValueOrContainer> ZuvoList::get(uint32_t index) const {
  return doc_->read([&](DocInner& d) -> std::optional<ValueOrContainer> {
    const state::ListElem* e = d.state(idx_).list->get(index);
    if (!e) return std::nullopt;
    return entry_of(doc_, detached_, d, idx_, e->value);
  });
}

void ZuvoList::for_each_map_fields(std::span<const std::string_view> keys,
                                   const MapFieldsVisitor& f) const {
  // Treats this list as a span of one and drops the list number, which would be 0 throughout.
  for_each_map_fields(
      std::span<const ZuvoList>(this, 1), keys,
      [&](size_t, uint32_t index, std::span<const MapField> fields) { f(index, fields); });
}

namespace {

// Maps whose loaded entries are fetched ahead of the one being read: most of a walk over many
// small maps is otherwise spent waiting on memory.
constexpr size_t kMapsAhead = 4;

}  // namespace

// Visits the maps held by several lists, in list order, and passes f the requested fields of each.
// Elements that are not maps are skipped.
void ZuvoList::for_each_map_fields(std::span<const ZuvoList> lists,
                                   std::span<const std::string_view> keys,
                                   const ListsMapFieldsVisitor& f) {
  if (lists.empty()) return;
  for (const ZuvoList& l : lists) {
    // One read covers one document, so a single list from another document sends them all down the
    // slower path. Each recursive call holds one list, which matches itself, so the recursion ends
    // there.
    if (l.doc_ != lists.front().doc_) {
      // Lists of several documents: one read per list.
      for (size_t n = 0; n < lists.size(); ++n)
        for_each_map_fields(
            lists.subspan(n, 1), keys,
            [&](size_t, uint32_t index, std::span<const MapField> v) { f(n, index, v); });
      return;
    }
  }
  lists.front().doc_->read([&](DocInner& d) {
    // The maps are found first: reading one may decode it, which must not happen while a list's
    // tree is being walked.
    struct Item {
      uint32_t list;
      uint32_t index;
      uint32_t map;  // registry index
    };
    std::vector<Item> items;
    for (size_t n = 0; n < lists.size(); ++n) {
      const uint32_t list = lists[n].idx_;
      uint32_t i = 0;
      d.state(list).list->tree.for_each([&](const state::ListElem& e) {
        const ContainerID* cid = e.value.as_container();
        // The index counts skipped elements too: in a list of a number followed by a map, the map
        // is reported at index 1.
        if (cid && cid->container_type().kind() == ContainerKind::Map)
          items.push_back({static_cast<uint32_t>(n), i, d.child_index(*cid, list)});
        ++i;
      });
    }
    const size_t k_count = keys.size();
    // One buffer serves all the maps, so f must not keep the span after it returns.
    std::vector<MapField> values(k_count);
    doc::EncodedMapScratch scratch;
    scratch.strings_as_views = true;  // `f` gets them during the call only
    for (size_t m = 0; m < items.size(); ++m) {
      // Fetches the entry 4 maps ahead while the current one is read; the test keeps the last maps
      // from reaching past the end.
      if (m + kMapsAhead < items.size()) d.prefetch_encoded(items[m + kMapsAhead].map);
      const uint32_t map = items[m].map;
      // From the map's loaded entry while it still is one (which builds nothing), else from its
      // state, decoding it if need be.
      if (d.read_encoded_map(map, scratch)) {
        for (size_t k = 0; k < k_count; ++k) {
          // Cleared for each map; otherwise a missing key would show the field of the map before
          // it.
          values[k] = {};
          for (size_t j = 0; j < scratch.live.size(); ++j) {
            if (scratch.live[j].first != keys[k]) continue;
            // A string may be available as a view, which then goes in text; other values are
            // passed by pointer. A key that is not found leaves both empty.
            if (scratch.texts[j])
              values[k].text = scratch.texts[j];
            else
              values[k].value = &scratch.live[j].second;
            break;
          }
        }
      } else {
        scratch.memo = {};  // decoding may reach into the history
        const state::MapState& state = *d.state(map).map;
        for (size_t k = 0; k < k_count; ++k) values[k] = {state.get(keys[k]), std::nullopt};
      }
      f(items[m].list, items[m].index, values);
    }
    return 0;
  });
}

Result<void, ZuvoError> ZuvoList::insert(uint32_t pos, ZuvoValue value) {
  if (value.is_container())
    return ZuvoError::ArgErr(
        "Cannot insert a ZuvoValue::Container directly. To create child container, use "
        "insert_container");
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    uint32_t len = d.state(idx_).list->len();
    // A position equal to the length is allowed and appends, which is what push relies on.
    if (pos > len) return ZuvoError::OutOfBound(pos, len, "Position: ZuvoList::insert");
    return d.apply_local_op(idx_, oplog::ListInsert{{std::move(value)}, pos});
  });
}

Result<void, ZuvoError> ZuvoList::push(ZuvoValue value) { return insert(len(), std::move(value)); }

Result<void, ZuvoError> ZuvoList::delete_(uint32_t pos, uint32_t n) {
  return doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    state::ListState& ls = *d.state(idx_).list;
    if (n == 0) return {};
    // The sum is made in 64 bits so that a large position plus n cannot wrap below the length.
    if (static_cast<uint64_t>(pos) + n > ls.len())
      return ZuvoError::OutOfBound(static_cast<uint64_t>(pos) + n, ls.len(),
                                   "Position: ZuvoList::delete");
    // The ids are collected before the first delete, since deleting changes the tree that the
    // cursor walks.
    std::vector<ID> ids;
    ids.reserve(n);
    auto c = ls.at(pos);
    for (uint32_t k = 0; k < n; ++k, state::ListState::Tree::advance(c))
      ids.push_back(c.elem().id.id());
    // Each delete uses the same position because later elements move down into it: removing 3
    // elements at 2 deletes the old elements 2, 3 and 4, each at position 2. The id tells which
    // element is meant.
    for (const ID& id : ids) ZUVO_TRY(d.apply_local_op(idx_, oplog::ListDelete{id, pos, 1}));
    return {};
  });
}

// Works like the map version, with the position checked before an id is taken for the new
// container.
template <typename H>
Result<H, ZuvoError> ZuvoList::insert_child(uint32_t pos, const H& child) {
  ContainerType type = child.kind();
  std::optional<ContainerID> created;
  ZUVO_TRY(doc_->edit(idx_, [&](DocInner& d) -> Result<void, ZuvoError> {
    uint32_t len = d.state(idx_).list->len();
    if (pos > len) return ZuvoError::OutOfBound(pos, len, "Position: ZuvoList::insert_container");
    ContainerID cid = ContainerID::normal(d.next_op_id(), type);
    ZUVO_TRY(d.apply_local_op(idx_, oplog::ListInsert{{ZuvoValue(cid)}, pos}));
    created = cid;
    return {};
  }));
  // The op has registered the child already; this returns its index for the new handle.
  uint32_t idx = doc_->register_container(*created, idx_);
  H out(doc_, idx, detached_);
  ZUVO_TRY(replay_into(ValueOrContainer(static_cast<const ContainerHandle&>(child)),
                       ValueOrContainer(static_cast<const ContainerHandle&>(out))));
  return out;
}

Result<ZuvoMap, ZuvoError> ZuvoList::insert_container(uint32_t p, const ZuvoMap& c) {
  return insert_child(p, c);
}
Result<ZuvoList, ZuvoError> ZuvoList::insert_container(uint32_t p, const ZuvoList& c) {
  return insert_child(p, c);
}
Result<ZuvoText, ZuvoError> ZuvoList::insert_container(uint32_t p, const ZuvoText& c) {
  return insert_child(p, c);
}
// The push versions insert at the current length, which insert_child accepts as an append.
Result<ZuvoMap, ZuvoError> ZuvoList::push_container(const ZuvoMap& c) {
  return insert_child(len(), c);
}
Result<ZuvoList, ZuvoError> ZuvoList::push_container(const ZuvoList& c) {
  return insert_child(len(), c);
}
Result<ZuvoText, ZuvoError> ZuvoList::push_container(const ZuvoText& c) {
  return insert_child(len(), c);
}

namespace {

// Copies one container level and reaches deeper levels by recursion: inserting a nested container
// calls insert_child, which calls this again for its content. The first error stops the copy and
// is returned.
Result<void, ZuvoError> replay_into(const ValueOrContainer& src, const ValueOrContainer& dst) {
  if (auto sm = src.as_map()) {
    ZuvoMap dm = *dst.as_map();
    // Entries are gathered first because for_each calls back during a read, while the inserts
    // below are edits.
    std::vector<std::pair<std::string, ValueOrContainer>> entries;
    sm->for_each([&](std::string_view k, const ValueOrContainer& v) {
      entries.emplace_back(std::string(k), v);
    });
    for (auto& [k, v] : entries) {
      if (auto m = v.as_map()) {
        ZUVO_TRY(dm.insert_container(k, *m));
      } else if (auto l = v.as_list()) {
        ZUVO_TRY(dm.insert_container(k, *l));
      } else if (auto t = v.as_text()) {
        ZUVO_TRY(dm.insert_container(k, *t));
      } else if (v.as_value()) {
        ZUVO_TRY(dm.insert(k, *v.as_value()));
      }
    }
    return {};
  }
  if (auto sl = src.as_list()) {
    ZuvoList dl = *dst.as_list();
    // The length is fixed before copying starts, so elements added along the way are not visited.
    uint32_t n = sl->len();
    for (uint32_t i = 0; i < n; ++i) {
      auto v = sl->get(i);
      if (!v) break;
      if (auto m = v->as_map()) {
        ZUVO_TRY(dl.push_container(*m));
      } else if (auto l = v->as_list()) {
        ZUVO_TRY(dl.push_container(*l));
      } else if (auto t = v->as_text()) {
        ZUVO_TRY(dl.push_container(*t));
      } else if (v->as_value()) {
        ZUVO_TRY(dl.push(*v->as_value()));
      }
    }
    return {};
  }
  if (auto st = src.as_text()) {
    ZuvoText dt = *dst.as_text();
    // The whole text goes in before any mark, so no later insert can land at the edge of a mark
    // and pick up its style.
    ZUVO_TRY(dt.insert(0, st->to_string()));
    uint32_t pos = 0;
    for (const auto& d : st->to_delta()) {
      // Marks use Unicode positions, so spans are measured in scalars, not bytes. A bold "ab"
      // followed by a plain "c" marks 0 to 2 and then moves pos to 2 and 3.
      uint32_t n = oplog::utf8_scalar_count(d.insert);
      if (d.attributes)
        for (const auto& [k, v] : *d.attributes) ZUVO_TRY(dt.mark(pos, pos + n, k, v));
      pos += n;
    }
  }
  return {};
}

}  // namespace

// ---------------- ZuvoDoc ----------------

ZuvoDoc::ZuvoDoc() : inner_(std::make_shared<DocInner>()) {}

void ZuvoDoc::start_auto_commit() { inner_->start_auto_commit(); }
// The timestamp and merge settings are read at commit, so they also apply to a transaction that is
// already open.
void ZuvoDoc::set_record_timestamp(bool on) { inner_->record_timestamp = on; }
void ZuvoDoc::set_change_merge_interval(int64_t s) { inner_->merge_interval = s; }
void ZuvoDoc::set_detached_editing(bool on) { inner_->detached_editing = on; }
void ZuvoDoc::config_text_style(StyleConfigMap c) { inner_->set_style_config(std::move(c)); }
Result<void, ZuvoError> ZuvoDoc::set_peer_id(PeerID p) { return inner_->set_peer(p); }
PeerID ZuvoDoc::peer_id() const { return inner_->peer(); }
// Renewing opens the next transaction at once when auto-commit is on. Options set on an empty
// transaction are dropped, because keep_options is false.
void ZuvoDoc::commit() { inner_->commit({}, true, false); }
void ZuvoDoc::commit_with(const CommitOptions& o) { inner_->commit(o, true, false); }
void ZuvoDoc::with_barrier(const std::function<void()>& f) { inner_->barrier(f); }
VersionVector ZuvoDoc::oplog_vv() const { return inner_->vv(); }
Frontiers ZuvoDoc::oplog_frontiers() const { return inner_->frontiers(); }
ID ZuvoDoc::next_id(PeerID p) const { return inner_->next_id(p); }

// The getters never fail: a root that does not exist yet is registered and reads as empty.
ZuvoMap ZuvoDoc::get_map(std::string_view name) const {
  ContainerHandle h = root_handle(inner_, name, ContainerType::from_code(0));
  return ZuvoMap(h.doc_inner(), h.index(), false);
}
ZuvoList ZuvoDoc::get_list(std::string_view name) const {
  ContainerHandle h = root_handle(inner_, name, ContainerType::from_code(1));
  return ZuvoList(h.doc_inner(), h.index(), false);
}
ZuvoText ZuvoDoc::get_text(std::string_view name) const {
  ContainerHandle h = root_handle(inner_, name, ContainerType::from_code(2));
  return ZuvoText(h.doc_inner(), h.index(), false);
}

ZuvoValue ZuvoDoc::get_deep_value() const {
  std::vector<std::pair<std::string, uint32_t>> roots;
  // The root names and indexes are listed first, and their values are then built within one read.
  inner_->for_each_root(
      [&](const ContainerID& id, uint32_t idx) { roots.emplace_back(id.name().str(), idx); });
  ZuvoMapValue out;
  inner_->read([&](DocInner& d) {
    for (auto& [name, idx] : roots) out[name] = d.value_of(idx, true);
    return 0;
  });
  return ZuvoValue(std::move(out));
}

bool ZuvoDoc::has_container(const ContainerID& id) const {
  // A root counts as present under any name, since the getters create it on demand. Other ids must
  // be registered, and a container that was removed is still found.
  if (id.is_root()) return true;
  return inner_->find_container(id).has_value();
}

uint64_t ZuvoDoc::content_version() const { return inner_->content_version(); }

ChangeBatch ZuvoDoc::export_changes(const VersionVector& from) const {
  return inner_->export_changes(from);
}
Result<ImportStatus, ZuvoError> ZuvoDoc::import_changes(const ChangeBatch& batch) {
  return inner_->import_changes(batch);
}
std::vector<ChangeInfo> ZuvoDoc::changes() const { return inner_->change_infos(); }
std::shared_ptr<const oplog::Change> ZuvoDoc::change_at(ID id) const {
  return inner_->change_at(id);
}

}  // namespace zuvo
