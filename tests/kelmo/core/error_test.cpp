/*
 * Pins down the text and structure of KelmoError: its kind, its one-line message, its list of
 * causes and its debug form. Errors are built through the named factories, or by conversion from
 * std::error_code and the zuvo error types, and then read back through accessors. The strings are
 * compared in full, so a change of wording in the error code has to be made here too. The last
 * test follows errors through into_kelmo, which turns another layer's Result into one that carries
 * a KelmoError.
 */
#include "kelmo/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kelmo {
namespace {

// One row of the message table: an error and the exact kind and text it must report.
struct MessageCase {
  KelmoError error;
  KelmoErrorKind kind;
  std::string message;
};

// The two zuvo rows hand over an engine error directly, so they also need KelmoError to convert
// implicitly from ZuvoError and ZuvoEncodeError. Their expected text comes from the engine error
// itself, which shows that wrapping adds no prefix.
TEST(KelmoErrorTest, EveryKindDisplaysItsFixedMessage) {
  const MessageCase cases[] = {
      {KelmoError::config_directory(), KelmoErrorKind::ConfigDirectory,
       "could not resolve a platform data directory"},
      {KelmoError::missing_server_url(), KelmoErrorKind::MissingServerUrl,
       "sync server URL is not configured"},
      {KelmoError::missing_sync_token(), KelmoErrorKind::MissingSyncToken,
       "sync password is not configured"},
      {KelmoError::invalid_server_url(), KelmoErrorKind::InvalidServerUrl,
       "sync server URL must be an http or https URL with no whitespace"},
      {KelmoError::page_not_found("p-1"), KelmoErrorKind::PageNotFound, "page not found: p-1"},
      {KelmoError::cannot_delete_index_page(), KelmoErrorKind::CannotDeleteIndexPage,
       "the index page cannot be deleted"},
      {KelmoError::block_not_found("b-2"), KelmoErrorKind::BlockNotFound, "block not found: b-2"},
      {KelmoError::duplicate_block_not_found("b-3"), KelmoErrorKind::DuplicateBlockNotFound,
       "duplicate block repair target is no longer valid: b-3"},
      {KelmoError::missing_block_id(), KelmoErrorKind::MissingBlockId,
       "block id is required for granular page updates"},
      {KelmoError::stale_page_update("expected sha256:aa"), KelmoErrorKind::StalePageUpdate,
       "page changed before save could be applied: expected sha256:aa"},
      {KelmoError::invalid_shape(shape_detail::kBlockMissingId), KelmoErrorKind::InvalidShape,
       "invalid Kelmo CRDT shape: block missing id"},
      {KelmoError::unsupported_schema_version(6, 5), KelmoErrorKind::UnsupportedSchemaVersion,
       "workspace schema 6 is newer than supported schema 5"},
      {KelmoError::invalid_sync_envelope(envelope_detail::kMissingV2Magic),
       KelmoErrorKind::InvalidSyncEnvelope, "invalid Kelmo sync envelope: missing v2 magic"},
      {KelmoError::io_errno(ENOENT), KelmoErrorKind::Io, std::strerror(ENOENT)},
      {zuvo::ZuvoError::DecodeError("bad"), KelmoErrorKind::Zuvo,
       zuvo::ZuvoError::DecodeError("bad").message()},
      {zuvo::ZuvoEncodeError::UnknownContainer(), KelmoErrorKind::ZuvoEncode,
       zuvo::ZuvoEncodeError::UnknownContainer().message()},
      {KelmoError::http("connection refused"), KelmoErrorKind::Http, "connection refused"},
      {KelmoError::json("expected value"), KelmoErrorKind::Json, "expected value"},
  };
  for (const auto& c : cases) {
    // The expected message labels the failing row, and EXPECT lets the remaining rows run after a
    // mismatch.
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(KelmoErrorTest, IdsAndNumbersAreInsertedVerbatim) {
  // Nothing is appended after the id, and negative or large numbers print in plain decimal.
  EXPECT_EQ(KelmoError::page_not_found("").message(), "page not found: ");
  // The inner space and the newline come through unescaped here, unlike in debug_string(), which
  // escapes quotes in an id.
  EXPECT_EQ(KelmoError::page_not_found("a b\n").message(), "page not found: a b\n");
  EXPECT_EQ(KelmoError::unsupported_schema_version(9223372036854775807, -1).message(),
            "workspace schema 9223372036854775807 is newer than supported schema -1");
}

TEST(KelmoErrorTest, IoErrorConvertsImplicitlyAndShowsTheSystemMessageOnly) {
  // Copy-initialisation compiles only if the converting constructor is not explicit. The generic
  // category makes the value a plain errno, so its text can be compared with strerror.
  KelmoError error = std::error_code(EACCES, std::generic_category());
  EXPECT_EQ(error.kind(), KelmoErrorKind::Io);
  EXPECT_EQ(error.message(), std::strerror(EACCES));
  // The original code survives the conversion, so a caller can still branch on the errno instead
  // of on the text.
  EXPECT_EQ(error.io_code().value(), EACCES);
}

// causes() leaves out the error's own message, while chain() puts that message in front of the
// causes. Mixing them up would drop a line from a report or print one twice.
TEST(KelmoErrorTest, CauseChainHoldsOnlyTheWrappedErrorsOwnCauses) {
  KelmoError wrapped = KelmoError::http("request failed", {"connection reset", "broken pipe"});
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"connection reset", "broken pipe"}));
  EXPECT_EQ(wrapped.chain(),
            (std::vector<std::string>{"request failed", "connection reset", "broken pipe"}));
  EXPECT_TRUE(KelmoError::page_not_found("x").causes().empty());
  EXPECT_TRUE(KelmoError::io_errno(ENOENT).causes().empty());

