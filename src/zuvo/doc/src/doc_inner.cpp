// The document: its configuration, reading values, and the history as it is.
#include "zuvo/doc/doc_inner.h"

#include <sys/random.h>

#include <algorithm>
#include <random>

namespace zuvo::doc {

using oplog::Change;
using oplog::ContainerIdx;
using state::ListElem;

namespace {

// Every document (detached containers included) draws a peer, so this asks the kernel once
// instead of opening a random device each time.
PeerID random_peer() {
  for (;;) {
    PeerID p = 0;
    if (getrandom(&p, sizeof p, 0) != static_cast<ssize_t>(sizeof p)) {
      std::random_device rd;
      p = (static_cast<PeerID>(rd()) << 32) ^ rd();
    }
    if (p != kPeerIdMax) return p;
  }
}

}  // namespace

DocInner::DocInner() : peer_(random_peer()) {
  oplog_.container_kind = [this](ContainerIdx idx) {
    RankedGuard g(registry_mu_);
    return idx < registry_.containers.size() ? registry_.containers[idx].id.container_type().kind()
                                             : ContainerKind::Map;
  };
}

DocInner::~DocInner() {
  // Dropping the document commits its open transaction first.
  if (txns_.open && !txns_.open->ops.empty()) commit({}, false, false);
}

StyleConfigMap DocInner::style_config() const {
  RankedGuard g(registry_mu_);
  return style_config_;
}

void DocInner::set_style_config(StyleConfigMap c) {
  content_may_change();
  RankedGuard g(registry_mu_);
  style_config_ = std::move(c);
}

ZuvoValue DocInner::value_of(uint32_t idx, bool deep) {
  std::vector<uint32_t> path;
  return value_of(idx, deep, path);
}

ZuvoValue DocInner::value_of(uint32_t idx, bool deep, std::vector<uint32_t>& path) {
  ContainerStateBox& box = state(idx);
  path.push_back(idx);
  auto child = [&](const ZuvoValue& v) -> ZuvoValue {
    if (!deep) return v;
    if (const ContainerID* cid = v.as_container()) {
      auto ci = find_container(*cid);
      // Damaged input can make containers hold each other (or nest without end): such a child
      // reads as empty instead of recursing forever.
      if (ci && path.size() < kMaxDeepValueDepth &&
          std::find(path.begin(), path.end(), *ci) == path.end()) {
        ZuvoValue out = value_of(*ci, true, path);
        path.pop_back();
        return out;
      }
      return cid->container_type().is_unknown() ? ZuvoValue()
                                                : cid->container_type().default_value();
    }
    return v;
  };
  if (box.map) {
    ZuvoMapValue m;
    for (auto& [k, e] : box.map->entries)
      if (e.value) m.emplace(k.str(), child(*e.value));
    return ZuvoValue(std::move(m));
  }
  if (box.list) {
    ZuvoListValue l;
    l.reserve(box.list->len());
    box.list->tree.for_each([&](const ListElem& e) { l.push_back(child(e.value)); });
    return ZuvoValue(std::move(l));
  }
  if (box.text) return ZuvoValue(box.text->to_string());
  if (box.type.is_unknown()) return ZuvoValue();
  return box.type.default_value();
}

std::vector<ChangeInfo> DocInner::change_infos() {
  std::vector<ChangeInfo> out;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    for (const Change* c : oplog_.all_changes_causal())
      out.push_back(
          {c->id, c->lamport, c->deps, c->timestamp, c->message, c->atom_len(), c->ops.size()});
  });
  std::sort(out.begin(), out.end(),
            [](const ChangeInfo& a, const ChangeInfo& b) { return a.id < b.id; });
  return out;
}

std::shared_ptr<const Change> DocInner::change_at(ID id) {
  std::shared_ptr<const Change> out;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    if (const Change* c = oplog_.find_change(id)) out = std::make_shared<const Change>(*c);
  });
  return out;
}

}  // namespace zuvo::doc
