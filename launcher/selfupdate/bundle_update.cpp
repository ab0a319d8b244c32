#include "launcher/selfupdate/bundle_update.hpp"

#include <cctype>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "kel/build_config.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/shell/dirs.hpp"
#include "launcher/platform/bundle.hpp"
#include "launcher/platform/process.hpp"
#include "patchcore/executable_arch.hpp"
#include "patchcore/bundle_layout.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"

namespace kel::bundle_update {

using patchcore::NativeRelease;
using patchcore::VerifyingKey;
namespace json = patchcore::json;

namespace {

// The architecture in the user texts that refuse a bundle: the one this build
// runs as and accepts ("ARM64" on the platform the texts were written for), so
// the text never names an architecture the refused bundle was not checked for.
std::string architecture_label() {
  std::string label(patchcore::own_architecture());
  for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return label;
}

constexpr std::uint64_t kIndexReadLimit = patchcore::kNativeIndexMaxBytes + 1;
constexpr std::uint64_t kInstalledRecordMax = 16'384;
constexpr std::uint64_t kPackageMax = patchcore::kLauncherPackageMaxBytes;
constexpr std::uint64_t kDigestFileMax = 16'384;
constexpr auto kAutomaticTotal = std::chrono::seconds(10);
constexpr std::uint32_t kAutomaticConnectSecs = 3;

const char kBadFolder[] = "Pasta do launcher inválida.";

// A folder made with random characters after `prefix` in `parent`.
std::expected<fs::path, std::string> make_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(patchcore::IoError::from_errno(errno).message());
  return fs::path(pattern);
}

// Removes a folder with everything in it when dropped, unless kept.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// The file's size when it is a regular file (links not followed).
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_index(const patchcore::HttpAgent& agent, const std::string& url) {
  auto body = launcher_feed::response(agent, url);
  if (!body) return std::unexpected(body.error());
  std::string bytes;
  std::vector<char> buffer(16 * 1024);
  while (bytes.size() < kIndexReadLimit) {
    std::size_t want = std::min<std::size_t>(buffer.size(), kIndexReadLimit - bytes.size());
    auto n = body->read(std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected("Não foi possível baixar a atualização macOS: " + n.error().message());
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  if (bytes.size() >= kIndexReadLimit) {
    return std::unexpected(std::string("O índice do launcher ultrapassa o tamanho permitido."));
  }
  return bytes;
}

}  // namespace

json::Decoded<Installed> Installed::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct Installed"));
  Installed out;
  out.package = PC_TRY(obj.required("package", json::decode_string));
  out.executable = PC_TRY(obj.required("executable", json::decode_string));
  out.resources = PC_TRY(obj.required("resources", json::decode_string));
  return out;
}

std::string Installed::dump() const {
  // Written member by member: the record keeps this order.
  auto text = [](const std::string& value) { return json::dump(json::Value(value)); };
  return R"({"package":)" + text(package) + R"(,"executable":)" + text(executable) + R"(,"resources":)" +
         text(resources) + "}";
}

std::expected<NativeRelease, std::string> decode(std::string_view bytes, const VerifyingKey& key) {
  auto index = patchcore::open_json<NativeRelease>(bytes, key);
  if (!index) return std::unexpected(std::string("A assinatura do índice do launcher não é válida."));
  PC_TRY(patchcore::validate_launcher(*index));
  return std::move(*index);
}

std::expected<std::optional<NativeRelease>, std::string> accepted(const fs::path& record, const VerifyingKey& key) {
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<NativeRelease>();
    return std::unexpected(patchcore::IoError::from_errno(errno).message());
  }
  const std::string invalid = "Registro de atualização do launcher inválido.";
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > patchcore::kNativeIndexMaxBytes) {
    return std::unexpected(invalid);
  }
  auto bytes = patchcore::read_file(record, patchcore::kNativeIndexMaxBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto index = PC_TRY(decode(*bytes, key));
  return std::optional<NativeRelease>(std::move(index));
}

