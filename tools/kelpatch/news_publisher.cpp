#include "tools/kelpatch/news_publisher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "patchcore/fsutil.hpp"
#include "patchcore/news_md.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"
#include "tools/kelpatch/front_matter.hpp"
#include "tools/kelpatch/tree.hpp"

namespace kelpatch {

namespace fs = std::filesystem;
using patchcore::NewsPost;

namespace {

// A post file is read whole; anything this large cannot hold a body the
// launcher would open.
constexpr std::size_t kMaxPostFileBytes = 4 * patchcore::kMaxNewsBodyBytes;

// The news extension of a picture file, from its name; nothing when the
// launcher cannot show that format.
std::optional<std::string> image_ext(const fs::path& path) {
  std::string ext = patchcore::ascii_lower(path.extension().string());
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);  // the dot
  if (ext == "jpeg") ext = "jpg";  // a JPEG's news name, whichever way its file is named
  if (!patchcore::is_news_image_ext(ext)) return std::nullopt;
  return ext;
}

// True when the content starts like a file of that format: a picture saved
// under the wrong name would show as a broken image.
bool has_image_signature(std::string_view bytes, std::string_view ext) {
  if (ext == "png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (ext == "jpg") return bytes.starts_with("\xFF\xD8\xFF");
  if (ext == "gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  // Bytes 4 to 7 of a RIFF file hold its length and vary, so only the tags on either side are
  // compared. The size test comes first because substr throws when its start lies past the end.
  if (ext == "webp") return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  return false;
}

std::string sha256_hex(std::string_view bytes) {
  patchcore::Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}


// ---- writing the tree -------------------------------------------------------

// Writes `bytes` under a hidden temporary name beside `path` (mirrors skip dot
// files), flushes it to disk and renames it into place, world-readable.
Expected<void> write_tree_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  patchcore::TempFile temp = PC_TRY(with_path(path, patchcore::TempFile::create_beside(path, kServedFileMode)));
  PC_TRY(with_path(path, patchcore::write_all(temp.fd(), bytes)));
  return with_path(path, temp.commit(path, patchcore::CommitFlush::Everything));
}

std::string signed_document_text(const patchcore::NewsIndex& index, const patchcore::SigningKey& key) {
  return patchcore::make_envelope(patchcore::json::dump(index.to_json()), key) + "\n";
}

// "%20" and friends as bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: in "100%" nothing follows the sign, so it is copied. In "a%20b" the
    // two digits become one space and `i` skips them. Decoding runs once, so "%2520" yields "%20".
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = patchcore::from_hex(text.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Collects the files of all posts, each distinct content once.
class FileSet {
 public:
  std::string add(std::string bytes, std::string_view ext) {
    // The name comes from the hash of the content, so it must be computed before `bytes` is moved
    // away. Equal bytes with the same extension give the same name and are stored once, even
    // across posts; callers get that name either way.
    std::string rel = patchcore::news_file_rel(sha256_hex(bytes), ext);
    if (seen_.insert(rel).second) files_.push_back({rel, std::move(bytes)});
    return rel;
  }
  // Callable only on an rvalue, which makes the caller write std::move and shows that the set is
  // used up.
  std::vector<NewsFile> take() && { return std::move(files_); }

 private:
  std::set<std::string> seen_;
  std::vector<NewsFile> files_;
};

// The bytes of a picture named by a post, relative to the posts folder: only a
// regular file below that folder, reached without a link, is published, so a
// post can never copy a file from elsewhere into the public tree.
Expected<std::string> read_picture(const fs::path& file, const std::string& name) {
  const fs::path folder = file.parent_path();
  auto shown = [&](std::string_view text) { return file.string() + ": " + std::string(text) + shown_name(name); };
  std::string decoded = percent_decode(name);
  std::expected<std::string, patchcore::IoError> bytes = std::unexpected(patchcore::IoError::from_errno(ENOENT));
  for (const std::string& candidate : {name, decoded}) {
    auto rel = patchcore::safe_rel_path(candidate);
    if (!rel) return std::unexpected(shown("imagem fora da pasta dos posts: "));
    bytes = patchcore::read_file_below(folder, rel->path, patchcore::kMaxNewsImageBytes);
    if (bytes || bytes.error().code() != ENOENT || decoded == name) break;
  }
  if (bytes) return std::move(*bytes);
  const patchcore::IoError& error = bytes.error();
  if (error.code() == ENOENT) return std::unexpected(shown("imagem nao encontrada: "));
  if (error.code() == ELOOP || error.code() == ENOTDIR || error.code() == EINVAL) {
    return std::unexpected(shown("imagem precisa ser um arquivo comum da pasta dos posts, sem links: "));
  }
  return std::unexpected(file.string() + ": " + shown_name(name) + ": " + error.message() + " (o launcher aceita ate " +
                         std::to_string(patchcore::kMaxNewsImageBytes) + " bytes por imagem)");
}

// Reads a picture named by a post and adds it.
Expected<std::string> add_image(const fs::path& file, const std::string& name, FileSet& files) {
  auto ext = image_ext(fs::path(name));
  if (!ext) {
    return std::unexpected(file.string() + ": formato de imagem nao suportado (use png, jpg, gif ou webp): " +
                           shown_name(name));
  }
  std::string bytes = PC_TRY(read_picture(file, name));
  if (!has_image_signature(bytes, *ext)) {
    return std::unexpected(file.string() + ": " + shown_name(name) + ": o conteudo nao e uma imagem " + *ext);
  }
  return files.add(std::move(bytes), *ext);
}

Expected<NewsSource> read_post(const fs::path& file, FileSet& files, std::vector<std::string>& warnings) {
  auto text = patchcore::read_file(file, kMaxPostFileBytes);
  if (!text) return std::unexpected(file.string() + ": " + text.error().message());
  if (!patchcore::is_valid_utf8(*text)) return std::unexpected(file.string() + ": o texto precisa ser UTF-8");
  FrontMatter fm = PC_TRY(split_front_matter(file, *text));
  NewsSource source{file, {}};
  NewsPost& post = source.post;
  post.slug = fm.fields["slug"];
  auto kind = patchcore::parse_news_kind(fm.fields["kind"]);
  if (!kind) {
    return std::unexpected(file.string() + ": kind desconhecido '" + fm.fields["kind"] +
                           "' (use news, event, warn ou patch)");
  }
  post.kind = *kind;
  post.title = fm.fields["title"];
  post.date = fm.fields["date"];
  if (fm.fields.count("summary")) post.summary = fm.fields["summary"];
  if (fm.fields.count("url")) post.url = fm.fields["url"];
  if (fm.body.size() > patchcore::kMaxNewsBodyBytes) {
    return std::unexpected(file.string() + ": corpo com " + std::to_string(fm.body.size()) +
                           " bytes; o launcher abre ate " + std::to_string(patchcore::kMaxNewsBodyBytes));
  }
  if (fm.fields.count("cover")) post.cover = PC_TRY(add_image(file, fm.fields["cover"], files));
  // The launcher asks for pictures by their destination exactly as the body
  // writes it; the same conversion lists them here.
  std::vector<std::string> destinations;
  patchcore::to_blocks(fm.body, [&](std::string_view destination) -> std::optional<std::string> {
    destinations.emplace_back(destination);
    return std::nullopt;
  });
  for (const std::string& destination : destinations) {
    if (post.assets.count(destination)) continue;
    if (patchcore::url::is_markdown_link(destination)) {
      warnings.push_back(file.string() + ": imagem remota nao e mostrada pelo launcher: " + destination);
      continue;
    }
    post.assets[destination] = PC_TRY(add_image(file, destination, files));
  }
  post.body = files.add(std::move(fm.body), "md");
  return source;
}

// What the broken rule asks for, with an example, after the rule's own text.
std::string rule_hint(patchcore::NewsRule rule, patchcore::NewsKind kind) {
  using patchcore::NewsRule;
  switch (rule) {
    case NewsRule::Slug:
      return kind == patchcore::NewsKind::Patch
                 ? " (um post kind: patch usa o slug patch-X.Y.Z, ex.: patch-1.2.0)"
                 : " (de 3 a 80 letras minusculas, digitos e '-', sem '-' nas pontas nem o inicio 'patch-', "
                   "ex.: evento-de-inverno)";
    case NewsRule::RepeatedSlug: return " (cada post precisa de um slug proprio)";
    case NewsRule::Title: return " (o titulo precisa de texto, ate 120 caracteres)";
    case NewsRule::Summary: return " (ate 300 caracteres)";
    case NewsRule::Date: return " (use RFC 3339, ex.: 2026-07-01T18:00:00-03:00)";
    case NewsRule::Url: return " (o link comeca com http:// ou https://)";
    case NewsRule::Format:
    case NewsRule::Body:
    case NewsRule::Cover:
    case NewsRule::Image:
      break;
  }
  return "";
}

// Lists only the folder itself, not its subfolders. The extension must be exactly ".md", and names
// with a leading dot are left out.
Expected<std::vector<fs::path>> post_files(const fs::path& posts_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(posts_dir, ec);
  if (ec) return std::unexpected(posts_dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(posts_dir.string() + ": " + ec.message());
    const fs::path& path = it->path();
    if (path.extension() != ".md" || path.filename().string().starts_with(".")) continue;
    if (it->is_regular_file(ec)) out.push_back(path);
  }
  // Directory order is unspecified; sorting makes the plan and the first reported error the same
  // on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<NewsPlan, std::string> plan_news(const fs::path& posts_dir, std::string generated) {
  NewsPlan plan;
  plan.index.format = patchcore::kNewsFormat;
  plan.index.generated = std::move(generated);
  FileSet files;
  std::vector<fs::path> post_file;  // the file of each post in the index
  std::vector<std::string> problems;
  for (const fs::path& file : PC_TRY(post_files(posts_dir))) {
    auto source = read_post(file, files, plan.warnings);
    if (!source) {
      problems.push_back(std::move(source.error()));
      continue;
    }
    plan.index.posts.push_back(std::move(source->post));
    post_file.push_back(file);
  }
  for (const patchcore::NewsProblem& problem : patchcore::index_problems(plan.index)) {
    if (!problem.post) {
      problems.push_back(problem.message);
      continue;
    }
    problems.push_back(post_file[*problem.post].string() + ": " + problem.message +
                       rule_hint(problem.rule, plan.index.posts[*problem.post].kind));
  }
  if (!problems.empty()) return std::unexpected(problems_text(posts_dir, problems));
  patchcore::sort_posts(plan.index.posts);
  plan.files = std::move(files).take();
  return plan;
}

std::expected<NewsPublishReport, std::string> publish_news(const fs::path& tree, const NewsPlan& plan,
                                                           const patchcore::SigningKey& key) {
  const std::string index_rel = patchcore::news_index_rel();
  std::string envelope = signed_document_text(plan.index, key);
  if (envelope.size() > patchcore::kMaxNewsIndexBytes) {
    return std::unexpected(index_rel + " teria " + std::to_string(envelope.size()) + " bytes; o launcher aceita ate " +
                           std::to_string(patchcore::kMaxNewsIndexBytes));
  }
  // What is written must be what the launcher accepts.
  auto reopened = patchcore::open_json<patchcore::NewsIndex>(envelope, key.public_key);
  if (!reopened) return std::unexpected(index_rel + ": " + reopened.error().message());
  if (auto valid = patchcore::validate_index(*reopened); !valid) return std::unexpected(valid.error().message());

  std::error_code ec;
  fs::create_directories(tree, ec);
  if (ec) return std::unexpected(tree.string() + ": " + ec.message());
  auto lock = PC_TRY(TreeLock::take(tree));
  PC_TRY(check_tree_key(tree, key.public_key));
  NewsPublishReport report;
  report.posts = plan.index.posts.size();
  report.files = plan.files.size();
  report.warnings = plan.warnings;
  for (const NewsFile& file : plan.files) {
    fs::path path = tree / file.rel;
    // Content-addressed: a file already there with the right bytes stays.
    if (auto existing = patchcore::read_file(path, file.bytes.size()); existing && *existing == file.bytes) continue;
    PC_TRY(write_tree_file(path, file.bytes));
    ++report.new_files;
    report.new_bytes += file.bytes.size();
  }
  PC_TRY(write_tree_file(tree / index_rel, envelope));
  return report;
}

}  // namespace kelpatch
