#pragma once
// Publishes a folder of Markdown posts as the news of a patch-server tree: the
// content-addressed files "news/files/{sha256}.{ext}" (bodies, covers and the
// pictures the bodies show) and, last, the signed index "news/index.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "patchcore/news.hpp"
#include "patchcore/sign.hpp"

namespace kelpatch {

// One post file as the operator writes it: a front-matter block between two
// "---" lines ("slug: ...", "kind: ...", "title: ...", "date: ...", and optional
// "summary", "cover", "url"), then the Markdown body. Pictures are paths
// relative to the post file.
struct NewsSource {
  std::filesystem::path file;  // the post file, for messages
  patchcore::NewsPost post;    // body, cover and asset paths are news file paths
};

// A news file and its content.
struct NewsFile {
  std::string rel;  // "news/files/{sha256}.{ext}"
  std::string bytes;
};

// Everything a publish would write, built and checked in memory.
struct NewsPlan {
  patchcore::NewsIndex index;
  std::vector<NewsFile> files;  // each distinct file once
  std::vector<std::string> warnings;
};

struct NewsPublishReport {
  std::size_t posts = 0;
  std::size_t files = 0;
  std::size_t new_files = 0;
  std::uint64_t new_bytes = 0;
  std::vector<std::string> warnings;
};

// Reads every "*.md" file directly in `posts_dir` (in name order) and builds the
// index and its files. Refuses, with a message for the operator that lists
// every problem of the folder (each with its file), a post without a valid
// front matter, a missing or unsupported picture, a body or picture larger than
// the launcher reads, and anything validate_index refuses (its message, then
// what the rule asks for).
[[nodiscard]] std::expected<NewsPlan, std::string> plan_news(const std::filesystem::path& posts_dir,
                                                             std::string generated);

// Writes the plan into `tree`: the news files first (files already there with
// the right content are kept), then the signed index atomically. Refuses a tree
// whose current index was signed with another key, before writing anything.
[[nodiscard]] std::expected<NewsPublishReport, std::string> publish_news(const std::filesystem::path& tree,
                                                                       const NewsPlan& plan,
                                                                       const patchcore::SigningKey& key);

}  // namespace kelpatch
