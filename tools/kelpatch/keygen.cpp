// kelpatch keygen: a new release signing key pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "patchcore/fsutil.hpp"
#include "patchcore/sign.hpp"
#include "tools/kelpatch/command.hpp"

namespace kelpatch {

namespace {

const char kUsage[] =
    "uso: kelpatch keygen --out DIR\n"
    "\n"
    "Cria um par de chaves Ed25519 para assinar releases:\n"
    "  DIR/patch-signing.key  chave privada (modo 0600; guarde fora do servidor)\n"
    "  DIR/patch-signing.pub  chave publica (64 digitos hex), embutida no launcher\n"
    "A primeira linha de cada arquivo diz o que ele guarda; a do .pub traz a\n"
    "impressao digital da chave, a mesma que as mensagens de erro mostram.\n"
    "Nao sobrescreve chaves existentes.\n";

// Creates `path` with `mode`, refusing to replace an existing key.
std::expected<void, patchcore::IoError> write_new_file(const std::filesystem::path& path, const std::string& text,
                                                       mode_t mode) {
  // O_EXCL makes the open itself fail if the path exists, so a file that appears after the
  // caller's check is still not overwritten. O_CLOEXEC keeps the descriptor out of programs
  // started later.
  patchcore::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(patchcore::IoError::from_errno(errno));
  // The mode given to open is reduced by the process umask; fchmod sets it exactly. With a umask
  // of 077, the public file would otherwise get 0600 instead of 0644.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(patchcore::IoError::from_errno(errno));
  PC_TRY(patchcore::write_all(fd.get(), text));
  // Forces the text to disk before success is reported, since a lost private key cannot be made
  // again.
  if (::fsync(fd.get()) != 0) return std::unexpected(patchcore::IoError::from_errno(errno));
  // The result of closing is returned too, as a late write error may only show up there.
  return fd.close();
}

// Creates the directory, generates the pair in memory, and writes the private file before the
// public one. The final message shows the paths and the public key's fingerprint, not the private
// key.
int run_keygen(const std::vector<std::string>& argv) {
  std::string error;
  auto args = Args::parse(argv, {"out"}, {}, error);
  if (!args) return usage_error(commands().at("keygen"), error);
  auto out = args->value("out");
  if (!out || !args->positional().empty()) return usage_error(commands().at("keygen"), "informe --out DIR");
  std::filesystem::path dir(*out);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  auto key = patchcore::SigningKey::generate();
  auto private_path = dir / "patch-signing.key";
  auto public_path = dir / "patch-signing.pub";
  // Both names are checked before either is written: a leftover half of an old pair is enough to
  // stop, so files from two pairs cannot end up side by side.
  if (std::filesystem::exists(private_path) || std::filesystem::exists(public_path)) {
    return fail("ja existe uma chave em " + dir.string() + "; nada foi escrito");
  }
  if (auto r = write_new_file(private_path, patchcore::signing_key_text(key), 0600); !r) {
    return fail(private_path.string() + ": " + r.error().message());
  }
  if (auto r = write_new_file(public_path, patchcore::public_key_text(key.public_key), 0644); !r) {
    // Takes back the private file so that no half pair remains; left in place, it would also make
    // the next run refuse the directory.
    std::filesystem::remove(private_path, ec);
    return fail(public_path.string() + ": " + r.error().message());
  }
  std::cout << "chave privada: " << private_path.string() << "\nchave publica: " << public_path.string()
            << " (impressao digital " << patchcore::key_fingerprint(key.public_key) << ")\n";
  return 0;
}

const CommandRegistration kRegistration({"keygen", "cria um par de chaves de assinatura", kUsage, run_keygen});

}  // namespace

}  // namespace kelpatch
