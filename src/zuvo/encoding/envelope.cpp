/*
 * Export, import and snapshot loading each return a fixed error without reading their arguments,
 * so callers must check the Result before using its value; fork returns a default-constructed
 * document.
 */
#include "zuvo/encoding.h"

namespace zuvo {

Result<std::vector<uint8_t>, ZuvoEncodeError> export_doc(const ZuvoDoc&, const ExportMode&) {
  return Unexpected(ZuvoEncodeError::InternalError("export not available yet"));
}

Result<ImportStatus, ZuvoError> import_doc(ZuvoDoc&, std::span<const uint8_t>) {
  return Unexpected(ZuvoError::NotImplemented("import"));
}

Result<ZuvoDoc, ZuvoError> from_snapshot(std::span<const uint8_t>) {
  return Unexpected(ZuvoError::NotImplemented("from_snapshot"));
}

ZuvoDoc fork(const ZuvoDoc& doc) {
  (void)doc;
  return ZuvoDoc();
}

}  // namespace zuvo
