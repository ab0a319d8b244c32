/*
 * Turns system failures into the patcher's error types and words them for display and for logs. An
 * errno or error_code becomes an IoError, which a PatchError can wrap. In the other direction,
 * IoError::carrying stores a PatchError inside an IoError, so it can cross code that returns only
 * IoError, and the PatchError constructor takes it out again.
 */
#include "patchcore/error.hpp"

#include "patchcore/text.hpp"

#include <cerrno>
#include <cstring>

namespace patchcore {

namespace {

// Quota and file-size limits count as full storage, and a read-only file system as denied
// permission. Codes not listed become Other, but from_errno still keeps their number.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoKind::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return IoKind::StorageFull;
    case EINTR:
      return IoKind::Interrupted;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  return IoError(kind_of_errno(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err);
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On POSIX systems both categories number errors as errno does, so the value can be mapped.
  // Another category's numbers mean something else, so only its text is kept, with code 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return IoError(IoKind::Other, ec.message(), 0);
}

IoError IoError::carrying(PatchError inner) {
  // The text must be taken here, before the next line moves from inner.
  IoError io(IoKind::Other, inner.message());
  io.carried_ = std::make_shared<const PatchError>(std::move(inner));
  return io;
}

PatchError::PatchError(IoError io) : kind_(Kind::Io) {
  // A HashMismatch sent through carrying() comes back as HashMismatch, not as Io, so callers can
  // still tell the kinds apart.
  if (const PatchError* inner = io.carried()) {
    *this = *inner;
    return;
  }
  detail_ = io.message();
  io_ = std::move(io);
}

std::string PatchError::message() const {
  // Paths and texts in the payload may come from a mirror: shown as they are,
  // their control bytes could drive the terminal or the log viewer.
  const std::string detail = escape_controls(detail_);
  switch (kind_) {
    case Kind::Io:
      return "erro de E/S: " + detail;
    case Kind::BadVersion:
      return "versao invalida: " + detail;
    case Kind::NotFound:
      return "nao encontrado: " + detail;
    case Kind::BadSignature:
      return detail.empty() ? "assinatura invalida" : "assinatura invalida: " + detail;
    case Kind::UnsafePath:
      return "caminho inseguro: " + detail;
    case Kind::HashMismatch:
      return "hash nao confere: " + detail;
    case Kind::GameRunning:
      return "o jogo esta em execucao";
    case Kind::Network:
      return "erro de rede: " + detail;
    case Kind::Injected:
      return "falha injetada (teste)";
    case Kind::Other:
      return detail;
    case Kind::Cancelled:
      return "interrompido a pedido";
  }
  return detail;
}

namespace {

// Indexed by the enum's integer value: reordering or adding a kind needs the same change here, or
// names shift and a lookup can run past the end.
constexpr const char* kKindNames[] = {"Io",           "BadVersion",  "NotFound", "BadSignature", "UnsafePath",
                                      "HashMismatch", "GameRunning", "Network",  "Injected",     "Other",
                                      "Cancelled"};
constexpr const char* kIoKindNames[] = {"NotFound",     "PermissionDenied", "StorageFull",   "Interrupted", "AlreadyExists",
                                        "InvalidInput", "InvalidData",      "UnexpectedEof", "TimedOut",    "Other"};

}  // namespace

std::string_view io_kind_name(IoKind kind) { return kIoKindNames[static_cast<int>(kind)]; }

std::string_view PatchError::kind_name() const { return kKindNames[static_cast<int>(kind_)]; }

std::string PatchError::debug() const {
  std::string name(kind_name());
  switch (kind_) {
    case Kind::BadSignature:
      // With detail "x" this gives BadSignature("x"); without one, the bare name.
      return detail_.empty() ? name : name + "(\"" + detail_ + "\")";
    case Kind::GameRunning:
    case Kind::Injected:
    case Kind::Cancelled:
      return name;
    case Kind::Io:
      return name + "(" + std::string(io_kind_name(io_ ? io_->kind() : IoKind::Other)) + ", \"" + detail_ +
             "\")";
    default:
      return name + "(\"" + detail_ + "\")";
  }
}

}  // namespace patchcore
