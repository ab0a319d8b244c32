#pragma once
// Sample news posts for demonstrations and tests: a few Markdown posts of every
// kind with generated pictures, ready for `kelpatch publish-news`.

#include <expected>
#include <filesystem>
#include <string>

namespace kelpatch {

// Writes the posts (*.md) and their pictures (imagens/*.png) into `dir`,
// creating it; always the same bytes. Returns the number of posts.
[[nodiscard]] std::expected<std::size_t, std::string> write_sample_news(const std::filesystem::path& dir);

}  // namespace kelpatch