std::expected<void, std::string> check_revision(const fs::path& record, const NativeRelease& next,
                                                const VerifyingKey& key) {
  auto installed = PC_TRY(accepted(record, key));
  if (installed) PC_TRY(patchcore::follows(next, *installed));
  return {};
}

std::expected<Installed, std::string> fingerprint(const fs::path& bundle, std::string_view package_digest) {
  auto exe = patchcore::hash_file(patchcore::launcher_executable(bundle));
  if (!exe) return std::unexpected(exe.error().message());
  auto resources = patchcore::hash_file(bundle / patchcore::kCodeResourcesPath);
  if (!resources) return std::unexpected(resources.error().message());
  return Installed{patchcore::ascii_lower(package_digest), exe->sha256, resources->sha256};
}

bool current(const fs::path& bundle, std::string_view package_digest) {
  fs::path record = bundle.parent_path() / kInstalledRecord;
  auto size = regular_size(record);
  if (!size || *size > kInstalledRecordMax) return false;
  auto bytes = patchcore::read_file(record, kInstalledRecordMax);
  if (!bytes) return false;
  auto recorded = json::parse_and_decode(*bytes, [](const json::Value& v) { return Installed::from_json(v); });
  if (!recorded || !install::valid_launcher(bundle)) return false;
  auto fresh = fingerprint(bundle, package_digest);
  return fresh && *fresh == *recorded;
}

std::expected<bool, std::string> other_launcher_running(const fs::path& bundle) {
  auto pids = platform::bundle_processes(bundle, install::kLauncherExecutable);
  if (!pids) return std::unexpected(std::string("Não foi possível conferir os processos do launcher."));
  pid_t self = ::getpid();
  for (pid_t pid : *pids) {
    if (pid != self) return true;
  }
  return false;
}

std::string AppliedLauncher::activate(const std::vector<std::string>& args) {
  std::cerr << "Launcher macOS instalado; cópia anterior em " << previous_.string() << "\n";
  patchcore::IoError error = platform::exec_replace(patchcore::launcher_executable(installed_), args);
  return restore("Não foi possível reabrir o launcher: " + error.message());
}

std::string AppliedLauncher::restore(const std::string& reason) {
  std::string text;
  if (install::valid_launcher(previous_)) {
    auto swapped = install::exchange(installed_, previous_);
    text = swapped ? reason + "; a cópia anterior foi restaurada"
                   : reason + "; restaure " + previous_.string() + ": " + swapped.error().message();
  } else {
    text = reason + ". Confira a cópia anterior em " + previous_.string();
  }
  lock_.reset();
  return text;
}

std::expected<AppliedLauncher, std::string> apply_checked(const fs::path& bundle, const fs::path& package,
                                                          const CommitStep& commit) {
  fs::path folder = bundle.parent_path();
  if (folder.empty()) return std::unexpected(std::string(kBadFolder));
  auto lock = install::lock_named(folder, install::kLauncherLockName, bundle);
  if (!lock) return std::unexpected(lock.error().message());
  if (!install::valid_launcher(bundle)) {
    return std::unexpected("Execute a atualização a partir de um Kel Launcher.app " + architecture_label() + " íntegro.");
  }
  fs::path work = PC_TRY(make_folder(folder, kRepairPrefix));
  // Until the swap the working folder holds only copies; it goes with a failure.
  FolderGuard work_guard(work);

  fs::path digest = launcher_feed::digest_path(package);
  if (!exists_nofollow(package) || !exists_nofollow(digest)) {
    return std::unexpected(std::string("Forneça o ZIP do launcher e seu arquivo .sha256."));
  }
  auto package_size = regular_size(package);
  auto digest_size = regular_size(digest);
  if (!package_size || *package_size > kPackageMax || !digest_size || *digest_size > kDigestFileMax) {
    return std::unexpected(std::string("Arquivo de atualização do launcher inválido."));
  }
  fs::path copy = work / "launcher.zip";
  std::error_code ec;
  fs::copy_file(package, copy, ec);
  if (!ec) fs::copy_file(digest, launcher_feed::digest_path(copy), ec);
  if (ec) return std::unexpected(ec.message());

  PC_TRY(install::checksum(copy));
  PC_TRY(install::extract_root(copy, work, install::kLauncherBundleName));
  fs::path fresh = work / std::string(install::kLauncherBundleName);
  if (!install::valid_launcher(fresh)) {
    return std::unexpected("O pacote não contém um Kel Launcher " + architecture_label() + " íntegro.");
  }
  bool others = PC_TRY(other_launcher_running(bundle));
  if (others) return std::unexpected(std::string("Feche as outras instâncias do launcher antes de atualizá-lo."));
  if (commit) PC_TRY(commit());

  work_guard.keep();
  fs::path previous = work / std::string(install::kPreviousName);
  auto replaced = install::replace(bundle, fresh, previous,
                                         [](const fs::path& b) { return install::valid_launcher(b); });
  if (!replaced) return std::unexpected(replaced.error() + " Arquivos preservados em " + work.string());
  return AppliedLauncher(bundle, previous, std::move(*lock), work);
}

