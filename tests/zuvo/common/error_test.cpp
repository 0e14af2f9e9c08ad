/*
 * Pins the exact wording of the library's errors and the data they carry. A table pairs built
 * errors with the kind and message they must report, and one loop compares them; single checks
 * after it cover the payload getters and equality. A second test does the same for export errors
 * and follows their conversion into the general error type. Texts are compared character by
 * character, so a changed comma or trailing space fails here and expected strings must be edited
 * together with the messages.
 */
#include "zuvo/common/error.h"

#include <gtest/gtest.h>

#include "zuvo/common/container_id.h"

namespace zuvo {
namespace {

TEST(ZuvoErrorTest, EveryVariantRendersItsExactMessage) {
  using E = ZuvoError;
  // One root id and one normal id, so that both renderings turn up inside messages. The payload
  // checks after the loop use them again.
  auto pages = ContainerID::root("pages", ContainerType::Map);
  auto text = ContainerID::normal(7, 12, ContainerType::Text);
  struct Case {
    ZuvoError error;
    // The kind is checked apart from the text because messages alone don't tell errors apart:
    // FrontiersNotFound and UndoInvalidIdSpan share the same wording.
    E::Kind kind;
    std::string message;
  };
  // Argument order and message order can differ: UnmatchedContext(1, 2) prints the 2 first. Op ids
  // print counter before peer, so ID(42, 5) reads 5@42. Containers appear in two forms:
  // ContainerDeleted uses the text form, cid:12@7:Text, while ContainersNotFound lists debug forms
  // such as Normal(Text 12@7). StyleConfigMissing likewise shows its key in debug form, inside
  // parentheses and quotes. Some arguments don't show in the text at all, as with the positions
  // given to UTF8InUnicodeCodePoint and EndIndexLessThanStartIndex. The UsedOpID text ends with a
  // space that belongs to the message.
  std::vector<Case> cases = {
      {E::UnmatchedContext(1, 2), E::Kind::UnmatchedContext,
       "Context's client_id(2) does not match Container's client_id(1)"},
      {E::DecodeVersionVectorError(), E::Kind::DecodeVersionVectorError,
       "Decode error: Version vector error. Please provide correct version."},
      {E::DecodeError("bad"), E::Kind::DecodeError, "Decode error: (bad)"},
      {E::DecodeDataCorruptionError(), E::Kind::DecodeDataCorruptionError,
       "Decode error: The data is either corrupted or originates from an older version that is "
       "incompatible due to a breaking change."},
      {E::DecodeChecksumMismatchError(), E::Kind::DecodeChecksumMismatchError,
       "Decode error: Checksum mismatch. The data is corrupted."},
      {E::IncompatibleFutureEncodingError(3), E::Kind::IncompatibleFutureEncodingError,
       "Decode error: Encoding version \"3\" is incompatible. Zuvo's encoding is backward "
       "compatible but not forward compatible. Please upgrade the version of Zuvo to support this "
       "version of the exported data."},
      {E::JsError("x"), E::Kind::JsError, "Js error (x)"},
      {E::LockError(), E::Kind::LockError, "Cannot get lock or the lock is poisoned"},
      {E::DuplicatedTransactionError(), E::Kind::DuplicatedTransactionError,
       "Each AppState can only have one transaction at a time"},
      {E::NotFoundError("page"), E::Kind::NotFoundError, "Cannot find (page)"},
      {E::TransactionError("t"), E::Kind::TransactionError, "Transaction error (t)"},
      {E::OutOfBound(5, 3, "Position: here"), E::Kind::OutOfBound,
       "Index out of bound. The given pos is 5, but the length is 3. Position: here"},
      {E::UsedOpID(ID(42, 5)), E::Kind::UsedOpID,
       "Every op id should be unique. ID 5@42 has been used. You should use a new PeerID to edit "
       "the content. "},
      {E::ConcurrentOpsWithSamePeerID(9, -1, 4), E::Kind::ConcurrentOpsWithSamePeerID,
       "Concurrent ops with the same peer id is not allowed. PeerID: 9, LastCounter: -1, "
       "CurrentCounter: 4"},
      {E::TreeError("cycle"), E::Kind::TreeError, "Movable Tree Error: cycle"},
      {E::ArgErr("a"), E::Kind::ArgErr, "Invalid argument (a)"},
      {E::AutoCommitNotStarted(), E::Kind::AutoCommitNotStarted,
       "Auto commit has not started. The doc is readonly when detached and detached editing is "
       "not enabled."},
      {E::StyleConfigMissing(InternalString("bold")), E::Kind::StyleConfigMissing,
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style "
       "configuration using `configTextStyle` on your Zuvo doc."},
      {E::Unknown("u"), E::Kind::Unknown, "Unknown Error (u)"},
      {E::FrontiersNotFound(ID(1, 2)), E::Kind::FrontiersNotFound,
       "The given ID (2@1) is not contained by the doc"},
      {E::ImportWhenInTxn(), E::Kind::ImportWhenInTxn,
       "Cannot import when the doc is in a transaction"},
      {E::MisuseDetachedContainer("len"), E::Kind::MisuseDetachedContainer,
       "The given method (len) is not allowed when the container is detached. You should insert "
       "the container to the doc first."},
      {E::NotImplemented("x"), E::Kind::NotImplemented, "Not implemented: x"},
      {E::ReattachAttachedContainer(), E::Kind::ReattachAttachedContainer,
       "Reattach a container that is already attached"},
      {E::EditWhenDetached(), E::Kind::EditWhenDetached,
       "Edit is not allowed when the doc is in the detached mode."},
      {E::UndoInvalidIdSpan(ID(3, 4)), E::Kind::UndoInvalidIdSpan,
       "The given ID (4@3) is not contained by the doc"},
      {E::UndoWithDifferentPeerId(1, 2), E::Kind::UndoWithDifferentPeerId,
       "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {E::UndoGroupAlreadyStarted(), E::Kind::UndoGroupAlreadyStarted,
       "There is already an active undo group, call `group_end` first"},
      {E::UTF8InUnicodeCodePoint(3), E::Kind::UTF8InUnicodeCodePoint,
       "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {E::UTF16InUnicodeCodePoint(3), E::Kind::UTF16InUnicodeCodePoint,
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {E::EndIndexLessThanStartIndex(4, 2), E::Kind::EndIndexLessThanStartIndex,
       "The end index cannot be less than the start index"},
      {E::InvalidRootContainerName(), E::Kind::InvalidRootContainerName,
       "Invalid root container name! Don't include '/' or '\\0'"},
      {E::ImportUpdatesThatDependsOnOutdatedVersion(),
       E::Kind::ImportUpdatesThatDependsOnOutdatedVersion,
       "Import Failed: The dependencies of the importing updates are not included in the shallow "
       "history of the doc."},
      {E::SwitchToVersionBeforeShallowRoot(), E::Kind::SwitchToVersionBeforeShallowRoot,
       "You cannot switch a document to a version before the shallow history's start version."},
      {E::ContainerDeleted(text), E::Kind::ContainerDeleted,
       "The container cid:12@7:Text is deleted. You cannot apply the op on a deleted container."},
      {E::InvalidPeerID(), E::Kind::InvalidPeerID,
       "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value"},
      {E::ContainersNotFound({pages, text}), E::Kind::ContainersNotFound,
       "The containers [Root(\"pages\" Map), Normal(Text 12@7)] are not found in the doc"},
      {E::ImportUnsupportedEncodingMode(), E::Kind::ImportUnsupportedEncodingMode,
       "Import failed: Deprecated encoding mode"},
  };
  // The checks are EXPECTs, so one wrong row doesn't hide the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    // The string form must add nothing to the message, neither a kind name nor a prefix.
    EXPECT_EQ(c.error.to_string(), c.message);
  }
  // Only the kind is compared for this error.
  EXPECT_EQ(E::InvalidJsonSchema().kind(), E::Kind::InvalidJsonSchema);
  // The ids come back as a list in the order they were given, not just as text inside the message.
  EXPECT_EQ(E::ContainersNotFound({pages, text}).containers(),
            (std::vector<ContainerID>{pages, text}));
  EXPECT_EQ(E::ContainerDeleted(text).container(), text);
  // The getter returns the whole id, so callers needn't parse 5@42 out of the message.
  EXPECT_EQ(E::UsedOpID(ID(42, 5)).id(), ID(42, 5));
  // Equality covers the payload as well as the kind: the same text matches, and a different text
  // or container list doesn't.
  EXPECT_EQ(E::DecodeError("a"), E::DecodeError("a"));
  EXPECT_NE(E::DecodeError("a"), E::DecodeError("b"));
  EXPECT_NE(E::ContainersNotFound({pages}), E::ContainersNotFound({text}));
}

TEST(ZuvoEncodeErrorTest, MessagesAndConversion) {
  using EE = ZuvoEncodeError;
  // The frontiers arrive as text that is already formatted and are inserted unchanged, so the
  // order inside "1@2" is the caller's choice.
  EXPECT_EQ(EE::FrontiersNotFound("Frontiers([1@2])").message(),
            "The frontiers are not found in this doc: Frontiers([1@2])");
  EXPECT_EQ(EE::ShallowSnapshotIncompatibleWithOldFormat().message(),
            "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or "
            "avoid shallow snapshots for storage.");
  EXPECT_EQ(EE::UnknownContainer().message(),
            "Cannot export shallow snapshot with unknown container type. Please upgrade the Zuvo "
            "version.");
  // The "Export failed: " prefix belongs to the message only; the conversion below carries the
  // bare text.
  EXPECT_EQ(EE::InternalError("disk").message(), "Export failed: disk");

  // This error keeps its meaning when converted, becoming a not-found error with the same text.
  EXPECT_EQ(EE::FrontiersNotFound("f").to_zuvo_error(), ZuvoError::NotFoundError("f"));
  // The payload "x" is passed on, not "Export failed: x", so the prefixes don't pile up when the
  // result is printed.
  EXPECT_EQ(EE::InternalError("x").to_zuvo_error(), ZuvoError::Unknown("x"));
  // This error has no text of its own, so its full message becomes the payload. Printed, the
  // result reads "Unknown Error (" followed by that message and a closing parenthesis.
  EXPECT_EQ(EE::UnknownContainer().to_zuvo_error(),
            ZuvoError::Unknown(EE::UnknownContainer().message()));
}

}  // namespace
}  // namespace zuvo
