// Two replicas edit one text concurrently, exchange their updates and print what both hold.
#include <cstdio>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

int main() {
  zuvo::ZuvoDoc alice;
  zuvo::ZuvoDoc bob;
  // The replicas need different peer ids, because an operation is identified by its peer and
  // counter.
  if (!alice.set_peer_id(1) || !bob.set_peer_id(2)) return 1;
  if (!alice.get_text("note").insert(0, "Hello")) return 1;
  alice.commit();
  auto first = zuvo::export_doc(alice, zuvo::ExportMode::updates({}));
  if (!first || !zuvo::import_doc(bob, *first)) return 1;

  // Both sides edit before either sees the other's change, which makes the edits concurrent.
  if (!alice.get_text("note").insert(5, ", world") || !bob.get_text("note").insert(0, "> ")) {
    return 1;
  }
  alice.commit();
  bob.commit();
  // Both exports come before either import, so each holds what the other side lacks at this point.
  auto from_alice = zuvo::export_doc(alice, zuvo::ExportMode::updates(bob.oplog_vv()));
  auto from_bob = zuvo::export_doc(bob, zuvo::ExportMode::updates(alice.oplog_vv()));
  if (!from_alice || !from_bob) return 1;
  if (!zuvo::import_doc(bob, *from_alice) || !zuvo::import_doc(alice, *from_bob)) return 1;

  auto snapshot = zuvo::export_doc(alice, zuvo::ExportMode::snapshot());
  if (!snapshot) return 1;
  auto loaded = zuvo::from_snapshot(*snapshot);
  if (!loaded) return 1;
  const std::string a = alice.get_text("note").to_string();
  const std::string b = bob.get_text("note").to_string();
  const std::string c = loaded->get_text("note").to_string();
  std::printf("%s\n", a.c_str());
  // The edits touch opposite ends of "Hello", so the merge gives "> Hello, world". Status 2 means
  // the copies differ, 1 that a call failed.
  return a == b && b == c ? 0 : 2;
}
