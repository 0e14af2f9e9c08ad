/*
 * Builds the core's error values and turns them into text. A factory sets the kind and only the
 * payload that kind needs: a text, a pair of schema numbers, an error code, an engine error or a
 * list of causes. The text functions then switch on the kind to choose which payload to read, so a
 * factory and its cases have to agree. message() gives the sentence for users, chain() adds the
 * causes, and debug_string() shows kind and payload for logs and tests.
 */
#include "kelmo/core/error.h"

#include <fmt/format.h>

#include <ostream>

#include "zuvo/common/debug_format.h"

namespace kelmo {

// Returns the enumerator's own spelling, which debug_string prints, so renaming a kind here
// changes the debug output. The views point at string literals and stay valid for the whole
// program.
std::string_view kind_name(KelmoErrorKind kind) {
  switch (kind) {
    case KelmoErrorKind::ConfigDirectory:
      return "ConfigDirectory";
    case KelmoErrorKind::MissingServerUrl:
      return "MissingServerUrl";
    case KelmoErrorKind::MissingSyncToken:
      return "MissingSyncToken";
    case KelmoErrorKind::InvalidServerUrl:
      return "InvalidServerUrl";
    case KelmoErrorKind::PageNotFound:
      return "PageNotFound";
    case KelmoErrorKind::CannotDeleteIndexPage:
      return "CannotDeleteIndexPage";
    case KelmoErrorKind::BlockNotFound:
      return "BlockNotFound";
    case KelmoErrorKind::DuplicateBlockNotFound:
      return "DuplicateBlockNotFound";
    case KelmoErrorKind::MissingBlockId:
      return "MissingBlockId";
    case KelmoErrorKind::StalePageUpdate:
      return "StalePageUpdate";
    case KelmoErrorKind::InvalidShape:
      return "InvalidShape";
    case KelmoErrorKind::UnsupportedSchemaVersion:
      return "UnsupportedSchemaVersion";
    case KelmoErrorKind::InvalidSyncEnvelope:
      return "InvalidSyncEnvelope";
    case KelmoErrorKind::Io:
      return "Io";
    case KelmoErrorKind::Zuvo:
      return "Zuvo";
    case KelmoErrorKind::ZuvoEncode:
      return "ZuvoEncode";
    case KelmoErrorKind::Http:
      return "Http";
    case KelmoErrorKind::Json:
      return "Json";
  }
  // Only for a value outside the enumerators. Without a default in the switch, a compiler can warn
  // when a new kind has no name.
  return "Unknown";
}

// Kinds like this one carry no payload: message() has a fixed sentence for them, and
// debug_string() prints the bare name.
KelmoError KelmoError::config_directory() { return {KelmoErrorKind::ConfigDirectory, {}}; }
KelmoError KelmoError::missing_server_url() { return {KelmoErrorKind::MissingServerUrl, {}}; }
KelmoError KelmoError::missing_sync_token() { return {KelmoErrorKind::MissingSyncToken, {}}; }
KelmoError KelmoError::invalid_server_url() { return {KelmoErrorKind::InvalidServerUrl, {}}; }
KelmoError KelmoError::page_not_found(std::string page_id) {
  return {KelmoErrorKind::PageNotFound, std::move(page_id)};
}
KelmoError KelmoError::cannot_delete_index_page() {
  return {KelmoErrorKind::CannotDeleteIndexPage, {}};
}
KelmoError KelmoError::block_not_found(std::string block_id) {
  return {KelmoErrorKind::BlockNotFound, std::move(block_id)};
}
KelmoError KelmoError::duplicate_block_not_found(std::string block_id) {
  return {KelmoErrorKind::DuplicateBlockNotFound, std::move(block_id)};
}
KelmoError KelmoError::missing_block_id() { return {KelmoErrorKind::MissingBlockId, {}}; }
KelmoError KelmoError::stale_page_update(std::string detail) {
  return {KelmoErrorKind::StalePageUpdate, std::move(detail)};
}
// Copies the detail, so a caller may pass a literal or a view of a temporary string.
KelmoError KelmoError::invalid_shape(std::string_view detail) {
  return {KelmoErrorKind::InvalidShape, std::string(detail)};
}
// Keeps the two numbers and leaves the text empty; the sentence is put together in message().
// Found 3 and supported 2 read as "workspace schema 3 is newer than supported schema 2".
KelmoError KelmoError::unsupported_schema_version(std::int64_t found, std::int64_t supported) {
  KelmoError e{KelmoErrorKind::UnsupportedSchemaVersion, {}};
  e.found_ = found;
  e.supported_ = supported;
  return e;
}
KelmoError KelmoError::invalid_sync_envelope(std::string_view detail) {
  return {KelmoErrorKind::InvalidSyncEnvelope, std::string(detail)};
}

// Stores the code itself, not its text, so the numeric value stays available and the wording is
// looked up when message() is called.
KelmoError KelmoError::io(std::error_code code) {
  KelmoError e{KelmoErrorKind::Io, {}};
  e.io_code_ = code;
  return e;
}
// errno values belong to the generic category, so EIO given here compares equal to
// std::errc::io_error.
KelmoError KelmoError::io_errno(int errno_value) {
  return io(std::error_code(errno_value, std::generic_category()));
}

KelmoError KelmoError::zuvo(zuvo::ZuvoError error) {
  // The message has to be copied out before the next line moves the error away. Keeping both lets
  // message() answer from the text while the engine's error remains attached.
  KelmoError e{KelmoErrorKind::Zuvo, error.message()};
  e.zuvo_error_ = std::move(error);
  return e;
}
KelmoError KelmoError::zuvo_encode(zuvo::ZuvoEncodeError error) {
  // Same order as in zuvo(): take the text first, then move the error in.
  KelmoError e{KelmoErrorKind::ZuvoEncode, error.message()};
  e.zuvo_encode_error_ = std::move(error);
  return e;
}
// The message is the top line and the causes stay separate, in the order given; message() leaves
// them out and chain() brings them back.
KelmoError KelmoError::http(std::string message, std::vector<std::string> causes) {
  KelmoError e{KelmoErrorKind::Http, std::move(message)};
  e.causes_ = std::move(causes);
  return e;
}
KelmoError KelmoError::json(std::string message, std::vector<std::string> causes) {
  KelmoError e{KelmoErrorKind::Json, std::move(message)};
  e.causes_ = std::move(causes);
  return e;
}

// Gives the sentence for this error alone, without its causes. Page and block kinds append the id
// held in the text, so page_not_found("home") reads "page not found: home".
std::string KelmoError::message() const {
  switch (kind_) {
    case KelmoErrorKind::ConfigDirectory:
      return "could not resolve a platform data directory";
    case KelmoErrorKind::MissingServerUrl:
      return "sync server URL is not configured";
    case KelmoErrorKind::MissingSyncToken:
      return "sync password is not configured";
    case KelmoErrorKind::InvalidServerUrl:
      return "sync server URL must be an http or https URL with no whitespace";
    case KelmoErrorKind::PageNotFound:
      return "page not found: " + text_;
    case KelmoErrorKind::CannotDeleteIndexPage:
      return "the index page cannot be deleted";
    case KelmoErrorKind::BlockNotFound:
      return "block not found: " + text_;
    case KelmoErrorKind::DuplicateBlockNotFound:
      return "duplicate block repair target is no longer valid: " + text_;
    case KelmoErrorKind::MissingBlockId:
      return "block id is required for granular page updates";
    case KelmoErrorKind::StalePageUpdate:
      return "page changed before save could be applied: " + text_;
    case KelmoErrorKind::InvalidShape:
      return "invalid Kelmo CRDT shape: " + text_;
    case KelmoErrorKind::UnsupportedSchemaVersion:
      return fmt::format("workspace schema {} is newer than supported schema {}", found_,
                         supported_);
    case KelmoErrorKind::InvalidSyncEnvelope:
      return "invalid Kelmo sync envelope: " + text_;
    case KelmoErrorKind::Io:
      return io_code_.message();
    // These texts were complete when the error was made and are passed on without a prefix.
    case KelmoErrorKind::Zuvo:
    case KelmoErrorKind::ZuvoEncode:
    case KelmoErrorKind::Http:
    case KelmoErrorKind::Json:
      return text_;
  }
  return text_;
}

// The error's own message always comes first, followed by the causes. An error made without causes
// gives a list of one, so the result is never empty.
std::vector<std::string> KelmoError::chain() const {
  std::vector<std::string> out;
  // One more than the causes, for the message itself.
  out.reserve(causes_.size() + 1);
  out.push_back(message());
  out.insert(out.end(), causes_.begin(), causes_.end());
  return out;
}

// Has three forms: the name with its quoted text in parentheses, the name with named fields in
// braces, and the bare name. Causes are not shown. The text is the raw payload, not the sentence
// from message(), so a missing page shows just its id.
std::string KelmoError::debug_string() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case KelmoErrorKind::PageNotFound:
    case KelmoErrorKind::BlockNotFound:
    case KelmoErrorKind::DuplicateBlockNotFound:
    case KelmoErrorKind::StalePageUpdate:
    case KelmoErrorKind::InvalidShape:
    case KelmoErrorKind::InvalidSyncEnvelope:
    case KelmoErrorKind::Zuvo:
    case KelmoErrorKind::ZuvoEncode:
    case KelmoErrorKind::Http:
    case KelmoErrorKind::Json:
      return name + "(" + zuvo::debug_quote(text_) + ")";
    case KelmoErrorKind::UnsupportedSchemaVersion:
      // Doubled braces are fmt's escape for a literal one: the result looks like
      // "UnsupportedSchemaVersion { found: 3, supported: 2 }".
      return fmt::format("{} {{ found: {}, supported: {} }}", name, found_, supported_);
    case KelmoErrorKind::Io:
      return fmt::format("{} {{ code: {}, message: {} }}", name, io_code_.value(),
                         zuvo::debug_quote(io_code_.message()));
    // Holds the kinds without a payload. A new kind that carries one needs a case above, or its
    // payload is silently left out.
    default:
      return name;
  }
}

// Prints the same sentence as message(), with neither the kind nor the causes.
std::ostream& operator<<(std::ostream& os, const KelmoError& error) {
  return os << error.message();
}

// Puts each cause on a line of its own and ends without a newline: message "a" with causes "b" and
// "c" gives the lines "Error: a", "Caused by: b" and "Caused by: c". The causes must not include
// the message itself, so the full result of chain() would print it twice.
std::string format_error_report(std::string_view message, const std::vector<std::string>& causes) {
  std::string out = "Error: ";
  out += message;
  for (const auto& cause : causes) {
    out += "\nCaused by: ";
    out += cause;
  }
  return out;
}

}  // namespace kelmo