std::expected<AppliedLauncher, std::string> apply(const fs::path& bundle, const fs::path& package) {
  return apply_checked(bundle, package, nullptr);
}

Outcome prepare_with_agent(const fs::path& bundle, std::string_view feed, const VerifyingKey& key,
                           const launcher_feed::Sink& sink, const patchcore::HttpAgent& agent) {
  std::string base = PC_TRY(launcher_feed::base_url(feed));
  std::string bytes = PC_TRY(read_index(agent, base + patchcore::launcher_index_rel()));
  NativeRelease index = PC_TRY(decode(bytes, key));
  fs::path folder = bundle.parent_path();
  if (folder.empty()) return std::unexpected(std::string(kBadFolder));
  fs::path record = folder / kReleaseRecord;
  PC_TRY(check_revision(record, index, key));
  auto installed = PC_TRY(accepted(record, key));
  if (installed && *installed == index && current(bundle, index.package.sha256)) return std::optional<AppliedLauncher>();

  fs::path downloads = PC_TRY(make_folder(folder, kDownloadPrefix));
  FolderGuard downloads_guard(downloads);
  fs::path package = downloads / "launcher.zip";
  PC_TRY(launcher_feed::download(agent, base, index, package, sink));
  auto commit = [&]() -> std::expected<void, std::string> {
    PC_TRY(check_revision(record, index, key));
    return launcher_feed::write_record(record, bytes);
  };
  AppliedLauncher applied = PC_TRY(apply_checked(bundle, package, commit));
  auto recorded = [&]() -> std::expected<void, std::string> {
    Installed print = PC_TRY(fingerprint(bundle, index.package.sha256));
    return launcher_feed::write_record(folder / kInstalledRecord, print.dump());
  }();
  if (!recorded) return std::unexpected(applied.restore("Falha ao registrar o launcher instalado: " + recorded.error()));
  return std::optional<AppliedLauncher>(std::move(applied));
}

Outcome automatic(const fs::path& bundle, std::string_view feed, const VerifyingKey& key,
                  const launcher_feed::Sink& sink) {
  patchcore::HttpAgent::Settings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.connect_timeout = std::chrono::seconds(kAutomaticConnectSecs);
  settings.total = kAutomaticTotal;
  settings.fail_on_error_status = true;
  return prepare_with_agent(bundle, feed, key, sink, patchcore::HttpAgent(std::move(settings)));
}

// ---- Start-up ----

