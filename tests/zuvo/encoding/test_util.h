/*
 * Turns documents into bytes, and spaced hex text into bytes, for tests to compare or import. A
 * failed export comes back as an empty vector, so the error itself is lost to the caller.
 */
#pragma once
// Helpers shared by the encoding tests.
#include <cstdint>
#include <string>
#include <vector>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace zuvo::testing {

inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  // Each pair of digits makes one byte: "0a ff" gives 10, then 255.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> snapshot_of(const ZuvoDoc& doc) {
  auto r = export_doc(doc, ExportMode::snapshot());
  return r ? *r : std::vector<uint8_t>();
}

inline std::vector<uint8_t> updates_of(const ZuvoDoc& doc, const VersionVector& from = {}) {
  auto r = export_doc(doc, ExportMode::updates(from));
  return r ? *r : std::vector<uint8_t>();
}

inline ZuvoDoc doc_with_peer(PeerID peer) {
  ZuvoDoc d;
  (void)d.set_peer_id(peer);
  return d;
}

}  // namespace zuvo::testing
