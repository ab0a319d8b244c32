#include "patchcore/manifest.hpp"

#include "patchcore/release.hpp"

namespace patchcore {

namespace {

// The reader's events for one manifest, taken straight into a Manifest. Every
// event outside the expected shape stops the reader (returns false): a
// missing, repeated or mistyped member, an ignored member that is an object or
// an array. Plain ignored members are allowed, each name once per object.
class ManifestSax {
 public:
  using Json = json::Value;

  bool null() { return expect_ == Slot::Executable ? took(Slot::Executable) : plain(); }
  bool boolean(bool b) {
    if (expect_ != Slot::Executable) return plain();
    if (b) entry_->mode = FileMode::Executable;
    return took(Slot::Executable);
  }
  bool number_integer(Json::number_integer_t) { return plain(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return plain(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool number_unsigned(Json::number_unsigned_t n) {
    switch (expect_) {
      case Slot::Cliver:
        if (n > UINT32_MAX) return false;
        manifest_.cliver = static_cast<std::uint32_t>(n);
        return took(Slot::Cliver);
      case Slot::Size:
        entry_->size = n;
        return took(Slot::Size);
      default:
        return plain();
    }
  }

  bool string(Json::string_t& s) {
    switch (expect_) {
      case Slot::Version: {
        auto parsed = Version::parse(s);
        if (!parsed) return false;
        manifest_.version = *parsed;
        return took(Slot::Version);
      }
      case Slot::Sha256:
        entry_->sha256 = std::move(s);
        return took(Slot::Sha256);
      default:
        return plain();
    }
  }

  bool start_object(std::size_t) {
    switch (level_) {
      case Level::Start:
        level_ = Level::Top;
        return true;
      case Level::Top:
        if (expect_ != Slot::Files) return false;
        level_ = Level::Files;
        expect_ = Slot::None;
        return true;
      case Level::Files:
        level_ = Level::Entry;
        expect_ = Slot::None;
        return true;
      default:
        return false;
    }
  }

  bool key(Json::string_t& name) {
    switch (level_) {
      case Level::Top:
        expect_ = name == "cliver" ? Slot::Cliver : name == "version" ? Slot::Version : name == "files" ? Slot::Files : Slot::None;
        return member(expect_, name, top_seen_, top_ignored_);
      case Level::Files: {
        // Published manifests list their files in key order: with the end as
        // the hint each insertion is constant work instead of a descent.
        const std::size_t before = manifest_.files.size();
        auto it = manifest_.files.try_emplace(manifest_.files.end(), std::move(name));
        entry_ = &it->second;
        entry_seen_ = 0;
        entry_ignored_.clear();
        return manifest_.files.size() > before;
      }
      case Level::Entry:
        expect_ = name == "sha256"       ? Slot::Sha256
                  : name == "size"       ? Slot::Size
                  : name == "executable" ? Slot::Executable
                                         : Slot::None;
        return member(expect_, name, entry_seen_, entry_ignored_);
      default:
        return false;
    }
  }

  bool end_object() {
    switch (level_) {
      case Level::Entry:
        level_ = Level::Files;
        return (entry_seen_ & ~bit(Slot::Executable)) == (bit(Slot::Sha256) | bit(Slot::Size));
      case Level::Files:
        level_ = Level::Top;
        top_seen_ |= bit(Slot::Files);
        return true;
      case Level::Top:
        level_ = Level::Done;
        return top_seen_ == (bit(Slot::Cliver) | bit(Slot::Version) | bit(Slot::Files));
      default:
        return false;
    }
  }

  std::optional<Manifest> take() {
    if (level_ != Level::Done) return std::nullopt;
    return std::move(manifest_);
  }

 private:
  enum class Level { Start, Top, Files, Entry, Done };
  // The member whose value comes next; None for one the manifest ignores.
  enum class Slot { None, Cliver, Version, Files, Sha256, Size, Executable };

  static unsigned bit(Slot slot) { return 1u << static_cast<unsigned>(slot); }

  // A member name at the top or in an entry: known names once each (their
  // value sets the bit), ignored names once each as well.
  static bool member(Slot slot, const std::string& name, unsigned seen, std::vector<std::string>& ignored) {
    if (slot != Slot::None) return (seen & bit(slot)) == 0;
    for (const std::string& other : ignored) {
      if (other == name) return false;
    }
    ignored.push_back(name);
    return true;
  }

  bool took(Slot slot) {
    (level_ == Level::Top ? top_seen_ : entry_seen_) |= bit(slot);
    expect_ = Slot::None;
    return true;
  }

  // A plain value: fine for an ignored member, a type error for a known one.
  bool plain() const { return expect_ == Slot::None && (level_ == Level::Top || level_ == Level::Entry); }

  Manifest manifest_;
  Level level_ = Level::Start;
  Slot expect_ = Slot::None;
  unsigned top_seen_ = 0;
  std::vector<std::string> top_ignored_;
  FileEntry* entry_ = nullptr;
  unsigned entry_seen_ = 0;
  std::vector<std::string> entry_ignored_;
};

}  // namespace

json::Decoded<FileEntry> FileEntry::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct FileEntry"));
  FileEntry e;
  e.sha256 = PC_TRY(obj.required("sha256", json::decode_string));
  e.size = PC_TRY(obj.required("size", json::decode_u64));
  if (PC_TRY(obj.optional("executable", json::decode_bool)).value_or(false)) e.mode = FileMode::Executable;
  return e;
}

json::Value FileEntry::to_json() const {
  json::Value v = {{"sha256", sha256}, {"size", size}};
  if (mode == FileMode::Executable) v["executable"] = true;
  return v;
}

json::Decoded<Manifest> Manifest::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct Manifest"));
  Manifest m;
  m.cliver = PC_TRY(obj.required("cliver", json::decode_u32));
  m.version = PC_TRY(obj.required("version", decode_version));
  m.files = PC_TRY(obj.required("files", [](const json::Value& f) { return json::decode_map(f, FileEntry::from_json); }));
  return m;
}

std::optional<Manifest> Manifest::from_json_text(std::string_view text) {
  ManifestSax reader;
  if (!json::sax_read(text, reader)) return std::nullopt;
  return reader.take();
}

json::Value Manifest::to_json() const {
  // Created as an object up front, so that a manifest without files still writes an empty object
  // instead of null.
  json::Value files_json = json::Value::object();
  for (const auto& [path, entry] : files) files_json[path] = entry.to_json();
  return {{"cliver", cliver}, {"version", version.to_string()}, {"files", files_json}};
}

}  // namespace patchcore
