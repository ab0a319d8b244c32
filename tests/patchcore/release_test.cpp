/*
 * Checks how release documents are read from JSON, which paths are uploaded at which stage, and
 * how timestamps are written. Most document tests pass a literal through decode, which parses it
 * and hands the value to the type's from_json, then compare the fields or the exact error text.
 * Manifests have a second, quick reader that may decline a text; one table runs both readers on
 * the same input and requires equal results wherever the quick one answers. The same table checks
 * that decode_payload accepts and refuses exactly what the document reader does. The tests share
 * no state and can run in any order.
 */
#include "patchcore/release.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "patchcore/manifest.hpp"
#include "patchcore/sign.hpp"

namespace patchcore {
namespace {

// Works for any type with a static from_json taking a json::Value. Syntax errors and decoding
// errors come back through the same result, so a test can compare error() with a plain string in
// either case.
template <class T>
json::Decoded<T> decode(std::string_view text) {
  return json::parse_and_decode(text, [](const json::Value& v) { return T::from_json(v); });
}

TEST(ReleaseDocument, OptionalAndRequiredMembers) {
  auto no_patch = decode<Release>(R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":[]})");
  ASSERT_TRUE(no_patch.has_value()) << no_patch.error();
  EXPECT_FALSE(no_patch->patch.has_value());

  // An explicit null must read the same as an absent member.
  auto null_patch = decode<Release>(R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":[],"patch":null})");
  ASSERT_TRUE(null_patch.has_value());
  EXPECT_FALSE(null_patch->patch.has_value());

  // The unknown members "comment" and "extra" sit at both levels and must be ignored, so documents
  // can gain members without breaking this reader.
  auto with_patch = decode<Release>(
      R"({"comment":"x","cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":["a/b"],
          "patch":{"name":"p3.zip","size":10,"sha256":"ab","extra":true}})");
  ASSERT_TRUE(with_patch.has_value());
  EXPECT_EQ(with_patch->patch, (ZipRef{"p3.zip", 10, "ab"}));
  EXPECT_EQ(with_patch->deleted, std::vector<std::string>{"a/b"});

  // Unlike patch, deleted is required: a release that deletes nothing has to say so with an empty
  // list.
  auto no_deleted = decode<Release>(R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n"})");
  ASSERT_FALSE(no_deleted.has_value());
  EXPECT_EQ(no_deleted.error(), "missing field `deleted`");
}

TEST(ReleaseDocument, TypeErrorsInTheReadersWords) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A value of the wrong JSON type is an "invalid type", while -1 for a size is an "invalid
  // value": it is an integer, but outside u64. A wrong element inside a list is reported by
  // itself, without its position or the member's name.
  const Case cases[] = {
      {R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"cliver":3,"version":"1.0.2","date":"d","notes":"n","deleted":[],"patch":{"name":"p","size":-1,"sha256":"x"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"cliver":3,"version":7,"date":"d","notes":"n","deleted":[]})",
       "invalid type: integer `7`, expected a version string"},
      {R"([1])", "invalid type: sequence, expected struct Release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode<Release>(c.text);
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, so any rewording of a reader's message has to be made here as
    // well.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(LatestDocument, FullPackageIsOptional) {
  // The size is 2^64 - 1, the largest u64. A reader that passed it through a double would round it
  // to 2^64 and lose the exact value.
  auto l = decode<Latest>(
      R"({"version":"2.0.0","cliver":9,"date":"d","manifest":"manifests/9.json",
          "full":{"name":"full9.zip","size":18446744073709551615,"sha256":"s"},"full_cliver":null})");
  ASSERT_TRUE(l.has_value()) << l.error();
  ASSERT_TRUE(l->full.has_value());
  EXPECT_EQ(l->full->size, 18446744073709551615ull);
  EXPECT_FALSE(l->full_cliver.has_value());
}

TEST(ManifestDocument, FilesAreKeptInByteOrder) {
  auto m = decode<Manifest>(
      R"({"cliver":1,"version":"1.0.0","files":{
          "b.txt":{"sha256":"AB","size":1},
          "B.txt":{"sha256":"ab","size":2},
          "\u00e9.txt":{"sha256":"ab","size":3},
          "a/z":{"sha256":"ab","size":4}}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->files) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B.txt", "a/z", "b.txt", "\xC3\xA9.txt"}));
  // Letter case of digests is a check of the indexer, not of the reader.
  EXPECT_EQ(m->files.at("b.txt").sha256, "AB");
}

