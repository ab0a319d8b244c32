#include "patchcore/scan.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace patchcore {

namespace {

struct ThreadBuffer {
  std::unique_ptr<char[]> bytes;
  bool in_use = false;
};

thread_local ThreadBuffer t_buffer;

}  // namespace

ScratchBuffer::ScratchBuffer() {
  if (t_buffer.in_use) {
    own_ = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
    data_ = own_.get();
    return;
  }
  // Not value-initialised: every use overwrites what it reads.
  if (!t_buffer.bytes) t_buffer.bytes = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  t_buffer.in_use = true;
  leased_thread_buffer_ = true;
  data_ = t_buffer.bytes.get();
}

ScratchBuffer::~ScratchBuffer() {
  if (leased_thread_buffer_) t_buffer.in_use = false;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::expected<FileHash, IoError> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // Sequential read-ahead matters when hashing thousands of cold files.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ScratchBuffer scratch;
  std::span<char> buffer = scratch.span();
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return FileHash{sha.finish_hex(), size};
}

}  // namespace patchcore
