#include "patchcore/manifest.hpp"

#include "patchcore/release.hpp"

namespace patchcore {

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

json::Value Manifest::to_json() const {
  json::Value files_json = json::Value::object();
  for (const auto& [path, entry] : files) files_json[path] = entry.to_json();
  return {{"cliver", cliver}, {"version", version.to_string()}, {"files", files_json}};
}

}  // namespace patchcore
