/*
 * Answers questions about bundles by reading files directly and through libplist, patchcore and
 * one Linux system call. Architectures come from the first bytes of an executable, without running
 * or loading it. Property list values and signature results are passed back as a value or an error
 * text, while the exchange reports an IoError. The functions are independent of one another except
 * that signature checks share one key, parsed on first use and kept until the process ends.
 */
#include "launcher/platform/bundle.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "kel/build_config.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace kel::platform {

namespace fs = std::filesystem;
using patchcore::IoError;

namespace {

constexpr std::size_t kPlistMaxBytes = 1024 * 1024;
// Also sizes the header buffer: 8 bytes plus 64 entries of 20 bytes make 1288.
constexpr std::size_t kFatArchMax = 64;

// Builds the number from single bytes, so neither the host's byte order nor the alignment of `p`
// matters. The caller guarantees four readable bytes. CA FE BA BE read as big-endian gives
// 0xCAFEBABE.
std::uint32_t read_u32(const unsigned char* p, bool big_endian) {
  return big_endian ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
                    : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// `is64` matters only for 0xF3. An unknown machine still gets a name, such as "elf-8" for 8, so
// the caller sees one entry rather than an empty list.
std::string elf_machine_name(std::uint16_t machine, bool is64) {
  switch (machine) {
    case 0x3E: return "x86_64";
    case 0xB7: return "arm64";
    case 0x03: return "i386";
    case 0x28: return "armv7";
    case 0xF3: return is64 ? "riscv64" : "riscv32";
    default: return "elf-" + std::to_string(machine);
  }
}

std::string macho_cpu_name(std::uint32_t cpu) {
  switch (cpu) {
    case 0x0100000C: return "arm64";
    case 0x01000007: return "x86_64";
    case 0x00000007: return "i386";
    case 0x0000000C: return "arm";
    default: return "cpu-" + std::to_string(cpu);
  }
}

// Lets a unique_ptr release a whole property list tree on each return path.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::expected<std::vector<std::string>, std::string> executable_architectures(const fs::path& executable) {
  patchcore::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno).message());
  std::array<unsigned char, 8 + kFatArchMax * 20> head{};
  ssize_t n;
  do {
    n = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::from_errno(errno).message());
  std::size_t got = static_cast<std::size_t>(n);
  // The machine field occupies bytes 18 and 19, hence the minimum of 20. Its byte order follows
  // byte 5: 3E 00 in a little-endian file gives 0x3E, "x86_64".
  if (got >= 20 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    bool is64 = head[4] == 2;
    bool big = head[5] == 2;
    std::uint16_t machine = big ? std::uint16_t((head[18] << 8) | head[19]) : std::uint16_t((head[19] << 8) | head[18]);
    return std::vector<std::string>{elf_machine_name(machine, is64)};
  }
  if (got >= 8) {
    // The same four bytes are tried in both orders: little-endian for a file with one
    // architecture, big-endian for the universal header, whose fields are all read that way.
    std::uint32_t magic_le = read_u32(head.data(), false);
    if (magic_le == 0xFEEDFACF || magic_le == 0xFEEDFACE) {
      return std::vector<std::string>{macho_cpu_name(read_u32(head.data() + 4, false))};
    }
    std::uint32_t magic_be = read_u32(head.data(), true);
    if (magic_be == 0xCAFEBABE) {
      std::uint32_t count = read_u32(head.data() + 4, true);
      std::vector<std::string> archs;
      // `count` comes from the file, so it is bounded by the buffer and by the bytes really read.
      // With 48 bytes read, entries 0 and 1 end at 28 and 48 and are used; entry 2 would end at 68
      // and is not.
      for (std::uint32_t i = 0; i < count && i < kFatArchMax && 8 + (i + 1) * 20 <= got; ++i) {
        archs.push_back(macho_cpu_name(read_u32(head.data() + 8 + i * 20, true)));
      }
      return archs;
    }
  }
  return std::vector<std::string>{};
}

std::string_view required_architecture() { return build::kBundleArch; }

std::expected<std::string, std::string> plist_string(const fs::path& plist, std::string_view key) {
  auto bytes = patchcore::read_file(plist, kPlistMaxBytes);
  if (!bytes) return std::unexpected(plist.string() + ": " + bytes.error().message());
  plist_t raw = nullptr;
  // The result is not looked at here: a failed parse leaves no tree, which the null check below
  // reports.
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::unexpected(plist.string() + ": lista de propriedades invalida");
  }
  // The item belongs to the tree and must not be freed on its own.
  plist_t item = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) {
    return std::unexpected(plist.string() + ": " + std::string(key) + " ausente");
  }
  char* value = nullptr;
  // libplist hands out an allocated copy, which is freed once `out` holds the text.
  plist_get_string_val(item, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

// The static is initialised once, even with several threads calling. A key that does not parse
// ends the process at the first call, so callers never handle that case.
const patchcore::VerifyingKey& code_signing_key() {
  static const patchcore::VerifyingKey key = [] {
    auto parsed = patchcore::parse_public_key(build::kCodeSigningPub);
    if (!parsed) {
      // A broken built-in key is a broken build, exactly as for the release key.
      std::cerr << "chave de assinatura de codigo: " << parsed.error() << "\n";
      std::exit(1);
    }
    return *parsed;
  }();
  return key;
}

std::expected<void, std::string> verify_code_signature(const fs::path& bundle) {
  return patchcore::verify_bundle(bundle, code_signing_key());
}

std::expected<void, IoError> exchange(const fs::path& a, const fs::path& b) {
  // Both entries must exist, as the exchange does not create a missing one. Relative paths start
  // at the working directory.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace kel::platform
