#pragma once
// Sample news posts for demonstrations and tests: a few Markdown posts of every
// kind with generated pictures, ready for `kelpatch publish-news`.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace kelpatch {

// The day the sample news is dated by default: the sample is the same bytes
// every time unless another day is asked for.
inline constexpr std::chrono::sys_days kSampleNewsDay{std::chrono::year{2026} / 1 / 3};

// Writes the posts (*.md) and their pictures (imagens/*.png) into `dir`,
// creating it; the same bytes for the same `day`, which dates the posts (the
// event starts a week later, so it is still to come on that day). Returns the
// number of posts.
[[nodiscard]] std::expected<std::size_t, std::string> write_sample_news(const std::filesystem::path& dir,
                                                                      std::chrono::sys_days day = kSampleNewsDay);

}  // namespace kelpatch
