#pragma once
// The engine's two error types. Every fallible operation of the document engine and of its
// decoders returns a ZuvoError; export returns a ZuvoEncodeError. Each variant renders one fixed
// message (message() / to_string()), which callers and hosts match on, so the texts never change.
//
// This header stands alone (no other engine header) so that low layers such as the key-value
// table can use it; the id and container types of some variants are only forward-declared.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo {

struct ID;
class ContainerID;
class InternalString;

class ZuvoError {
 public:
  // Variant order is fixed.
  enum class Kind : std::uint8_t {
    UnmatchedContext = 0,
    DecodeVersionVectorError = 1,
    DecodeError = 2,
    DecodeDataCorruptionError = 3,
    DecodeChecksumMismatchError = 4,
    IncompatibleFutureEncodingError = 5,
    JsError = 6,
    LockError = 7,
    DuplicatedTransactionError = 8,
    NotFoundError = 9,
    TransactionError = 10,
    OutOfBound = 11,
    UsedOpID = 12,
    ConcurrentOpsWithSamePeerID = 13,
    TreeError = 14,
    ArgErr = 15,
    AutoCommitNotStarted = 16,
    StyleConfigMissing = 17,
    Unknown = 18,
    FrontiersNotFound = 19,
    ImportWhenInTxn = 20,
    MisuseDetachedContainer = 21,
    NotImplemented = 22,
    ReattachAttachedContainer = 23,
    EditWhenDetached = 24,
    UndoInvalidIdSpan = 25,
    UndoWithDifferentPeerId = 26,
    UndoGroupAlreadyStarted = 27,
    InvalidJsonSchema = 28,
    UTF8InUnicodeCodePoint = 29,
    UTF16InUnicodeCodePoint = 30,
    EndIndexLessThanStartIndex = 31,
    InvalidRootContainerName = 32,
    ImportUpdatesThatDependsOnOutdatedVersion = 33,
    SwitchToVersionBeforeShallowRoot = 34,
    ContainerDeleted = 35,
    InvalidPeerID = 36,
    ContainersNotFound = 37,
    ImportUnsupportedEncodingMode = 38,
  };

  // Default: Unknown with an empty text (needed by Result<void, ZuvoError>).
  ZuvoError() = default;

  // One factory per variant, named like it.
  static ZuvoError UnmatchedContext(std::uint64_t expected, std::uint64_t found);
  static ZuvoError DecodeVersionVectorError();
  static ZuvoError DecodeError(std::string text);
  static ZuvoError DecodeDataCorruptionError();
  static ZuvoError DecodeChecksumMismatchError();
  static ZuvoError IncompatibleFutureEncodingError(std::uint64_t version);
  static ZuvoError JsError(std::string text);
  static ZuvoError LockError();
  static ZuvoError DuplicatedTransactionError();
  static ZuvoError NotFoundError(std::string text);
  static ZuvoError TransactionError(std::string text);
  static ZuvoError OutOfBound(std::uint64_t pos, std::uint64_t len, std::string info);
  static ZuvoError UsedOpID(const ID& id);
  static ZuvoError ConcurrentOpsWithSamePeerID(std::uint64_t peer, std::int32_t last_counter,
                                               std::int32_t current);
  static ZuvoError TreeError(std::string text);
  static ZuvoError ArgErr(std::string text);
  static ZuvoError AutoCommitNotStarted();
  static ZuvoError StyleConfigMissing(const InternalString& key);
  static ZuvoError Unknown(std::string text);
  static ZuvoError FrontiersNotFound(const ID& id);
  static ZuvoError ImportWhenInTxn();
  static ZuvoError MisuseDetachedContainer(std::string method);
  static ZuvoError NotImplemented(std::string text);
  static ZuvoError ReattachAttachedContainer();
  static ZuvoError EditWhenDetached();
  static ZuvoError UndoInvalidIdSpan(const ID& id);
  static ZuvoError UndoWithDifferentPeerId(std::uint64_t expected, std::uint64_t actual);
  static ZuvoError UndoGroupAlreadyStarted();
  static ZuvoError InvalidJsonSchema();
  static ZuvoError UTF8InUnicodeCodePoint(std::uint64_t pos);
  static ZuvoError UTF16InUnicodeCodePoint(std::uint64_t pos);
  static ZuvoError EndIndexLessThanStartIndex(std::uint64_t start, std::uint64_t end);
  static ZuvoError InvalidRootContainerName();
  static ZuvoError ImportUpdatesThatDependsOnOutdatedVersion();
  static ZuvoError SwitchToVersionBeforeShallowRoot();
  static ZuvoError ContainerDeleted(const ContainerID& container);
  static ZuvoError InvalidPeerID();
  static ZuvoError ContainersNotFound(std::vector<ContainerID> containers);
  static ZuvoError ImportUnsupportedEncodingMode();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The exact message of the variant.
  std::string message() const;
  std::string to_string() const { return message(); }

