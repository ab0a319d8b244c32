#include "patchcore/ignore.hpp"

#include "patchcore/text.hpp"

#include <algorithm>
#include <vector>

namespace patchcore {

namespace {

bool starts_with(std::u32string_view s, std::u32string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Where the pattern can be after the text read so far. `at[i]`: matching
// resumes at position i. `inside[i]`: a "**" at i has taken at least one
// character and may take more.
struct GlobState {
  std::vector<char> at;
  std::vector<char> inside;
  explicit GlobState(std::size_t positions) : at(positions, 0), inside(positions, 0) {}
  void clear() {
    std::fill(at.begin(), at.end(), 0);
    std::fill(inside.begin(), inside.end(), 0);
  }
};

// Adds the positions reachable without reading: a "*" or "**" may match
// nothing, and a "**/" that has matched nothing may skip its "/" too. Every
// such step goes forward, so one pass in order closes the set.
void close_over_stars(std::u32string_view pattern, GlobState& s) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != U'*') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == U'*') {
      if (s.at[i] || s.inside[i]) s.at[i + 2] = 1;
      if (s.at[i] && i + 2 < pattern.size() && pattern[i + 2] == U'/') s.at[i + 3] = 1;
    } else if (s.at[i]) {
      s.at[i + 1] = 1;
    }
  }
}

struct Prefix {
  std::u32string_view whole;  // the path up to this component
  std::u32string_view name;   // this component
  bool is_dir;
};

bool rule_matches(const Rule& rule, const Prefix& p) {
  if (rule.dir_only && !p.is_dir) return false;
  return glob(rule.pattern, rule.anchored ? p.whole : p.name);
}

}  // namespace

std::u32string to_code_points(std::string_view utf8) {
  std::string valid = utf8_lossy(utf8);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < valid.size(); ++k) cp = (cp << 6) | (valid[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool glob(std::u32string_view pattern, std::u32string_view text) {
  // The set of places in the pattern that match the text read so far, advanced
  // one character at a time: time pattern x text at worst, where trying every
  // split of every "*" took time exponential in the number of stars.
  GlobState state(pattern.size() + 1);
  GlobState next(pattern.size() + 1);
  state.at[0] = 1;
  close_over_stars(pattern, state);
  for (char32_t c : text) {
    next.clear();
    bool alive = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char32_t p = pattern[i];
      if (p == U'*') {
        if (i + 1 < pattern.size() && pattern[i + 1] == U'*') {
          // "**" runs over "/" too.
          if (state.at[i] || state.inside[i]) next.inside[i] = 1, alive = true;
        } else if (state.at[i] && c != U'/') {
          next.at[i] = 1, alive = true;
        }
      } else if (state.at[i] && (p == U'?' ? c != U'/' : p == c)) {
        next.at[i + 1] = 1, alive = true;
      }
    }
    if (!alive) return false;
    close_over_stars(pattern, next);
    std::swap(state, next);
  }
  return state.at[pattern.size()] != 0;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    bool negation = false;
    if (line.front() == '!') {
      negation = true;
      line = trim(line.substr(1));
    }
    if (!line.empty() && line.front() == '/') {
      rule.anchored = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string_view::npos) rule.anchored = true;
    rule.pattern = to_code_points(line);
    (negation ? out.negations : out.rules).push_back(std::move(rule));
  }
  return out;
}

bool IgnoreRules::matches(std::string_view path_utf8, bool is_dir) const {
  if (rules.empty()) return false;
  std::u32string path = to_code_points(path_utf8);
  std::u32string_view whole(path);

  bool candidate = false;
  std::size_t name_start = 0;
  for (std::size_t i = 0; i <= whole.size() && !candidate; ++i) {
    if (i < whole.size() && whole[i] != U'/') continue;
    Prefix p{whole.substr(0, i), whole.substr(name_start, i - name_start), i < whole.size() || is_dir};
    for (const Rule& rule : rules) {
      if (rule_matches(rule, p)) {
        candidate = true;
        break;
      }
    }
    name_start = i + 1;
  }
  if (!candidate) return false;

  if (!is_dir) {
    std::size_t slash = whole.rfind(U'/');
    std::u32string_view name = slash == std::u32string_view::npos ? whole : whole.substr(slash + 1);
    for (const Rule& neg : negations) {
      if (!neg.dir_only && glob(neg.pattern, neg.anchored ? whole : name)) return false;
    }
    return true;
  }
  std::u32string below = path + U'/';
  for (const Rule& neg : negations) {
    if (!neg.anchored || starts_with(neg.pattern, below)) return false;
  }
  return true;
}

}  // namespace patchcore
