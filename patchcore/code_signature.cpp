/*
 * Signs application bundles and checks them against their signed listings. Both directions rest on
 * scan_bundle, which walks the folder and records file digests and link targets: signing wraps
 * that result in an envelope, while verifying compares it with the listing opened from disk. Each
 * nested bundle has its own listing, and the outer bundle lists that file like any other. Signing
 * therefore has to work from the inside out, whereas verifying starts with the outer bundle.
 * Errors travel as text that names the bundle or path concerned.
 */
#include "patchcore/code_signature.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/scan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// A listing of a large bundle stays far below this.
constexpr std::size_t kListingMaxBytes = 16 * 1024 * 1024;
constexpr std::array<std::string_view, 6> kNestedExtensions = {".app", ".framework", ".bundle",
                                                               ".plugin", ".appex", ".xpc"};

// Only the last extension counts: "Helper.app" matches, "Helper.app.old" does not.
bool is_nested_bundle_name(const fs::path& name) {
  std::string ext = name.extension().string();
  return std::find(kNestedExtensions.begin(), kNestedExtensions.end(), ext) != kNestedExtensions.end();
}

// Whether link `rel` (relative to the bundle) pointing at `target` stays inside
// the bundle, judged on the text alone: no absolute target, and ".." never
// climbs above the bundle's root.
bool link_stays_inside(const std::string& rel, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> parts;
  // The walk starts in the link's own folder, as relative targets do. For "Versions/Current" ->
  // "../A/x", parts goes from [Versions] to [] to [A, x] and the link passes; for "a" -> "../x"
  // parts is already empty at "..", so it is refused.
  for (const auto& component : fs::path(rel).parent_path()) parts.push_back(component.string());
  for (const auto& component : fs::path(target)) {
    std::string c = component.string();
    // An empty component comes from a trailing slash, as in "A/", and changes nothing.
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(c);
    }
  }
  return true;
}

// The same question asked of the file system, which also sees links through
// links ("a" -> "b/.." where "b" -> "."): where the target really resolves.
bool resolves_inside(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  // The weak form resolves the part of the path that exists and normalises the rest, so a link to
  // a missing file can still be judged.
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return false;
  // root must be canonical too, or the comparison would mix resolved and unresolved paths. With
  // root "/x/App", "/x/other" becomes "../other" and is refused; the root itself becomes "." and
  // is accepted.
  auto rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

json::Decoded<std::map<std::string, std::string>> decode_strings(const json::Value& v) {
  return json::decode_map(v, json::decode_string);
}

// The folders of nested bundles directly or deeply inside `bundle`, outermost first.
std::vector<fs::path> nested_bundles(const fs::path& bundle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The symlink test is needed because is_directory follows links; a link named like a bundle is
    // covered by the links map instead.
    if (it->is_directory(ec) && !it->is_symlink(ec) && is_nested_bundle_name(it->path().filename())) {
      found.push_back(it->path());
    }
  }
  return found;
}

std::expected<void, std::string> verify_one(const fs::path& bundle, const VerifyingKey& key) {
  const std::string where = bundle.filename().string() + ": ";
  auto bytes = read_file(bundle / kCodeResourcesPath, kListingMaxBytes);
  if (!bytes) return std::unexpected(where + "assinatura ausente: " + bytes.error().message());
  // The listing's signature is checked before any file is hashed, so a forged listing fails
  // without a scan of the bundle.
  auto listed = open_json<CodeResources>(*bytes, key);
  if (!listed) return std::unexpected(where + listed.error().message());
  auto actual = scan_bundle(bundle);
  if (!actual) return std::unexpected(where + actual.error());
  for (const auto& [rel, digest] : listed->files) {
    auto it = actual->files.find(rel);
    if (it == actual->files.end()) return std::unexpected(where + "arquivo ausente: " + rel);
    if (it->second != digest) return std::unexpected(where + "arquivo alterado: " + rel);
  }
  // The first loop sees only listed paths, so a file added after signing shows up only in this
  // reverse pass. Digests need no second comparison here.
  for (const auto& [rel, digest] : actual->files) {
    if (!listed->files.count(rel)) return std::unexpected(where + "arquivo nao assinado: " + rel);
  }
  // Whole maps are compared, so a link added, removed or pointed elsewhere fails alike.
  if (actual->links != listed->links) return std::unexpected(where + "links diferentes dos assinados");
  return {};
}

}  // namespace

