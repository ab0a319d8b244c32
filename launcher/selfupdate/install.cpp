#include "launcher/selfupdate/install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "launcher/shell/dirs.hpp"
#include "launcher/platform/bundle.hpp"
#include "patchcore/executable_arch.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/zipio.hpp"

namespace kel::install {

namespace fs = std::filesystem;
using patchcore::IoError;
using patchcore::IoKind;

namespace {

// The folder holding the game bundle; a relative bundle name lives in the
// current directory.
fs::path bundle_folder(const fs::path& install_dir) {
  fs::path folder = dirs::bundle(install_dir).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Opens a lock file every local account shares. A new one is made readable
// and writable by all (the process mask would take that away); an existing one
// that refuses writing is opened read-only, which is all flock needs. Never
// through a symbolic link.
std::expected<patchcore::UniqueFd, IoError> open_shared_lock_file(const fs::path& path) {
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
  // A file removed between the two opens is simply created on the next round.
  for (int round = 0; round < 3; ++round) {
    patchcore::UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666));
    if (created) {
      // Ours and new: widening its permissions cannot fail short of a broken
      // file system, and a narrower file still locks for this account.
      (void)::fchmod(created.get(), 0666);
      return created;
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    patchcore::UniqueFd existing(::open(path.c_str(), O_RDWR | kFlags));
    if (!existing && (errno == EACCES || errno == EROFS)) {
      existing = patchcore::UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
    }
    if (existing) return existing;
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

}  // namespace

std::expected<InstallLock, IoError> lock_named(const fs::path& folder, std::string_view name, const fs::path& target) {
  auto opened = open_shared_lock_file(folder / name);
  if (!opened) return std::unexpected(opened.error());
  auto taken = patchcore::FileLock::try_take(std::move(*opened));
  if (!taken) {
    if (taken.error().code() == EWOULDBLOCK) {
      return std::unexpected(IoError(IoKind::Other, std::string(kLockBusyText), EWOULDBLOCK));
    }
    return std::unexpected(taken.error());
  }
  return InstallLock(target, std::move(*taken));
}

std::expected<InstallLock, IoError> lock(const fs::path& install_dir) {
  return lock_named(bundle_folder(install_dir), kGameLockName, install_dir);
}

std::expected<std::optional<InstallLock>, IoError> launch_lock(const fs::path& install_dir) {
  auto taken = lock(install_dir);
  if (taken) return std::optional<InstallLock>(std::move(*taken));
  int code = taken.error().code();
  if (code == EROFS || code == EACCES) {
    fs::path lock_file = bundle_folder(install_dir) / kGameLockName;
    std::error_code ec;
    // symlink_status: a dangling link named like the lock file still counts as one.
    if (!fs::exists(fs::symlink_status(lock_file, ec))) return std::optional<InstallLock>();
  }
  return std::unexpected(taken.error());
}

// ---- Bundle installation ----

namespace {

constexpr std::size_t kDigestFileMax = 16'384;
constexpr std::size_t kCopyBytes = 128 * 1024;
const char kIncompatibleZip[] = "O ZIP não é um pacote macOS compatível.";

std::string os_text(int err) { return IoError::from_errno(err).message(); }

bool is_regular_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // trailing "/" removed
  bool directory = false;
  std::optional<std::uint32_t> mode;  // the stored Unix mode, when there is one
};

// The first-pass checks of one entry name; true when it may be extracted.
bool acceptable_name(const std::string& name, std::string_view bundle_name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) return false;
    if (first && part != bundle_name) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::expected<std::vector<Entry>, std::string> plan(zip_t* za, std::string_view bundle_name,
                                                    const ExtractLimits& limits) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return std::unexpected(patchcore::zip_err(zip_get_error(za)).message());
  if (static_cast<std::uint64_t>(count) > limits.entries) return std::unexpected(std::string("O pacote contém arquivos demais."));
  std::vector<Entry> entries;
  std::unordered_set<std::string> folded;
  std::uint64_t sum = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
      return std::unexpected(patchcore::zip_err(zip_get_error(za)).message());
    }
    Entry entry{i, patchcore::zip_entry_name(raw), false, std::nullopt};
    entry.directory = entry.name.ends_with('/');
    while (entry.name.ends_with('/')) entry.name.pop_back();
    if (!acceptable_name(entry.name, bundle_name)) return std::unexpected(std::string(kIncompatibleZip));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
      return std::unexpected(patchcore::zip_err(zip_get_error(za)).message());
    }
    std::uint32_t mode = attributes >> 16;
    if (opsys == ZIP_OPSYS_UNIX && mode != 0) entry.mode = mode;
    if (entry.mode && (*entry.mode & S_IFMT) == S_IFLNK) return std::unexpected(std::string(kIncompatibleZip));
    if (!folded.insert(patchcore::ascii_lower(entry.name)).second) return std::unexpected(std::string(kIncompatibleZip));
    std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (__builtin_add_overflow(sum, size, &sum)) return std::unexpected(std::string("Tamanho de pacote inválido"));
    if (size > limits.entry_bytes || sum > limits.total_bytes) {
      return std::unexpected(std::string("O pacote ultrapassa o tamanho permitido."));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Writes one file entry as a new file; never more bytes than the entry declares.
std::expected<void, std::string> write_entry(zip_t* za, const Entry& entry, const fs::path& target) {
  zip_stat_t st;
  if (zip_stat_index(za, entry.index, 0, &st) != 0) return std::unexpected(patchcore::zip_err(zip_get_error(za)).message());
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, entry.index, 0));
  if (!file) return std::unexpected(patchcore::zip_err(zip_get_error(za)).message());
  patchcore::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(target.string() + ": " + os_text(errno));
  std::vector<char> buffer(kCopyBytes);
  std::uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(patchcore::zip_err(zip_file_get_error(file.get())).message());
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    if ((st.valid & ZIP_STAT_SIZE) && written > st.size) return std::unexpected(std::string(kIncompatibleZip));
    auto ok = patchcore::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!ok) return std::unexpected(target.string() + ": " + ok.error().message());
  }
  mode_t mode = entry.mode ? static_cast<mode_t>(0644 | (*entry.mode & 0111)) : 0644;
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(target.string() + ": " + os_text(errno));
  if (auto closed = out.close(); !closed) return std::unexpected(target.string() + ": " + closed.error().message());
  return {};
}

}  // namespace

