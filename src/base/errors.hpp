// The program-wide set of error codes and the one exception type that carries them.
//
// Store code throws `Failure`; RAII guards release statements and roll back transactions on the
// way out. Failures are caught only at the boundaries: the tool's entry, the backend's route
// dispatch, worker threads, and the few places that turn an error into another outcome. The
// enumerator names are the names users see (logged by the tool, mapped to HTTP replies by the
// backend), so `errorName` must return them exactly.
#pragma once

#include <exception>
#include <string>
#include <string_view>

// X-macro list: one line per error name, kept in alphabetical order.
#define QUELLFIN_ERROR_LIST(X)                                                                     \
    X(AccessDenied)                                                                                \
    X(AddressInUse)                                                                                \
    X(ArrayLengthMismatch)                                                                         \
    X(BadRequest)                                                                                  \
    X(BindFailed)                                                                                  \
    X(BrokenPipe)                                                                                  \
    X(ChunkIndexExceedsChunkBits)                                                                  \
    X(ConfirmationRequired)                                                                        \
    X(ConnectionRefused)                                                                           \
    X(ConnectionResetByPeer)                                                                       \
    X(ConnectionTimedOut)                                                                          \
    X(CrossWorkspaceRelation)                                                                      \
    X(CyclicImport)                                                                                \
    X(DecompressionFailed)                                                                         \
    X(DeserializeFailed)                                                                           \
    X(DestructiveSqlRejected)                                                                      \
    X(DocIdExceedsChunkBits)                                                                       \
    X(DriftValidationFailed)                                                                       \
    X(DuplicateField)                                                                              \
    X(EmptyCsv)                                                                                    \
    X(EndOfStream)                                                                                 \
    X(EntityNaturalKeyCollision)                                                                   \
    X(ExecFailed)                                                                                  \
    X(ExpectedDot)                                                                                 \
    X(ExpectedListItem)                                                                            \
    X(ExpectedScalarValue)                                                                         \
    X(ExternalCommandFailed)                                                                       \
    X(FactDocIdConflict)                                                                           \
    X(FactSourceRefConflict)                                                                       \
    X(FileNotFound)                                                                                \
    X(Forbidden)                                                                                   \
    X(HttpExpectationFailed)                                                                       \
    X(HttpHeadersInvalid)                                                                          \
    X(HttpHeadersOversize)                                                                         \
    X(HttpRequestFailed)                                                                           \
    X(InvalidAddress)                                                                              \
    X(InvalidArguments)                                                                            \
    X(InvalidArrayHeader)                                                                          \
    X(InvalidCharacter)                                                                            \
    X(InvalidChunkBudget)                                                                          \
    X(InvalidColumnName)                                                                           \
    X(InvalidConfidence)                                                                           \
    X(InvalidDatatype)                                                                             \
    X(InvalidDecision)                                                                             \
    X(InvalidEdgesCsv)                                                                             \
    X(InvalidEntityType)                                                                           \
    X(InvalidEnumTag)                                                                              \
    X(InvalidEscape)                                                                               \
    X(InvalidFacetsCsv)                                                                            \
    X(InvalidFacetsJson)                                                                           \
    X(InvalidFactWrite)                                                                            \
    X(InvalidFieldLine)                                                                            \
    X(InvalidFormat)                                                                               \
    X(InvalidJsonTable)                                                                            \
    X(InvalidLimit)                                                                                \
    X(InvalidListItem)                                                                             \
    X(InvalidLlmBusinessExtractionResponse)                                                        \
    X(InvalidLlmQualificationResponse)                                                             \
    X(InvalidMapping)                                                                              \
    X(InvalidMatch)                                                                                \
    X(InvalidModel)                                                                                \
    X(InvalidNumber)                                                                               \
    X(InvalidOptions)                                                                              \
    X(InvalidPort)                                                                                 \
    X(InvalidPredicate)                                                                            \
    X(InvalidProvider)                                                                             \
    X(InvalidQuotedString)                                                                         \
    X(InvalidRequest)                                                                              \
    X(InvalidResponse)                                                                             \
    X(InvalidRowId)                                                                                \
    X(InvalidStatus)                                                                               \
    X(InvalidSubject)                                                                              \
    X(InvalidTableName)                                                                            \
    X(InvalidTabularRow)                                                                           \
    X(InvalidTerm)                                                                                 \
    X(InvalidToonTable)                                                                            \
    X(InvalidWorkspaceId)                                                                          \
    X(InvalidWsRow)                                                                                \
    X(IsDir)                                                                                       \
    X(MethodNotAllowed)                                                                            \
    X(MissingField)                                                                                \
    X(MissingMatch)                                                                                \
    X(MissingPrimaryKey)                                                                           \
    X(MissingProject)                                                                              \
    X(MissingRow)                                                                                  \
    X(MissingStructureMarkers)                                                                     \
    X(MissingTableSemantics)                                                                       \
    X(MissingWorkspace)                                                                            \
    X(NameServerFailure)                                                                           \
    X(NetworkUnreachable)                                                                          \
    X(NoSpaceLeft)                                                                                 \
    X(NotDir)                                                                                      \
    X(NotFound)                                                                                    \
    X(OpenFailed)                                                                                  \
    X(OutOfMemory)                                                                                 \
    X(Overflow)                                                                                    \
    X(PostgresExecutionFailed)                                                                     \
    X(PrepareFailed)                                                                               \
    X(ProviderNotFound)                                                                            \
    X(ReadFailed)                                                                                  \
    X(RequestTooLarge)                                                                             \
    X(ResetFailed)                                                                                 \
    X(ResponseTooLarge)                                                                            \
    X(SchemaColumnsMissing)                                                                        \
    X(SerializeFailed)                                                                             \
    X(ServerOverloaded)                                                                            \
    X(StepFailed)                                                                                  \
    X(StreamTooLong)                                                                               \
    X(SyntaxError)                                                                                 \
    X(SystemResources)                                                                             \
    X(TableIdConflict)                                                                             \
    X(TableNotFound)                                                                               \
    X(TemporaryNameServerFailure)                                                                  \
    X(TlsCertificateError)                                                                         \
    X(TlsFailure)                                                                                  \
    X(TrailingContent)                                                                             \
    X(UnclosedIri)                                                                                 \
    X(UnclosedLiteral)                                                                             \
    X(Unexpected)                                                                                  \
    X(UnexpectedEnd)                                                                               \
    X(UnexpectedEndOfInput)                                                                        \
    X(UnexpectedIndent)                                                                            \
    X(UnexpectedToken)                                                                             \
    X(UnknownField)                                                                                \
    X(UnknownHostName)                                                                             \
    X(UnknownTable)                                                                                \
    X(UnsupportedCapability)                                                                       \
    X(UnsupportedCompressionMethod)                                                                \
    X(UnsupportedExtractor)                                                                        \
    X(UnsupportedFloatValue)                                                                       \
    X(UnsupportedJsonCell)                                                                         \
    X(UnsupportedKeyFolding)                                                                       \
    X(UnsupportedMultiStatement)                                                                   \
    X(UnsupportedProject)                                                                          \
    X(UnsupportedQuery)                                                                            \
    X(UnsupportedToonCell)                                                                         \
    X(UnsupportedUriScheme)                                                                        \
    X(ValidationFailed)                                                                            \
    X(ValueOutOfRange)                                                                             \
    X(WorkspaceAlreadyExists)                                                                      \
    X(WorkspaceMismatch)                                                                           \
    X(WriteFailed)                                                                                 \
    X(WsRowShapeMismatch)                                                                          \
    X(WsTableEmpty)                                                                                \
    X(WsTableMissing)