TEST(ManifestDocument, MissingEntryMember) {
  auto m = decode<Manifest>(R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"ab"}}})");
  ASSERT_FALSE(m.has_value());
  // One incomplete entry fails the whole manifest, and the message names the member but not the
  // file it belongs to.
  EXPECT_EQ(m.error(), "missing field `size`");
}

TEST(ManifestDocument, ProgramsAreMarkedAndDataEntriesKeepTheirForm) {
  struct Case {
    const char* entry;
    FileMode mode;
    const char* written;  // the entry as written back
  };
  // Only true marks a program. An entry with null or false is written back without the member, so
  // it comes out the same as one that never had it.
  const Case kCases[] = {
      {R"({"sha256":"ab","size":1})", FileMode::Data, R"({"sha256":"ab","size":1})"},
      {R"({"sha256":"ab","size":1,"executable":null})", FileMode::Data, R"({"sha256":"ab","size":1})"},
      {R"({"sha256":"ab","size":1,"executable":false})", FileMode::Data, R"({"sha256":"ab","size":1})"},
      {R"({"executable":true,"sha256":"ab","size":1})", FileMode::Executable,
       R"({"executable":true,"sha256":"ab","size":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    auto e = decode<FileEntry>(c.entry);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(json::dump(e->to_json()), c.written);
  }
  // A string is not converted to a boolean, even one that reads like a yes.
  auto wrong = decode<FileEntry>(R"({"sha256":"ab","size":1,"executable":"yes"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "invalid type: string \"yes\", expected a boolean");
  // A mode is part of the entry, not of the content.
  FileEntry data{"ab", 1};
  FileEntry program{"ab", 1, FileMode::Executable};
  // Equality includes the mode, so a file that only becomes executable counts as changed, while
  // same_content still reports that its bytes are the same.
  EXPECT_FALSE(data == program);
  EXPECT_TRUE(data.same_content(program));
}

TEST(ManifestDocument, QuickReaderTakesOnlyWhatTheDocumentReaderTakes) {
  const std::string h(64, 'a');
  struct Case {
    // A std::string rather than a const char*, because the last case ends in a NUL byte that
    // belongs to the text and would otherwise be lost.
    std::string text;
    bool quick;  // whether the quick reader takes it (then with the same result)
  };
  // The numeric limits come in pairs: cliver 4294967295 is taken and 4294967296 refused, and size
  // 18446744073709551615 is taken and 18446744073709551616 refused. Unknown members are skipped
  // while their value is a scalar; an object or array there makes the quick reader decline.
  // Digests such as "x" are accepted, so their length and letters are not checked at this stage.
  const Case cases[] = {
      {R"({"cliver":1,"version":"1.0.0","files":{"b":{"sha256":"x","size":1},"a":{"size":2,"sha256":"y"}}})", true},
      {" {\"files\":{},\"version\":\"2.3.4\",\"cliver\":4294967295} \n", true},
      {R"({"cliver":1,"version":"1.0.0","files":{"\u00e9\/x":{"sha256":")" + h + R"(","size":18446744073709551615}}})", true},
      {R"({"note":"x","n":-1,"f":1.5,"z":null,"t":true,"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"c":"x","d":null}}})", true},
      // Programs are marked; false and null mark none.
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"executable":true,"sha256":"s","size":0},"b":{"sha256":"s","size":0,"executable":false},"c":{"sha256":"s","size":0,"executable":null}}})", true},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"executable":"yes"}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"executable":1}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"executable":true,"executable":true}}})", false},
      // What the document reader ignores but the quick one leaves to it.
      {R"({"cliver":1,"version":"1.0.0","files":{},"extra":{"k":[1,2]}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"more":[]}}})", false},
      // Repeated members anywhere.
      {R"({"cliver":1,"cliver":1,"version":"1.0.0","files":{}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{},"files":{}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0},"a":{"sha256":"s","size":0}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":0,"size":1}}})", false},
      {R"({"x":1,"cliver":1,"version":"1.0.0","x":2,"files":{}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"x":1,"sha256":"s","x":1,"size":0}}})", false},
      // Wrong types, values and missing members.
      {R"({"cliver":4294967296,"version":"1.0.0","files":{}})", false},
      {R"({"cliver":-1,"version":"1.0.0","files":{}})", false},
      {R"({"cliver":1.0,"version":"1.0.0","files":{}})", false},
      {R"({"cliver":"1","version":"1.0.0","files":{}})", false},
      {R"({"cliver":1,"version":"1.0","files":{}})", false},
      {R"({"cliver":1,"version":null,"files":{}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":[]})", false},
      {R"({"cliver":1,"version":"1.0.0","files":null})", false},
      {R"({"cliver":1,"version":"1.0.0"})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":5}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":null,"size":0}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":-1}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":1e3}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s","size":18446744073709551616}}})", false},
      {R"({"cliver":1,"version":"1.0.0","files":{"a":{"sha256":"s"}}})", false},
      {R"([{"cliver":1,"version":"1.0.0","files":{}}])", false},
      // Not one JSON value.
      {R"({"cliver":1,"version":"1.0.0","files":{}} x)", false},
      {R"({"cliver":1,"version":"1.0.0","files":{})", false},
      {"\xEF\xBB\xBF{\"cliver\":1,\"version\":\"1.0.0\",\"files\":{}}", false},
      {std::string(R"({"cliver":1,"version":"1.0.0","files":{}})") + '\0', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto quick = Manifest::from_json_text(c.text);
    auto full = decode<Manifest>(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    // The requirement runs one way. If the quick reader answers, the document reader must agree in
    // every field; if it declines, the text may still be valid, as with the nested "extra" member.
    if (quick) {
      ASSERT_TRUE(full) << full.error();
      EXPECT_EQ(quick->cliver, full->cliver);
      EXPECT_EQ(quick->version, full->version);
      EXPECT_EQ(quick->files, full->files);
    }
    // Whichever reader answers, a signed payload gets the document reader's verdict.
    auto opened = decode_payload<Manifest>(c.text);
    // For the text with "extra":{"k":[1,2]} the quick reader declines but the payload must still
    // open, so declining may never surface as an error of its own. Stopping here on a mismatch
    // also keeps error() below from being called on a success.
    ASSERT_EQ(opened.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(opened.error().message(), "payload assinado invalido: " + full.error());
    }
  }
}

