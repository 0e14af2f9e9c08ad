#pragma once
// Frontiers: the IDs of the latest operations of a version, at most one per peer. Three shapes
// by size: empty (an empty document), a single ID (the common case, held inline), or a shared,
// copy-on-write list sorted by peer for two or more.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zuvo/common/id.h"

namespace zuvo {

class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(ID id) : rep_(id) {}
  // Pushes each id in turn (one per peer, the larger counter wins).
  Frontiers(std::initializer_list<ID> ids);
  explicit Frontiers(std::span<const ID> ids);

  // Empty: becomes `id`. One id of the same peer: keeps the larger counter. Otherwise the map
  // shape, keeping per peer the larger counter.
  void push(ID id);
  // Drops `id` only if exactly that id is held.
  void remove(ID id);
  // A change whose last operation is `last_id` and whose dependencies are `deps` joins the
  // history: if the frontiers equal `deps` they become `last_id`; otherwise each dependency is
  // removed and `last_id` pushed.
  void update_frontiers_on_new_change(ID last_id, const Frontiers& deps);

  bool contains(ID id) const;
  std::size_t size() const;
  bool empty() const { return std::holds_alternative<std::monostate>(rep_); }
  std::optional<ID> as_single() const {
    if (const ID* id = std::get_if<ID>(&rep_)) return *id;
    return std::nullopt;
  }
  // The ids in ascending peer order.
  std::vector<ID> to_vec() const;
  // The ids without copying: one, none, or the shared list (sorted by peer).
  std::span<const ID> ids() const;
  const ID* begin() const { return ids().data(); }
  const ID* end() const { return ids().data() + ids().size(); }

  // [5@42, 3@7] in ascending peer order.
  std::string to_string() const;
  // Frontiers([5@42, 3@7]).
  std::string debug_string() const;

  // Same set of ids, whatever the shape.
  friend bool operator==(const Frontiers& a, const Frontiers& b);

 private:
  void normalize();

  std::variant<std::monostate, ID, std::shared_ptr<std::vector<ID>>> rep_;
};

std::ostream& operator<<(std::ostream& os, const Frontiers& f);

}  // namespace zuvo