// The enumerators carry no explicit values, so they count up from 0 in list order: AccessDenied is
// 0, AddressInUse 1, ArrayLengthMismatch 2. errorName uses that number as an index into its table,
// and errorFromName casts a table position back, so giving one enumerator a value of its own would
// break both. Inserting a name moves the number of every later one, so anything kept or sent
// outside the process should use the name. No enumerator means success: a zero-initialized Error
// is AccessDenied, which is why errorFromName reports a miss through its bool result and not
// through a special code.
enum class Error {
// Turns one list entry into one enumerator followed by a comma; the comma left after the last
// entry is legal in an enumerator list. The macro has to exist before the list is expanded below,
// and it is undefined straight afterwards so that the helper does not leak into the sources that
// include this header. An entry must be a valid identifier, must not appear twice, since a
// repeated enumerator does not compile, and must not be the name of a macro: here it would be
// replaced before it became an enumerator, while the name table turns the original spelling into a
// string.
#define QUELLFIN_ERROR_ENUMERATOR(name) name,
    // The list receives the macro's name as X and applies it to each entry, so X(StepFailed)
    // becomes the enumerator StepFailed here and the string "StepFailed" in the name table.
    // Because both come from the same list, adding an entry there is enough to extend the enum and
    // the table together, in the same order. Each entry in the list except the last needs its
    // trailing backslash; without it the macro ends early and the lines after it are read as
    // ordinary code. The whole list expands on this one line, so a compile error caused by an
    // entry may be reported here.
    QUELLFIN_ERROR_LIST(QUELLFIN_ERROR_ENUMERATOR)
#undef QUELLFIN_ERROR_ENUMERATOR
};