TEST(LauncherConfigDocument, StatusUrlIsOptional) {
  auto c = decode<LauncherConfig>(R"({"base_urls":["https://a/","https://b/"]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->base_urls.size(), 2u);
  EXPECT_FALSE(c->status_url.has_value());
}

TEST(UploadStage, PointersLastDocumentsBeforeThemContentFirst) {
  struct Case {
    const char* rel;
    UploadStage stage;
  };
  // The file name must match whole, at any depth: macos/launcher/latest.json is a pointer,
  // latest.json.bak is not. A directory alone does not decide either, as manifests/notes.txt is
  // plain content. Uploading in this order keeps a pointer from naming something that has not
  // arrived yet.
  const Case kCases[] = {
      {"latest.json", UploadStage::Pointers},
      {"macos/launcher/latest.json", UploadStage::Pointers},
      {"manifests/12.json", UploadStage::Documents},
      {"releases/12.json", UploadStage::Documents},
      {"news/index.json", UploadStage::Documents},
      {"objects/ab/abcdef", UploadStage::Content},
      {"chunks/ab/abcdef", UploadStage::Content},
      {"chunks/ab/abcdef.idx", UploadStage::Content},
      {"zips/patch-12-0123456789ab.zip", UploadStage::Content},
      {"full/full-1-0123456789ab.zip", UploadStage::Content},
      {"news/files/0123.png", UploadStage::Content},
      {"macos/launcher/packages/launcher-3.zip.sha256", UploadStage::Content},
      {"latest.json.bak", UploadStage::Content},
      {"manifests/notes.txt", UploadStage::Content},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(upload_stage(c.rel), c.stage);
  }
}

TEST(NowRfc3339, FormatsUtcWithTrimmedFraction) {
  // The argument counts nanoseconds since the Unix epoch. A zero fraction is dropped together with
  // its dot; otherwise trailing zeros go and leading ones stay, so 412000000 ns gives .412 and 1
  // ns gives .000000001.
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(1760907787412000000), "2025-10-19T21:03:07.412Z");
  EXPECT_EQ(format_rfc3339(1760907787000000001), "2025-10-19T21:03:07.000000001Z");
  // The clock's value is unknown, so only the shape is checked. The fraction is optional because
  // the time may fall on a whole second.
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

}  // namespace
}  // namespace patchcore
