#pragma once
// Fixed relative paths made at compile time from the names they consist of, so
// a name is spelled once and the paths built of it are constants too.

#include <array>
#include <cstddef>
#include <string_view>

namespace patchcore {

namespace joined_path_detail {

template <const std::string_view&... Parts>
inline constexpr auto kChars = [] {
  std::array<char, (Parts.size() + ...) + sizeof...(Parts) - 1> out{};
  std::size_t at = 0;
  bool first = true;
  auto append = [&](std::string_view part) {
    if (!first) out[at++] = '/';
    first = false;
    for (char c : part) out[at++] = c;
  };
  (append(Parts), ...);
  return out;
}();

}  // namespace joined_path_detail

// `Parts` joined by "/", with static storage: kJoinedPath<kA, kB> is "a/b".
template <const std::string_view&... Parts>
  requires(sizeof...(Parts) > 0)
inline constexpr std::string_view kJoinedPath{joined_path_detail::kChars<Parts...>.data(),
                                              joined_path_detail::kChars<Parts...>.size()};

}  // namespace patchcore