json::Decoded<CodeResources> CodeResources::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct CodeResources"));
  // A listing with a member this code does not know fails to decode, rather than being accepted
  // with part of it ignored.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "files" && it.key() != "links") return std::unexpected("unknown field `" + it.key() + "`");
  }
  CodeResources r;
  r.files = PC_TRY(obj.required("files", decode_strings));
  r.links = PC_TRY(obj.required("links", decode_strings));
  return r;
}

json::Value CodeResources::to_json() const { return {{"files", files}, {"links", links}}; }

std::expected<CodeResources, std::string> scan_bundle(const fs::path& bundle) {
  CodeResources out;
  std::error_code ec;
  // Resolves links in the path leading to the bundle as well; otherwise a bundle reached through a
  // linked folder would seem to have all its link targets outside. It also fails early when the
  // bundle does not exist.
  fs::path root = fs::canonical(bundle, ec);
  if (ec) return std::unexpected(bundle.filename().string() + ": " + ec.message());
  auto it = fs::recursive_directory_iterator(bundle, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Relative to the path as given, not to root, because the iterator's paths begin with the
    // former.
    std::string rel = path.lexically_relative(bundle).generic_string();
    struct stat st {};
    // lstat describes the link itself; stat would follow it and the link would be recorded as a
    // file.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(rel + ": " + IoError::from_errno(errno).message());
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      std::string target = fs::read_symlink(path, ec).string();
      if (ec) return std::unexpected(rel + ": " + ec.message());
      if (!link_stays_inside(rel, target) || !resolves_inside(root, path.parent_path() / target)) {
        return std::unexpected("link para fora do bundle: " + rel);
      }
      out.links.emplace(rel, target);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected("tipo de arquivo nao aceito: " + rel);
    // The listing cannot hold its own digest, since writing the digest would change it. Only this
    // bundle's listing has exactly this relative path; those of nested bundles are hashed.
    if (rel == kCodeResourcesPath) continue;
    auto hash = hash_file(path);
    if (!hash) return std::unexpected(rel + ": " + hash.error().message());
    out.files.emplace(rel, hash->sha256);
  }
  // A failed open or step ends the loop just as reaching the end does; without this check a
  // partial listing would pass for a complete one.
  if (ec) return std::unexpected(bundle.filename().string() + ": " + ec.message());
  return out;
}

std::expected<void, std::string> verify_bundle(const fs::path& bundle, const VerifyingKey& key) {
  PC_TRY(verify_one(bundle, key));
  for (const fs::path& nested : nested_bundles(bundle)) PC_TRY(verify_one(nested, key));
  return {};
}

std::expected<void, std::string> sign_bundle(const fs::path& bundle, const SigningKey& key) {
  // Innermost first, so each outer listing holds its nested listings' final bytes.
  auto nested = nested_bundles(bundle);
  // Path length stands in for depth: a container's path is a prefix of everything inside it, so
  // "A.app/B.framework" sorts before "A.app". Bundles that do not contain each other may come in
  // any order.
  std::sort(nested.begin(), nested.end(),
            [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
  nested.push_back(bundle);
  for (const fs::path& one : nested) {
    auto listing = PC_TRY(scan_bundle(one));
    fs::path file = one / kCodeResourcesPath;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    std::string doc = make_envelope(json::dump(listing.to_json()), key);
    // A failure here leaves the bundles handled earlier with their new listings; running the
    // signing again rewrites them all.
    if (auto written = write_atomic(file, doc); !written) {
      return std::unexpected(file.string() + ": " + written.error().message());
    }
  }
  return {};
}

}  // namespace patchcore