  // Fields. Each accessor is meaningful only for the variants that carry the field.
  // Text of DecodeError, JsError, NotFoundError, TransactionError, TreeError, ArgErr, Unknown,
  // NotImplemented; `info` of OutOfBound; `method` of MisuseDetachedContainer; the key of
  // StyleConfigMissing.
  const std::string& text() const { return text_; }
  std::uint64_t pos() const { return a_; }       // OutOfBound, UTF8/UTF16InUnicodeCodePoint
  std::uint64_t len() const { return b_; }       // OutOfBound
  std::uint64_t start() const { return a_; }     // EndIndexLessThanStartIndex
  std::uint64_t end() const { return b_; }       // EndIndexLessThanStartIndex
  std::uint64_t expected() const { return a_; }  // UnmatchedContext, UndoWithDifferentPeerId
  std::uint64_t found() const { return b_; }     // UnmatchedContext
  std::uint64_t actual() const { return b_; }    // UndoWithDifferentPeerId
  std::uint64_t version() const { return a_; }   // IncompatibleFutureEncodingError
  std::uint64_t peer() const { return a_; }      // ConcurrentOpsWithSamePeerID
  std::int32_t last_counter() const { return static_cast<std::int32_t>(b_); }
  std::int32_t current() const { return c_; }  // ConcurrentOpsWithSamePeerID
  ID id() const;                               // UsedOpID, FrontiersNotFound, UndoInvalidIdSpan
  const ContainerID& container() const;        // ContainerDeleted
  const std::vector<ContainerID>& containers() const;  // ContainersNotFound, ContainerDeleted

  friend bool operator==(const ZuvoError& a, const ZuvoError& b);

 private:
  explicit ZuvoError(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::Unknown;
  std::int32_t c_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::string text_;
  std::shared_ptr<const std::vector<ContainerID>> containers_;
};

std::ostream& operator<<(std::ostream& os, const ZuvoError& e);

// Errors of export.
class ZuvoEncodeError {
 public:
  enum class Kind : std::uint8_t {
    FrontiersNotFound = 0,
    ShallowSnapshotIncompatibleWithOldFormat = 1,
    UnknownContainer = 2,
    InternalError = 3,
  };

  ZuvoEncodeError() = default;

  static ZuvoEncodeError FrontiersNotFound(std::string text);
  static ZuvoEncodeError ShallowSnapshotIncompatibleWithOldFormat();
  static ZuvoEncodeError UnknownContainer();
  static ZuvoEncodeError InternalError(std::string text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& text() const { return text_; }

  std::string message() const;
  std::string to_string() const { return message(); }

  // FrontiersNotFound -> NotFoundError(text); InternalError -> Unknown(text); the other two ->
  // Unknown carrying their message.
  ZuvoError to_zuvo_error() const;

  friend bool operator==(const ZuvoEncodeError&, const ZuvoEncodeError&) = default;

 private:
  ZuvoEncodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::InternalError;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const ZuvoEncodeError& e);

}  // namespace zuvo
