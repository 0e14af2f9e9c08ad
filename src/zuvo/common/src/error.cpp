/*
 * Builds error values and turns them into readable text. Each ZuvoError factory sets a kind and
 * puts its details into a few slots shared by all kinds: a_, b_, c_, text_ and containers_. What a
 * slot means depends on the kind, so a factory, its case in message() and the accessors that read
 * it must change together. ZuvoEncodeError carries just a kind and a text, and to_zuvo_error()
 * converts it where the wider type is needed.
 */
#include "zuvo/common/error.h"

#include <string>

#include "zuvo/common/container_id.h"
#include "zuvo/common/id.h"
#include "zuvo/common/internal_string.h"

namespace zuvo {

namespace {

using K = ZuvoError::Kind;

// Puts the counter first, as in "5@1" for counter 5 of peer 1, the same order
// ContainerID::to_string() uses.
std::string id_text(std::uint64_t peer, std::int32_t counter) {
  return std::to_string(counter) + "@" + std::to_string(peer);
}

}  // namespace

// The one name serves as both the factory and the Kind enumerator, so the two must be spelled
// alike.
#define ZUVO_PLAIN_ERROR(name) \
  ZuvoError ZuvoError::name() { return ZuvoError(K::name); }
// Same pairing of names, for kinds whose only detail is a text that message() works into its
// sentence.
#define ZUVO_TEXT_ERROR(name)                   \
  ZuvoError ZuvoError::name(std::string text) { \
    ZuvoError e(K::name);                       \
    e.text_ = std::move(text);                  \
    return e;                                   \
  }

// These kinds carry no details, and their messages are fixed strings. A kind that needs a value in
// its message needs the text form below or a factory written by hand.
ZUVO_PLAIN_ERROR(DecodeVersionVectorError)
ZUVO_PLAIN_ERROR(DecodeDataCorruptionError)
ZUVO_PLAIN_ERROR(DecodeChecksumMismatchError)
ZUVO_PLAIN_ERROR(LockError)
ZUVO_PLAIN_ERROR(DuplicatedTransactionError)
ZUVO_PLAIN_ERROR(AutoCommitNotStarted)
ZUVO_PLAIN_ERROR(ImportWhenInTxn)
ZUVO_PLAIN_ERROR(ReattachAttachedContainer)
ZUVO_PLAIN_ERROR(EditWhenDetached)
ZUVO_PLAIN_ERROR(UndoGroupAlreadyStarted)
ZUVO_PLAIN_ERROR(InvalidJsonSchema)
ZUVO_PLAIN_ERROR(InvalidRootContainerName)
ZUVO_PLAIN_ERROR(ImportUpdatesThatDependsOnOutdatedVersion)
ZUVO_PLAIN_ERROR(SwitchToVersionBeforeShallowRoot)
ZUVO_PLAIN_ERROR(InvalidPeerID)
ZUVO_PLAIN_ERROR(ImportUnsupportedEncodingMode)

ZUVO_TEXT_ERROR(DecodeError)
ZUVO_TEXT_ERROR(JsError)
ZUVO_TEXT_ERROR(NotFoundError)
ZUVO_TEXT_ERROR(TransactionError)
ZUVO_TEXT_ERROR(TreeError)
ZUVO_TEXT_ERROR(ArgErr)
ZUVO_TEXT_ERROR(Unknown)
ZUVO_TEXT_ERROR(MisuseDetachedContainer)
ZUVO_TEXT_ERROR(NotImplemented)

#undef ZUVO_PLAIN_ERROR
#undef ZUVO_TEXT_ERROR

ZuvoError ZuvoError::UnmatchedContext(std::uint64_t expected, std::uint64_t found) {
  // The expected peer goes into a_ and the found one into b_. message() prints them the other way
  // round, the found one first as the context's.
  ZuvoError e(K::UnmatchedContext);
  e.a_ = expected;
  e.b_ = found;
  return e;
}

ZuvoError ZuvoError::IncompatibleFutureEncodingError(std::uint64_t version) {
  ZuvoError e(K::IncompatibleFutureEncodingError);
  e.a_ = version;
  return e;
}

ZuvoError ZuvoError::OutOfBound(std::uint64_t pos, std::uint64_t len, std::string info) {
  ZuvoError e(K::OutOfBound);
  // message() prints the position, then the length, then the info at the very end: 12, 10 and "x"
  // give "The given pos is 12, but the length is 10. x".
  e.a_ = pos;
  e.b_ = len;
  e.text_ = std::move(info);
  return e;
}

ZuvoError ZuvoError::UsedOpID(const ID& id) {
  ZuvoError e(K::UsedOpID);
  // The peer in a_ and the counter in c_ form the pair that id() puts back together.
  e.a_ = id.peer;
  e.c_ = id.counter;
  return e;
}

ZuvoError ZuvoError::ConcurrentOpsWithSamePeerID(std::uint64_t peer, std::int32_t last_counter,
                                                 std::int32_t current) {
  ZuvoError e(K::ConcurrentOpsWithSamePeerID);
  e.a_ = peer;
  // c_ is taken by the current counter, so the last one shares the unsigned slots. Casting through
  // 32 bits first avoids sign extension: -1 is stored as 4294967295. message() reads it back
  // through last_counter(), which has to match this encoding.
  e.b_ = static_cast<std::uint64_t>(static_cast<std::uint32_t>(last_counter));
  e.c_ = current;
  return e;
}

ZuvoError ZuvoError::StyleConfigMissing(const InternalString& key) {
  ZuvoError e(K::StyleConfigMissing);
  // Keeps the plain string; message() builds an InternalString from it again to get the debug
  // form.
  e.text_ = key.str();
  return e;
}

ZuvoError ZuvoError::FrontiersNotFound(const ID& id) {
  ZuvoError e(K::FrontiersNotFound);
  e.a_ = id.peer;
  e.c_ = id.counter;
  return e;
}

ZuvoError ZuvoError::UndoInvalidIdSpan(const ID& id) {
  // Uses the same slots and the same message text as FrontiersNotFound, so only the kind tells the
  // two apart.
  ZuvoError e(K::UndoInvalidIdSpan);
  e.a_ = id.peer;
  e.c_ = id.counter;
  return e;
}

ZuvoError ZuvoError::UndoWithDifferentPeerId(std::uint64_t expected, std::uint64_t actual) {
  ZuvoError e(K::UndoWithDifferentPeerId);
  e.a_ = expected;
  e.b_ = actual;
  return e;
}

ZuvoError ZuvoError::UTF8InUnicodeCodePoint(std::uint64_t pos) {
  ZuvoError e(K::UTF8InUnicodeCodePoint);
  // The position does not appear in the message, but operator== compares it, so two errors with
  // equal text can still differ.
  e.a_ = pos;
  return e;
}

ZuvoError ZuvoError::UTF16InUnicodeCodePoint(std::uint64_t pos) {
  ZuvoError e(K::UTF16InUnicodeCodePoint);
  e.a_ = pos;
  return e;
}

ZuvoError ZuvoError::EndIndexLessThanStartIndex(std::uint64_t start, std::uint64_t end) {
  ZuvoError e(K::EndIndexLessThanStartIndex);
  e.a_ = start;
  e.b_ = end;
  return e;
}

ZuvoError ZuvoError::ContainerDeleted(const ContainerID& container) {
  ZuvoError e(K::ContainerDeleted);
  // The parentheses matter: they select the constructor that makes one copy of the container. The
  // list is const and held by a shared pointer, so copies of the error can share it.
  e.containers_ = std::make_shared<const std::vector<ContainerID>>(1, container);
  return e;
}

ZuvoError ZuvoError::ContainersNotFound(std::vector<ContainerID> containers) {
  ZuvoError e(K::ContainersNotFound);
  // Takes over the caller's vector. An empty one is accepted: the message then shows "[]", and
  // container() returns its placeholder.
  e.containers_ = std::make_shared<const std::vector<ContainerID>>(std::move(containers));
  return e;
}

// Meaningful for the kinds that store a peer in a_ and a counter in c_, such as UsedOpID and
// FrontiersNotFound. For ConcurrentOpsWithSamePeerID it gives the current counter, not the last
// one. For other kinds it combines unrelated slots.
ID ZuvoError::id() const { return ID(a_, c_); }

const std::vector<ContainerID>& ZuvoError::containers() const {
  // A static empty list lets the function return a reference that outlives the call even when the
  // error holds no list.
  static const std::vector<ContainerID> kNone;
  return containers_ ? *containers_ : kNone;
}

const ContainerID& ZuvoError::container() const {
  // Returned when there is no container to give. It is an ordinary ContainerID, so a caller who
  // must tell the cases apart should check containers() for emptiness.
  static const ContainerID kPlaceholder;
  return containers_ && !containers_->empty() ? containers_->front() : kPlaceholder;
}

std::string ZuvoError::message() const {
  // There is no default case, so compilers that check switches over enums can warn when a new kind
  // has no message.
  switch (kind_) {
    case K::UnmatchedContext:
      // b_ comes first because it holds the peer that was found; a_ holds the expected one.
      return "Context's client_id(" + std::to_string(b_) +
             ") does not match Container's client_id(" + std::to_string(a_) + ")";
    case K::DecodeVersionVectorError:
      return "Decode error: Version vector error. Please provide correct version.";
    case K::DecodeError:
      return "Decode error: (" + text_ + ")";
    case K::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version "
             "that is incompatible due to a breaking change.";
    case K::DecodeChecksumMismatchError:
      return "Decode error: Checksum mismatch. The data is corrupted.";
    case K::IncompatibleFutureEncodingError:
      return "Decode error: Encoding version \"" + std::to_string(a_) +
             "\" is incompatible. Zuvo's encoding is backward compatible but not forward "
             "compatible. Please upgrade the version of Zuvo to support this version of the "
             "exported data.";
    case K::JsError:
      return "Js error (" + text_ + ")";
    case K::LockError:
      return "Cannot get lock or the lock is poisoned";
    case K::DuplicatedTransactionError:
      return "Each AppState can only have one transaction at a time";
    case K::NotFoundError:
      return "Cannot find (" + text_ + ")";
    case K::TransactionError:
      return "Transaction error (" + text_ + ")";
    case K::OutOfBound:
      return "Index out of bound. The given pos is " + std::to_string(a_) + ", but the length is " +
             std::to_string(b_) + ". " + text_;
    case K::UsedOpID:
      return "Every op id should be unique. ID " + id_text(a_, c_) +
             " has been used. You should use a new PeerID to edit the content. ";
    case K::ConcurrentOpsWithSamePeerID:
      return "Concurrent ops with the same peer id is not allowed. PeerID: " + std::to_string(a_) +
             ", LastCounter: " + std::to_string(last_counter()) +
             ", CurrentCounter: " + std::to_string(c_);
    case K::TreeError:
      return "Movable Tree Error: " + text_;
    case K::ArgErr:
      return "Invalid argument (" + text_ + ")";
    case K::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached "
             "editing is not enabled.";
    case K::StyleConfigMissing:
      // The debug form keeps unusual characters in the key readable.
      return "Style configuration missing for \"(" + InternalString(text_).debug_string() +
             ")\". Please provide the style configuration using `configTextStyle` on your Zuvo "
             "doc.";
    case K::Unknown:
      return "Unknown Error (" + text_ + ")";
    case K::FrontiersNotFound:
      return "The given ID (" + id_text(a_, c_) + ") is not contained by the doc";
    case K::ImportWhenInTxn:
      return "Cannot import when the doc is in a transaction";
    case K::MisuseDetachedContainer:
      return "The given method (" + text_ +
             ") is not allowed when the container is detached. You should insert the container "
             "to the doc first.";
    case K::NotImplemented:
      return "Not implemented: " + text_;
    case K::ReattachAttachedContainer:
      return "Reattach a container that is already attached";
    case K::EditWhenDetached:
      return "Edit is not allowed when the doc is in the detached mode.";
    case K::UndoInvalidIdSpan:
      return "The given ID (" + id_text(a_, c_) + ") is not contained by the doc";
    case K::UndoWithDifferentPeerId:
      return "PeerID cannot be changed. Expected: " + std::to_string(a_) +
             ", Actual: " + std::to_string(b_);
    case K::UndoGroupAlreadyStarted:
      return "There is already an active undo group, call `group_end` first";
    case K::InvalidJsonSchema:
      return "Invalid JSON schema";
    case K::UTF8InUnicodeCodePoint:
      return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case K::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case K::EndIndexLessThanStartIndex:
      return "The end index cannot be less than the start index";
    case K::InvalidRootContainerName:
      return "Invalid root container name! Don't include '/' or '\\0'";
    case K::ImportUpdatesThatDependsOnOutdatedVersion:
      return "Import Failed: The dependencies of the importing updates are not included in the "
             "shallow history of the doc.";
    case K::SwitchToVersionBeforeShallowRoot:
      return "You cannot switch a document to a version before the shallow history's start "
             "version.";
    case K::ContainerDeleted:
      // Uses the "cid:" text form, while ContainersNotFound below lists its ids in debug form.
      return "The container " + container().to_string() +
             " is deleted. You cannot apply the op on a deleted container.";
    case K::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific "
             "value";
    case K::ContainersNotFound: {
      std::string list = "[";
      bool first = true;
      for (const ContainerID& c : containers()) {
        // The separator goes before every entry but the first, so one id gives "[x]" and two give
        // "[x, y]".
        if (!first) list += ", ";
        first = false;
        list += c.debug_string();
      }
      list += "]";
      return "The containers " + list + " are not found in the doc";
    }
    case K::ImportUnsupportedEncodingMode:
      return "Import failed: Deprecated encoding mode";
  }
  // Reached only if kind_ holds a value outside the cases above; it also keeps every path
  // returning a string.
  return "Unknown Error (" + text_ + ")";
}

bool operator==(const ZuvoError& a, const ZuvoError& b) {
  // All slots are compared whatever the kind. This relies on factories leaving the slots they do
  // not use at the same starting value.
  if (a.kind_ != b.kind_ || a.a_ != b.a_ || a.b_ != b.b_ || a.c_ != b.c_ || a.text_ != b.text_) {
    return false;
  }
  // Going through containers() compares contents rather than pointers, and makes a missing list
  // equal to an empty one.
  return a.containers() == b.containers();
}

std::ostream& operator<<(std::ostream& os, const ZuvoError& e) { return os << e.message(); }

ZuvoEncodeError ZuvoEncodeError::FrontiersNotFound(std::string text) {
  return ZuvoEncodeError(Kind::FrontiersNotFound, std::move(text));
}
ZuvoEncodeError ZuvoEncodeError::ShallowSnapshotIncompatibleWithOldFormat() {
  // This kind and UnknownContainer leave the text empty, since their messages are complete without
  // it.
  return ZuvoEncodeError(Kind::ShallowSnapshotIncompatibleWithOldFormat, {});
}
ZuvoEncodeError ZuvoEncodeError::UnknownContainer() {
  return ZuvoEncodeError(Kind::UnknownContainer, {});
}
ZuvoEncodeError ZuvoEncodeError::InternalError(std::string text) {
  return ZuvoEncodeError(Kind::InternalError, std::move(text));
}

std::string ZuvoEncodeError::message() const {
  switch (kind_) {
    case Kind::FrontiersNotFound:
      return "The frontiers are not found in this doc: " + text_;
    case Kind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or "
             "avoid shallow snapshots for storage.";
    case Kind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the "
             "Zuvo version.";
    case Kind::InternalError:
      return "Export failed: " + text_;
  }
  return "Export failed: " + text_;
}

ZuvoError ZuvoEncodeError::to_zuvo_error() const {
  switch (kind_) {
    case Kind::FrontiersNotFound:
      // Passes on the bare text rather than message(), because the new kind adds its own wording:
      // "x" becomes "Cannot find (x)".
      return ZuvoError::NotFoundError(text_);
    case Kind::InternalError:
      // The "Export failed: " prefix is dropped here, so "x" reads "Unknown Error (x)" after
      // conversion.
      return ZuvoError::Unknown(text_);
    default:
      // The remaining kinds have no text of their own, so the full message is passed on; text_
      // would give just "Unknown Error ()". A newly added kind would also land here.
      return ZuvoError::Unknown(message());
  }
}

std::ostream& operator<<(std::ostream& os, const ZuvoEncodeError& e) { return os << e.message(); }

}  // namespace zuvo