// The exact name of the code ("StepFailed").
std::string_view errorName(Error code) noexcept;

// Looks a name up; false when no code has that name.
bool errorFromName(std::string_view name, Error& out) noexcept;

// The one exception type. `detail` is for logs only and never replaces the name users see.
class Failure : public std::exception {
  public:
    // The default for `detail` makes this callable with a code alone, and explicit keeps an Error
    // from turning silently into a Failure when it is passed or returned. The text is taken by
    // value and moved into the member, so a caller that hands over a temporary or a moved string
    // pays for no copy of the characters. The code is stored without a check: a number outside the
    // list is accepted, and what() then gives "Unknown". An omitted detail is an empty string,
    // which a reader cannot tell from one passed empty on purpose.
    explicit Failure(Error code, std::string detail = {});
    // Handlers that treat some errors differently should compare this value and not the text of
    // what(): comparing enumerators is checked by the compiler, while a misspelled name in a
    // string would simply never match. It returns the stored value as it is, so for a code outside
    // the list it still gives the original number even though what() only says "Unknown".
    Error code() const noexcept { return code_; }
    // Returns a reference into the exception object, so it is valid only as long as that object
    // lives. In a handler that caught by reference this normally means until the handler ends,
    // unless the exception is rethrown or held by an exception_ptr; text needed later has to be
    // copied out. what() does not include this string, so a log line that should show both the
    // error and its explanation must read the two separately, and should expect an empty detail
    // when the failure was raised with a code alone.
    const std::string& detail() const noexcept { return detail_; }
    // The error's name.
    const char* what() const noexcept override;

  private:
    // Set by the constructor, with no setter, so a caught Failure keeps the code it was raised
    // with unless the whole object is assigned over. The name is not stored beside it: what()
    // looks it up on each call, which leaves no second copy that could disagree with the code and
    // nothing to allocate while an error is being reported. It is declared before detail_ to match
    // the constructor's initializer list, since members are initialized in the order of their
    // declaration.
    Error code_;
    // Held as an owned string and not a view, because the locals that the text was built from are
    // destroyed while the stack unwinds, before a handler gets to read it. The price is that
    // copying a Failure copies this string and may allocate, so handlers do better to catch by
    // const reference, which also avoids slicing when the catch names std::exception.
    std::string detail_;
};

// Throws a Failure and never comes back, so the destructors of the locals between here and the
// handler run on the way out. The noreturn mark lets callers leave out what would follow: the
// cases in decimal::raiseOnProblem have no break after their raise. Making this function return on
// some path would therefore be undefined behavior, not a harmless fall through. It must not be
// allowed to escape a noexcept function, where the throw ends the program through std::terminate;
// the noexcept parsers in decimal return a Problem instead, and their callers choose the error.
// Error does not convert to int, so a visible raise(int) from the signal header is not an
// ambiguous match.
[[noreturn]] void raise(Error code, std::string detail = {});
