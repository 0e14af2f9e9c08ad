#pragma once
// KelmoError: the one error type of the core (workspace, model, configuration, persistence).
// Each kind displays one fixed message; the bridge shows these texts to the host, so they are
// part of the external interface and must not change.

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace kelmo {

// Declaration order is part of the interface (debug output, switch coverage).
enum class KelmoErrorKind : std::uint8_t {
  ConfigDirectory,
  MissingServerUrl,
  MissingSyncToken,
  InvalidServerUrl,
  PageNotFound,
  CannotDeleteIndexPage,
  BlockNotFound,
  DuplicateBlockNotFound,
  MissingBlockId,
  StalePageUpdate,
  InvalidShape,
  UnsupportedSchemaVersion,
  InvalidSyncEnvelope,
  Io,
  Zuvo,
  ZuvoEncode,
  Http,
  Json,
};

// The variant name, e.g. "PageNotFound".
std::string_view kind_name(KelmoErrorKind kind);

// The fixed detail texts of InvalidShape and InvalidSyncEnvelope. These details are chosen by
// the raising code, never taken from input.
namespace shape_detail {
inline constexpr std::string_view kMissingIndexPageId = "missing index_page_id";
inline constexpr std::string_view kPageMissingId = "page missing id";
inline constexpr std::string_view kPageMissingTitle = "page missing title";
inline constexpr std::string_view kBlockMissingId = "block missing id";
inline constexpr std::string_view kPageMustBeginWithTitle = "page must begin with a title block";
inline constexpr std::string_view kDuplicateInsertedBlockId = "duplicate inserted block id";
inline constexpr std::string_view kBlockOrderDoesNotCover = "block order does not cover the page";
inline constexpr std::string_view kBlockOrderMissingBlock =
    "block order references a missing block";
}  // namespace shape_detail

namespace envelope_detail {
inline constexpr std::string_view kMissingV2Magic = "missing v2 magic";
inline constexpr std::string_view kInvalidVersionVectorLength = "invalid version-vector length";
inline constexpr std::string_view kVersionVectorTooLarge = "version vector is too large";
}  // namespace envelope_detail

class KelmoError {
 public:
  // Only for Result<void, KelmoError>'s storage; a real error always comes from a factory.
  KelmoError() = default;

  static KelmoError config_directory();
  static KelmoError missing_server_url();
  static KelmoError missing_sync_token();
  static KelmoError invalid_server_url();
  static KelmoError page_not_found(std::string page_id);
  static KelmoError cannot_delete_index_page();
  static KelmoError block_not_found(std::string block_id);
  static KelmoError duplicate_block_not_found(std::string block_id);
  static KelmoError missing_block_id();
  static KelmoError stale_page_update(std::string detail);
  static KelmoError invalid_shape(std::string_view detail);
  static KelmoError unsupported_schema_version(std::int64_t found, std::int64_t supported);
  static KelmoError invalid_sync_envelope(std::string_view detail);

  // Wrapping kinds. Their message is the wrapped error's message; `causes` is the wrapped
  // error's own cause chain (outermost first), never the wrapped error itself. Http carries the
  // HTTP client's message, Json a JSON reading or writing error's message.
  static KelmoError io(std::error_code code);
  static KelmoError io_errno(int errno_value);  // convenience for POSIX calls
  static KelmoError zuvo(zuvo::ZuvoError error);
  static KelmoError zuvo_encode(zuvo::ZuvoEncodeError error);
  static KelmoError http(std::string message, std::vector<std::string> causes = {});
  static KelmoError json(std::string message, std::vector<std::string> causes = {});

  // Automatic wrapping of an I/O error where a core operation propagates one.
  KelmoError(std::error_code code) : KelmoError(io(code)) {}  // NOLINT(google-explicit-constructor)
  // Automatic wrapping of the engine's errors (which carry no causes of their own).
  KelmoError(const zuvo::ZuvoError& e)  // NOLINT(google-explicit-constructor)
      : KelmoError(zuvo(e)) {}
  KelmoError(const zuvo::ZuvoEncodeError& e)  // NOLINT(google-explicit-constructor)
      : KelmoError(zuvo_encode(e)) {}

  KelmoErrorKind kind() const { return kind_; }

  // The display text of the table of kinds, e.g. "page not found: abc".
  std::string message() const;
  // The messages of the causes below this error, outermost first; empty for non-wrapping kinds.
  const std::vector<std::string>& causes() const { return causes_; }
  // message() followed by causes(): what a caller appends below its own message.
  std::vector<std::string> chain() const;
  // Variant name and data, e.g. `UnsupportedSchemaVersion { found: 6, supported: 5 }`.
  std::string debug_string() const;

  // Data of the kinds that carry some (empty / zero otherwise).
  // PageNotFound, BlockNotFound, DuplicateBlockNotFound: the id. StalePageUpdate,
  // InvalidShape, InvalidSyncEnvelope: the detail. Zuvo, ZuvoEncode, Http, Json: the message.
  const std::string& text() const { return text_; }
  std::int64_t found() const { return found_; }
  std::int64_t supported() const { return supported_; }
  std::error_code io_code() const { return io_code_; }
  // The wrapped engine error of Zuvo / ZuvoEncode, or null.
  const zuvo::ZuvoError* zuvo_error() const { return zuvo_error_ ? &*zuvo_error_ : nullptr; }
  const zuvo::ZuvoEncodeError* zuvo_encode_error() const {
    return zuvo_encode_error_ ? &*zuvo_encode_error_ : nullptr;
  }

  friend bool operator==(const KelmoError& a, const KelmoError& b) = default;

 private:
  KelmoError(KelmoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  KelmoErrorKind kind_ = KelmoErrorKind::ConfigDirectory;
  std::string text_;
  std::int64_t found_ = 0;
  std::int64_t supported_ = 0;
  std::error_code io_code_;
  std::vector<std::string> causes_;
  std::optional<zuvo::ZuvoError> zuvo_error_;
  std::optional<zuvo::ZuvoEncodeError> zuvo_encode_error_;
};

// Prints the display message (what tests and logs want to see).
std::ostream& operator<<(std::ostream& os, const KelmoError& error);

// "Error: <message>" followed by one "Caused by: <cause>" line per cause, for the final report
// of a failed start-up. No trailing newline.
std::string format_error_report(std::string_view message, const std::vector<std::string>& causes);

template <class T>
using KelmoResult = zuvo::Result<T, KelmoError>;

// Converts a result of another layer (engine, I/O) into a KelmoResult, wrapping its error:
//   ZUVO_TRY(into_kelmo(doc.commit()));
template <class T, class E>
requires std::constructible_from<KelmoError, const E&> KelmoResult<T> into_kelmo(
    zuvo::Result<T, E> result) {
  if (!result) return KelmoError(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace kelmo
