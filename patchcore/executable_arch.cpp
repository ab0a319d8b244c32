/*
 * Reads the start of a file once into a fixed buffer and names the processors its header lists.
 * The leading magic bytes pick the branch: ELF and single Mach-O give one name, a universal header
 * gives one per entry. Each header number goes through a table that turns it into a name, and
 * own_architecture picks its answer at compile time without touching a file.
 */
#include "patchcore/executable_arch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// Sizes the header buffer, 8 + 64 * 20 = 1288 bytes, and caps the entry loop, so a huge count in
// the file cannot drive reads past the buffer.
constexpr std::size_t kFatArchMax = 64;

std::uint32_t read_u32(const unsigned char* p, bool big_endian) {
  return big_endian ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
                    : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

std::string elf_machine_name(std::uint16_t machine, bool is64) {
  switch (machine) {
    case 0x3E: return "x86_64";
    case 0xB7: return "arm64";
    case 0x03: return "i386";
    case 0x28: return "armv7";
    case 0xF3: return is64 ? "riscv64" : "riscv32";
    // An unlisted number still gives a distinct name, such as "elf-8" for 8, so the caller never
    // mistakes it for a file without a known header.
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
  // The machine field sits in bytes 18 and 19, hence at least 20 bytes; byte 5 decides their
  // order.
  if (got >= 20 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    bool is64 = head[4] == 2;
    bool big = head[5] == 2;
    std::uint16_t machine = big ? std::uint16_t((head[18] << 8) | head[19]) : std::uint16_t((head[19] << 8) | head[18]);
    return std::vector<std::string>{elf_machine_name(machine, is64)};
  }
  if (got >= 8) {
    std::uint32_t magic_le = read_u32(head.data(), false);
    if (magic_le == 0xFEEDFACF || magic_le == 0xFEEDFACE) {
      return std::vector<std::string>{macho_cpu_name(read_u32(head.data() + 4, false))};
    }
    std::uint32_t magic_be = read_u32(head.data(), true);
    if (magic_be == 0xCAFEBABE) {
      std::uint32_t count = read_u32(head.data() + 4, true);
      std::vector<std::string> archs;
      // Only entries read in full count: with got = 48 and count = 5, i = 1 passes (48 <= 48) and
      // i = 2 stops (68), giving two names.
      for (std::uint32_t i = 0; i < count && i < kFatArchMax && 8 + (i + 1) * 20 <= got; ++i) {
        archs.push_back(macho_cpu_name(read_u32(head.data() + 8 + i * 20, true)));
      }
      return archs;
    }
  }
  return std::vector<std::string>{};
}

std::string_view own_architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "own_architecture: name this processor as executable_architectures does"
#endif
}

}  // namespace patchcore
