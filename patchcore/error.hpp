#pragma once
// The single error type of the engine, the remote transfer and the news documents.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace patchcore {

class PatchError;

// What kind of operating-system failure an I/O error was; callers branch on it
// (a missing file is often fine, a full disk never is).
enum class IoKind {
  NotFound,
  PermissionDenied,
  StorageFull,
  Interrupted,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  Other,
};

// The kind's name as written in code ("PermissionDenied"), for logs.
std::string_view io_kind_name(IoKind kind);

// An operating-system I/O error: its kind, the raw errno (0 when none) and its
// text. It may carry a PatchError through byte-reader interfaces that only speak
// I/O errors; PatchError's constructor takes it back out unchanged.
class IoError {
 public:
  IoError(IoKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  // From an errno value: kind derived from the value, text from strerror.
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  // Wraps an engine error so it can travel as an I/O error.
  static IoError carrying(PatchError inner);

  IoKind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The engine error this I/O error carries, if any.
  const PatchError* carried() const { return carried_.get(); }

 private:
  IoKind kind_;
  int code_;
  std::string message_;
  std::shared_ptr<const PatchError> carried_;
};

class PatchError {
 public:
  enum class Kind {
    Io,
    BadVersion,
    NotFound,
    BadSignature,
    UnsafePath,
    HashMismatch,
    GameRunning,
    Network,
    Injected,
    Other,
    // The run was asked to stop (CancelToken) and did, keeping what it had
    // downloaded for the next run.
    Cancelled,
  };

  // Any I/O error converts implicitly into Io, except one that carries an engine
  // error, which comes back out as that error.
  PatchError(IoError io);  // NOLINT(google-explicit-constructor)
  PatchError(const std::error_code& ec) : PatchError(IoError::from_error_code(ec)) {}  // NOLINT

  static PatchError bad_version(std::string text) { return {Kind::BadVersion, std::move(text)}; }
  static PatchError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  // `detail` names what failed ("latest.json (chave 1a2b…)"); shown after the
  // fixed text when given.
  static PatchError bad_signature(std::string detail = {}) { return {Kind::BadSignature, std::move(detail)}; }
  static PatchError unsafe_path(std::string path) { return {Kind::UnsafePath, std::move(path)}; }
  static PatchError hash_mismatch(std::string path) { return {Kind::HashMismatch, std::move(path)}; }
  static PatchError game_running() { return {Kind::GameRunning, {}}; }
  static PatchError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static PatchError injected() { return {Kind::Injected, {}}; }
  static PatchError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A run or transfer that stopped because it was asked to; recognised by its
  // kind (is(Kind::Cancelled)).
  static PatchError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  // The variant's payload: the version, path, URL or text it was made with
  // (the I/O error's text for Io, empty for variants without payload).
  const std::string& detail() const { return detail_; }
  // The wrapped I/O error for Io, nothing for every other variant.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // The fixed Portuguese display text of the variant.
  std::string message() const;
  // The form for logs: the variant's name and its payload, as in
  // `NotFound("latest.json")` or `Io(PermissionDenied, "...")`.
  std::string debug() const;

  bool is(Kind k) const { return kind_ == k; }
  // The variant's name as written in code ("NotFound"), for logs.
  std::string_view kind_name() const;

 private:
  PatchError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<IoError> io_;
};

template <class T>
using Result = std::expected<T, PatchError>;

// Shorthand for the error of the last errno, as an unexpected value.
inline std::unexpected<PatchError> errno_error(int err) { return std::unexpected(PatchError(IoError::from_errno(err))); }

}  // namespace patchcore

// Propagates the error of a std::expected out of the current function, or yields
// its value (like Rust's `?`). The error converts to the caller's error type.
#define PC_TRY(expr)                                              \
  ({                                                              \
    auto&& pc_try_result_ = (expr);                               \
    if (!pc_try_result_) return std::unexpected(std::move(pc_try_result_).error()); \
    std::move(pc_try_result_).value();                            \
  })