bool valid_identity(const fs::path& bundle, std::string_view executable, std::string_view identifier) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto archs = patchcore::executable_architectures(patchcore::bundle_executable(bundle, executable));
  auto id = platform::plist_string(bundle / patchcore::kBundleInfoPlist, "CFBundleIdentifier");
  // A universal binary lists several architectures and is refused like a foreign one.
  bool arch_ok = archs && archs->size() == 1 && archs->front() == patchcore::own_architecture();
  bool id_ok = id && patchcore::trim(*id) == identifier;
  if (!arch_ok || !id_ok) return false;
  return platform::verify_code_signature(bundle).has_value();
}

bool valid_launcher(const fs::path& bundle) {
  if (!is_regular_nofollow(bundle / kLauncherIcon)) return false;
  struct stat st {};
  fs::path exe = patchcore::launcher_executable(bundle);
  if (::stat(exe.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) return false;
  auto name = platform::plist_string(bundle / patchcore::kBundleInfoPlist, "CFBundleExecutable");
  if (!name || patchcore::trim(*name) != kLauncherExecutable) return false;
  return valid_identity(bundle, kLauncherExecutable, kLauncherIdentifier);
}

std::expected<void, std::string> checksum(const fs::path& package) {
  fs::path digest_file = package;
  digest_file.replace_extension("zip.sha256");
  if (!is_regular_nofollow(package) || !is_regular_nofollow(digest_file)) {
    return std::unexpected(std::string("Para reparar, coloque o ZIP macOS e seu arquivo .sha256 na pasta do jogo."));
  }
  const std::string invalid = "O arquivo de integridade do pacote é inválido.";
  struct stat st {};
  if (::lstat(digest_file.c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kDigestFileMax)) {
    return std::unexpected(invalid);
  }
  auto text = patchcore::read_file(digest_file, kDigestFileMax);
  if (!text) return std::unexpected(text.error().message());
  if (!patchcore::is_valid_utf8(*text)) return std::unexpected(invalid);
  std::string_view rest = patchcore::trim(*text);
  std::string_view token = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
  std::string wanted = patchcore::ascii_lower(token);
  if (!patchcore::is_sha256_hex(wanted)) return std::unexpected(invalid);
  auto actual = patchcore::hash_file(package);
  if (!actual) return std::unexpected(actual.error().message());
  if (actual->sha256 != wanted) {
    return std::unexpected(std::string("O ZIP macOS está incompleto ou corrompido. Baixe o pacote novamente."));
  }
  return {};
}

std::expected<void, std::string> extract_root(const fs::path& package, const fs::path& destination,
                                              std::string_view bundle_name, const ExtractLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = patchcore::zip_err(&ze).message();
    zip_error_fini(&ze);
    return std::unexpected(text);
  }
  auto entries = plan(za.get(), bundle_name, limits);
  if (!entries) return std::unexpected(entries.error());
  for (const Entry& entry : *entries) {
    fs::path target = destination / entry.name;
    std::error_code ec;
    fs::create_directories(entry.directory ? target : target.parent_path(), ec);
    if (ec) return std::unexpected(target.string() + ": " + ec.message());
    if (entry.directory) continue;
    PC_TRY(write_entry(za.get(), entry, target));
  }
  return {};
}

std::expected<void, IoError> exchange(const fs::path& a, const fs::path& b) { return platform::exchange(a, b); }

std::expected<void, std::string> replace(const fs::path& current, const fs::path& next, const fs::path& previous,
                                         const std::function<bool(const fs::path&)>& check, const Exchanger& swap) {
  auto rename = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_text(errno));
    return {};
  };
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) {
    PC_TRY(rename(next, current));
    if (check(current)) return {};
    PC_TRY(rename(current, next));
    return std::unexpected(std::string("A nova instalação não passou na verificação."));
  }
  if (auto swapped = swap(current, next); !swapped) {
    return std::unexpected("O volume não permitiu trocar os aplicativos; a instalação anterior foi mantida: " +
                           swapped.error().message());
  }
  // `next` now holds the old bundle.
  if (auto moved = rename(next, previous); !moved) {
    if (auto back = swap(current, next); !back) {
      return std::unexpected("Reparo interrompido: " + moved.error() + "; cópia anterior em " + next.string() + ": " +
                             back.error().message());
    }
    return std::unexpected(moved.error());
  }
  if (check(current)) return {};
  if (auto back = swap(current, previous); !back) {
    return std::unexpected("Restaure " + previous.string() + ": " + back.error().message());
  }
  if (auto aside = rename(previous, next); !aside) {
    return std::unexpected("A cópia anterior foi restaurada; não foi possível guardar a cópia recusada: " + aside.error());
  }
  return std::unexpected(std::string("A instalação não passou na verificação; a cópia anterior foi restaurada."));
}

}  // namespace kel::install