  // What start-up prints when opening the workspace fails on a missing file.
  std::vector<std::string> causes = KelmoError::io_errno(ENOENT).chain();
  // The chain goes in here, not causes(): the headline is the caller's own sentence, so the
  // error's message has to appear as a cause. ENOENT has no causes of its own, which leaves one
  // entry and one "Caused by: " line, with no newline after it.
  EXPECT_EQ(format_error_report("failed to open shared Kelmo workspace", causes),
            std::string("Error: failed to open shared Kelmo workspace\nCaused by: ") +
                std::strerror(ENOENT));
  // An empty list yields the headline alone, with no "Caused by: " line and no trailing newline.
  EXPECT_EQ(format_error_report("sync server URL is not configured", {}),
            "Error: sync server URL is not configured");
}

TEST(KelmoErrorTest, DebugFormShowsVariantAndData) {
  EXPECT_EQ(KelmoError::unsupported_schema_version(6, 5).debug_string(),
            "UnsupportedSchemaVersion { found: 6, supported: 5 }");
  // The payload is quoted and escaped: the three characters a"b print as "a\"b" inside the
  // parentheses.
  EXPECT_EQ(KelmoError::page_not_found("a\"b").debug_string(), "PageNotFound(\"a\\\"b\")");
  // A kind without data prints as its bare name, with no parentheses or braces.
  EXPECT_EQ(KelmoError::missing_block_id().debug_string(), "MissingBlockId");
  // The number 2 is the value of ENOENT, written out because the debug form shows the code as well
  // as its text.
  EXPECT_EQ(KelmoError::io_errno(ENOENT).debug_string(),
            std::string("Io { code: 2, message: \"") + std::strerror(ENOENT) + "\" }");
}

TEST(KelmoErrorTest, IntoKelmoWrapsOtherLayersResults) {
  zuvo::Result<int, std::error_code> ok = 7;
  auto converted = into_kelmo(std::move(ok));
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, 7);

  // The void form has no value to carry over, so this covers the error path of a Result that holds
  // nothing on success.
  zuvo::Result<void, std::error_code> failed = std::error_code(EIO, std::generic_category());
  auto wrapped = into_kelmo(std::move(failed));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind(), KelmoErrorKind::Io);

  // The engine's error is kept whole, so callers can still tell its kinds apart.
  zuvo::Result<int, zuvo::ZuvoError> engine = zuvo::ZuvoError::LockError();
  auto from_engine = into_kelmo(std::move(engine));
  ASSERT_FALSE(from_engine);
  // An ASSERT, because the pointer is dereferenced on the next lines.
  ASSERT_NE(from_engine.error().zuvo_error(), nullptr);
  EXPECT_TRUE(from_engine.error().zuvo_error()->is(zuvo::ZuvoError::Kind::LockError));
  EXPECT_EQ(from_engine.error().message(), zuvo::ZuvoError::LockError().message());
  // The engine error becomes the KelmoError's own message and is not also listed as a cause, so a
  // printed chain does not repeat it.
  EXPECT_TRUE(from_engine.error().causes().empty());
}

}  // namespace
}  // namespace kelmo