namespace {

enum class Report { Automatic, Explicit };

// Ends the start: a line on standard error, the alert (not for the start-up
// check) and, so that a launcher started from the Finder leaves a trace, the
// log's line with `detail` (what an operator needs to act on it).
int fail_start(Report report, const std::string& message, const Options& options, const std::string& detail = {}) {
  std::cerr << (report == Report::Automatic ? "Launcher: " : "Atualização do launcher: ") << message << "\n";
  Log(dirs::profile_dir()).line("inicio interrompido: " + message + (detail.empty() ? "" : " (" + detail + ")"));
  if (!options.macos_startup_check) error_box(message);
  return 1;
}

// Replaces the process with the applied launcher; returns the error text when
// that failed (the previous bundle is then back, or its place is named).
std::string relaunch(AppliedLauncher& applied, std::span<const std::string> args) {
  std::vector<std::string> next = relaunch_args(args);
  next.emplace_back("--skip-launcher-update");
  return applied.activate(next);
}

void discard(Event) {}

std::optional<int> automatic_at_startup(const Options& options, std::span<const std::string> args) {
  std::string feed(patchcore::trim(build::kDefaultBaseUrl));
  bool wanted = !options.demo && !options.skip_launcher_update && !options.launcher_package &&
                !options.launcher_feed && !feed.empty();
  if (!wanted) return std::nullopt;
  fs::path exe = dirs::current_exe();
  fs::path bundle = exe.empty() ? fs::path() : dirs::enclosing_app_bundle(exe);
  if (bundle.empty()) {
    return fail_start(Report::Automatic, "Atualização automática exige o bundle instalado.", options,
                      "executavel fora de um Kel Launcher.app: " + exe.string() +
                          "; --skip-launcher-update abre assim mesmo, sem atualizar o launcher");
  }
  Log log(dirs::profile_dir());
  auto outcome = automatic(bundle, feed, patchcore::embedded_public_key(), discard);
  std::string error;
  if (!outcome) {
    error = outcome.error();
  } else if (*outcome) {
    error = relaunch(**outcome, args);
  } else {
    return std::nullopt;
  }
  log.line("Atualização automática do launcher: " + error);
  if (install::valid_launcher(bundle)) return std::nullopt;
  return fail_start(Report::Automatic, error, options);
}

std::optional<int> explicit_at_startup(const Options& options, std::span<const std::string> args,
                                       InstanceLock& instance_lock) {
  if (!options.launcher_package && !options.launcher_feed && !options.macos_startup_check) return std::nullopt;
  auto exe = platform::executable_path();
  if (!exe) return fail_start(Report::Explicit, exe.error().message(), options);
  fs::path bundle = dirs::enclosing_app_bundle(*exe);
  if (bundle.empty()) {
    return fail_start(Report::Explicit, "Este comando exige o aplicativo Kel Launcher.app instalado.", options,
                      "executavel fora de um Kel Launcher.app: " + exe->string());
  }
  if (options.launcher_package && options.launcher_feed) {
    return fail_start(Report::Explicit, "Escolha pacote local ou feed do launcher, sem combinar os dois.", options);
  }
  if (options.launcher_feed) {
    auto agent = patchcore::http_agent(std::string(kUserAgent));
    auto outcome = prepare_with_agent(bundle, *options.launcher_feed, patchcore::embedded_public_key(), discard, agent);
    if (!outcome) return fail_start(Report::Explicit, outcome.error(), options);
    if (*outcome) return fail_start(Report::Explicit, relaunch(**outcome, args), options);
  } else if (options.launcher_package) {
    auto applied = bundle_update::apply(bundle, fs::path(*options.launcher_package));
    if (!applied) return fail_start(Report::Explicit, applied.error(), options);
    return fail_start(Report::Explicit, relaunch(*applied, args), options);
  }
  if (!install::valid_launcher(bundle)) {
    return fail_start(Report::Explicit, "O aplicativo do launcher não passou na verificação.", options);
  }
  if (!options.macos_startup_check) return std::nullopt;
  instance_lock.release();
  std::cout << "MACOS_STARTUP_OK " << build::kLauncherVersion << "\n" << std::flush;
  return 0;
}

}  // namespace

std::optional<int> run_at_startup(const Options& options, std::span<const std::string> args,
                                  InstanceLock& instance_lock) {
  if (auto code = automatic_at_startup(options, args)) return code;
  return explicit_at_startup(options, args, instance_lock);
}

}  // namespace kel::bundle_update
