/*
 * Renders an UpdatePreview as a log line or as JSON, and compares its disk needs with the space
 * that is free. The size helpers saturate instead of wrapping, so an enormous size asks for too
 * much space rather than too little. check_disk_space joins them: the peak plus its margin against
 * what the context's reader, or else free_disk_space, returns.
 */
#include "patchcore/update/preview.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "patchcore/update/plan.hpp"

namespace patchcore {

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMarginBase = 1024 * 1024;

std::string numbers(const std::vector<std::uint32_t>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
  return out + "]";
}

}  // namespace

std::string route_name(UpdatePreview::Route route) {
  switch (route) {
    case UpdatePreview::Route::UpToDate:
      return "em dia";
    case UpdatePreview::Route::Patches:
      return "patches";
    case UpdatePreview::Route::Full:
      return "completa";
  }
  return "?";
}

std::string summary_line(const UpdatePreview& p) {
  std::string line = "plano " + route_name(p.route);
  if (p.route == UpdatePreview::Route::Patches) line += " " + numbers(p.releases);
  line += "; baixar " + std::to_string(p.download_bytes) + " bytes (" + std::to_string(p.cached_bytes) +
          " no cache); gravar " + std::to_string(p.write.size()) + " arquivos; apagar " +
          std::to_string(p.remove.size()) + "; pico " + std::to_string(p.peak_bytes) + " bytes";
  if (p.chunk_files > 0) {
    line += "; chunks: " + std::to_string(p.chunk_files) + " arquivos, " + std::to_string(p.chunk_bytes) +
            " bytes a baixar, " + std::to_string(p.reused_bytes) + " bytes reaproveitados";
  }
  return line + "; motivo: " + p.reason;
}

std::string preview_json(const UpdatePreview& p) {
  // Indexed by the enum's value, so the order must follow the declaration of Route.
  static constexpr const char* kRoutes[] = {"up_to_date", "patches", "full"};
  nlohmann::ordered_json out;
  out["route"] = kRoutes[static_cast<int>(p.route)];
  // Without an installation the key is still written, as null, so scripts find the same fields in
  // both cases.
  out["installed"] = p.installed ? nlohmann::ordered_json(*p.installed) : nlohmann::ordered_json(nullptr);
  out["latest"] = p.latest;
  out["latest_version"] = p.latest_version.to_string();
  out["releases"] = p.releases;
  out["download_bytes"] = p.download_bytes;
  out["cached_bytes"] = p.cached_bytes;
  out["chunk_files"] = p.chunk_files;
  out["chunk_bytes"] = p.chunk_bytes;
  out["reused_bytes"] = p.reused_bytes;
  out["write"] = p.write;
  out["delete"] = p.remove;
  out["peak_bytes"] = p.peak_bytes;
  out["reason"] = p.reason;
  // By default dump throws on text that is not valid UTF-8, which file names may contain; replace
  // writes a substitution character instead.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// For 64 MiB needed the margin is 2 MiB: the fixed 1 MiB plus 1 MiB as the 64th part.
std::uint64_t disk_margin(std::uint64_t needed) { return saturating_add(kMarginBase, needed / 64); }

std::uint64_t on_disk(std::uint64_t size) {
  // Rounds up to whole blocks: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192. The guard keeps
  // the addition from wrapping near the largest value.
  return size > UINT64_MAX - (kBlock - 1) ? UINT64_MAX : (size + kBlock - 1) / kBlock * kBlock;
}

Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  // A folder that does not exist yet will be made on its nearest existing
  // ancestor's file system.
  std::error_code ec;
  // Made absolute so that the climb through missing folders can reach the root: for a missing
  // /games/a/b it tries /games/a, then /games, then /.
  std::filesystem::path at = std::filesystem::absolute(path, ec);
  if (ec) at = path;
  while (at.has_relative_path() && !std::filesystem::exists(at, ec)) at = at.parent_path();
  struct statvfs st;
  if (::statvfs(at.c_str(), &st) != 0) return std::unexpected(PatchError(IoError::from_errno(errno)));
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is reported as zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) > UINT64_MAX / unit ? UINT64_MAX
                                                                      : static_cast<std::uint64_t>(st.f_bavail) * unit;
}

Result<void> check_disk_space(const UpdateContext& ctx, const UpdatePreview& preview) {
  if (preview.peak_bytes == 0) return {};
  const std::uint64_t free = PC_TRY(ctx.free_space ? ctx.free_space(ctx.game_dir) : free_disk_space(ctx.game_dir));
  // A peak of 64 MiB therefore needs 66 MiB free, and exactly that much is enough.
  const std::uint64_t needed = saturating_add(preview.peak_bytes, disk_margin(preview.peak_bytes));
  if (free >= needed) return {};
  return std::unexpected(PatchError(IoError(IoKind::StorageFull,
                                            "sem espaco em disco: necessarios " + std::to_string(needed) +
                                                " bytes, livres " + std::to_string(free) + " bytes",
                                            ENOSPC)));
}

}  // namespace patchcore
