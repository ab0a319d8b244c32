// kelpatch publish-news as an operator runs it: a folder of Markdown posts
// becomes the tree's signed news index and content-addressed files, checked the
// way the launcher reads them; refused folders leave the tree as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::file_digests;
using kel::test::kelpatch;
using kel::test::read_file;
using kel::test::sha256_hex;
using kel::test::write_file;
using patchcore::NewsIndex;
using Files = std::map<std::string, std::string>;

// Enough of a PNG for the tool's content check; the launcher never decodes it.
std::string png(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR" + tag; }

std::string post_text(const std::string& front, const std::string& body) { return "---\n" + front + "---\n" + body; }

// A test writes a posts folder, publishes it into the one tree() below its own directory, and
// reads the result back through open_index() and news_file(). Repeated publishes within a test
// meet the same tree, so later steps depend on what earlier ones left there.
class PublishNews : public kel::test::KelpatchKeyTest {
 protected:
  fs::path tree() const { return dir / "server"; }

  // The folder is created before the loop so that an empty file map still leaves a folder to
  // publish. Files already in it stay, so a second call on the same folder adds or overwrites and
  // does not start afresh.
  void make_posts(const fs::path& posts, const Files& files) {
    fs::create_directories(posts);
    for (const auto& [rel, content] : files) write_file(posts / rel, content);
  }

  // The key is a parameter so that a test can sign with one that does not match the tree.
  kel::test::ProcessResult publish(const fs::path& posts, const fs::path& key_path) {
    return kelpatch({"publish-news", "--key", key_path.string(), "--tree", tree().string(), posts.string()});
  }

  // The index both through `kelpatch open` and as the launcher accepts it.
  NewsIndex open_index() {
    // The index is read twice on purpose: by the command line tool and by the library call. The
    // two results must be equal, which catches a tool that prints something other than what was
    // signed.
    auto rel = patchcore::news_index_rel();
    auto r = kelpatch({"open", "--type", "news-index", "--public-key", pub().string(), (tree() / rel).string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto index = patchcore::open_json<NewsIndex>(read_file(tree() / rel), key);
    // Fatal gtest assertions need a function returning void, so a failure is recorded and an empty
    // index returned. Callers that then assert on the number of posts stop there instead of
    // indexing into nothing.
    if (!index) {
      ADD_FAILURE() << index.error().message();
      return {};
    }
    // A valid signature only says who wrote the index. Its content rules are checked separately
    // here.
    EXPECT_TRUE(patchcore::validate_index(*index).has_value());
    auto printed = patchcore::json::parse(r.out);
    EXPECT_TRUE(printed.has_value() && NewsIndex::from_json(*printed) == *index) << r.out;
    return *index;
  }

  // The content of a news file, checked against the digest in its name.
  std::string news_file(const std::string& rel) {
    std::string bytes = read_file(tree() / rel);
    // A mismatch is recorded without ending the test, and the bytes are returned anyway. Some
    // callers drop the result and call this for the check alone.
    EXPECT_TRUE(patchcore::verify_file(rel, bytes)) << rel;
    return bytes;
  }
};

TEST_F(PublishNews, PublishesPostsTheLauncherCanOpen) {
  // The body covers the ways a picture can be named: a local file used twice, a remote address,
  // and a name with a space, which Markdown only accepts between angle brackets.
  const std::string welcome_body = "# Ola\n\n![Vale](imagens/vale.png) e ![Remota](https://example.org/x.png)\n\n"
                                   "![de novo](imagens/vale.png) ![espaco](<imagens/meu mapa.png>)\n";
  // The front matter holds its own edge cases: a title with quotes in the middle, a summary
  // wrapped in quotes to keep its outer spaces, a comment line, and a cover with an upper case
  // extension. The text file must not be published.
  make_posts(dir / "posts", {
      {"a.md", post_text("slug: bem-vindos\nkind: news\ntitle: Bem-vindos ao \"Kel\"\n"
                         "date: 2026-01-03T15:00:00-03:00\nsummary: \"  resumo  \"\ncover: imagens/capa.PNG\n"
                         "url: https://example.org/a\n",
                         welcome_body)},
      {"b.md", post_text("# comentario\nslug: patch-1.0.2\nkind: patch\ntitle: Notas\ndate: 2026-01-04T12:00:00Z\n",
                         "- um\n- dois\n")},
      {"imagens/capa.PNG", png("capa")},
      {"imagens/vale.png", png("vale")},
      {"imagens/meu mapa.png", png("mapa")},
      {"leia-me.txt", "not a post"},
  });
  auto r = publish(dir / "posts", key_file());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A remote picture is worth a warning on standard error but does not stop publishing, hence the
  // successful exit code above.
  EXPECT_NE(r.err.find("imagem remota nao e mostrada pelo launcher: https://example.org/x.png"), std::string::npos)
      << r.err;

  NewsIndex index = open_index();
  ASSERT_EQ(index.posts.size(), 2u);
  EXPECT_EQ(index.format, 1u);
  // Newest first.
  const auto& patch = index.posts[0];
  // File names and dates disagree about the order, so this proves sorting by date: a.md is from 3
  // January, 18:00 in UTC, and b.md from 4 January, 12:00 in UTC, yet b.md comes first.
  const auto& welcome = index.posts[1];
  EXPECT_EQ(patch.slug, "patch-1.0.2");
  EXPECT_EQ(patch.kind, patchcore::NewsKind::Patch);
  EXPECT_EQ(news_file(patch.body), "- um\n- dois\n");
  EXPECT_FALSE(patch.cover.has_value());
  EXPECT_TRUE(patch.assets.empty());

  EXPECT_EQ(welcome.slug, "bem-vindos");
  EXPECT_EQ(welcome.title, "Bem-vindos ao \"Kel\"");
  // Quotes around the whole value are removed and the spaces inside them kept, whereas the quotes
  // in the title are part of the text because they do not enclose all of it.
  EXPECT_EQ(welcome.summary, std::optional<std::string>("  resumo  "));
  EXPECT_EQ(welcome.date, "2026-01-03T15:00:00-03:00");
  EXPECT_EQ(welcome.url, std::optional<std::string>("https://example.org/a"));
  EXPECT_EQ(news_file(welcome.body), welcome_body);
  ASSERT_TRUE(welcome.cover.has_value());
  // The name is the digest of the content plus the extension in lower case, so capa.PNG ends up
  // stored as png.
  EXPECT_EQ(*welcome.cover, patchcore::news_file_rel(sha256_hex(png("capa")), "png"));
  EXPECT_EQ(news_file(*welcome.cover), png("capa"));
  // Keys are the destinations exactly as the body writes them.
  std::map<std::string, std::string> expected_assets = {
      {"imagens/vale.png", patchcore::news_file_rel(sha256_hex(png("vale")), "png")},
      {"imagens/meu mapa.png", patchcore::news_file_rel(sha256_hex(png("mapa")), "png")},
  };
  // Comparing the whole map also proves what is absent: the picture used twice has one entry, and
  // the remote one has none.
  EXPECT_EQ(welcome.assets, expected_assets);
  for (const auto& [name, rel] : welcome.assets) news_file(rel);

  // Nothing but the index and its five files, no temporary left behind.
  auto files = file_digests(tree());
  // One index, two bodies and three pictures make six.
  EXPECT_EQ(files.size(), 6u);
  for (const auto& [rel, digest] : files) EXPECT_FALSE(fs::path(rel).filename().string().starts_with(".")) << rel;

  // Publishing again keeps the files and replaces the index; a dropped post's
  // files stay for launchers that still hold the previous index.
  fs::remove(dir / "posts" / "b.md");
  auto again = publish(dir / "posts", key_file());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The remaining post needs its body, its cover and two pictures, which makes four files. They
  // are already in the tree under the same digests, so none is new.
  EXPECT_NE(again.out.find("1 posts, 4 arquivos (0 novos"), std::string::npos) << again.out;
  EXPECT_EQ(open_index().posts.size(), 1u);
  // Still six, because the body of the removed post was not deleted.
  EXPECT_EQ(file_digests(tree()).size(), 6u);

  // An empty folder publishes an empty index: the launcher then clears its news.
  fs::create_directories(dir / "none");
  ASSERT_EQ(publish(dir / "none", key_file()).exit_code, 0);
  EXPECT_TRUE(open_index().posts.empty());
}

// A refused folder: the whole of standard error, "{posts}" standing for the
// folder's path.
struct Refusal {
  // The name labels a failure and also names the folder the posts are written to, so it has to be
  // unique within a table.
  const char* name;
  Files files;
  std::string message;
  // When set, the publish is signed with the key pair in "other", which the test must have
  // generated beforehand. The default lets the other rows leave it out.
  bool other_key = false;
};

// These are valid lines for everything but the slug, which each post puts in front. The trailing
// newline is required by post_text().
const std::string kHead = "kind: news\ntitle: T\ndate: 2026-01-01T00:00:00Z\n";
const std::string kSlugRule =
    "(de 3 a 80 letras minusculas, digitos e '-', sem '-' nas pontas nem o inicio 'patch-', ex.: evento-de-inverno)";

// SetUp publishes one good post first. A refusal is therefore checked against a tree with real
// content, where an overwritten index or a stray new file would show up in the digests.
class PublishNewsRefusals : public PublishNews {
 protected:
  void SetUp() override {
    PublishNews::SetUp();
    make_posts(dir / "good", {{"a.md", post_text("slug: bom\n" + kHead, "x")}});
    ASSERT_EQ(publish(dir / "good", key_file()).exit_code, 0);
  }

  // Runs one row: write the folder, record the tree, publish, then require exit code 1, the exact
  // message and an unchanged tree.
  void expect_refused(const Refusal& c) {
    SCOPED_TRACE(c.name);
    fs::path posts = dir / "refused" / c.name;
    make_posts(posts, c.files);
    auto before = file_digests(tree());
    auto r = publish(posts, c.other_key ? dir / "other" / "patch-signing.key" : key_file());
    EXPECT_EQ(r.exit_code, 1);
    std::string message = c.message;
    // A message may hold the placeholder more than once; the row listing several problems has it
    // three times. Each pass replaces its 7 characters with the real path and searches again from
    // the start.
    for (auto at = message.find("{posts}"); at != std::string::npos; at = message.find("{posts}")) {
      message.replace(at, 7, posts.string());
    }
    if (auto at = message.find("{other}"); at != std::string::npos) {
      auto other = patchcore::parse_public_key(read_file(dir / "other" / "patch-signing.pub"));
      // The "?" keeps the helper from dereferencing a key that failed to parse; the comparison
      // below then fails with a readable difference.
      message.replace(at, 7, other ? patchcore::key_fingerprint(*other) : "?");
    }
    EXPECT_EQ(r.err, message + "\n");
    // Comparing names and digests catches added, removed and altered files alike.
    EXPECT_EQ(file_digests(tree()), before);
  }
};

TEST_F(PublishNewsRefusals, WhatTheLauncherWouldRefuseKeepsItsMessage) {
  // Needed by the last row of the table, the only one that signs with the other key.
  ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(dir / "other"));
  // Limits are tested one step past the edge: a summary of 301 characters against 300, and a body
  // of 512 * 1024 + 1 = 524289 bytes against 524288. A repeated slug is reported on the later
  // file. In the row with several problems, c.md is valid and left out, so the heading counts 2;
  // with a single problem there is no heading. Its slug is already in the published tree, so
  // repetition is judged within the folder alone.
  const Refusal cases[] = {
      {"bad slug", {{"a.md", post_text("slug: Ruim\n" + kHead, "x")}}, "{posts}/a.md: slug invalido: 'Ruim' " + kSlugRule},
      {"patch slug on news", {{"a.md", post_text("slug: patch-notes\n" + kHead, "x")}},
       "{posts}/a.md: slug invalido: 'patch-notes' " + kSlugRule},
      {"patch post without its version",
       {{"a.md", post_text("slug: notas-1.2\nkind: patch\ntitle: T\ndate: 2026-01-01T00:00:00Z\n", "x")}},
       "{posts}/a.md: slug invalido: 'notas-1.2' (um post kind: patch usa o slug patch-X.Y.Z, ex.: patch-1.2.0)"},
      {"repeated slug",
       {{"a.md", post_text("slug: dois\n" + kHead, "x")}, {"b.md", post_text("slug: dois\n" + kHead, "y")}},
       "{posts}/b.md: slug repetido: 'dois' (cada post precisa de um slug proprio)"},
      {"blank title",
       {{"a.md", post_text("slug: abc\nkind: news\ntitle: \"   \"\ndate: 2026-01-01T00:00:00Z\n", "x")}},
       "{posts}/a.md: titulo invalido em 'abc' (o titulo precisa de texto, ate 120 caracteres)"},
      {"long summary", {{"a.md", post_text("slug: abc\nsummary: " + std::string(301, 's') + "\n" + kHead, "x")}},
       "{posts}/a.md: resumo longo demais em 'abc' (ate 300 caracteres)"},
      {"bad date", {{"a.md", post_text("slug: abc\nkind: event\ntitle: T\ndate: 2026-01-01\n", "x")}},
       "{posts}/a.md: data invalida em 'abc': fim prematuro (use RFC 3339, ex.: 2026-07-01T18:00:00-03:00)"},
      {"ftp link", {{"a.md", post_text("slug: abc\nurl: ftp://example.org\n" + kHead, "x")}},
       "{posts}/a.md: link invalido em 'abc': ftp://example.org (o link comeca com http:// ou https://)"},
      {"body too large", {{"a.md", post_text("slug: abc\n" + kHead, std::string(512 * 1024 + 1, 'x'))}},
       "{posts}/a.md: corpo com 524289 bytes; o launcher abre ate 524288"},
      {"every problem at once",
       {{"a.md", "# sem bloco\n"}, {"b.md", post_text("slug: B\n" + kHead, "x")}, {"c.md", post_text("slug: bom\n" + kHead, "x")}},
       "{posts}: 2 problemas; nada foi gravado\n"
       "  {posts}/a.md: o post precisa comecar com um bloco '---' (slug, kind, title, date)\n"
       "  {posts}/b.md: slug invalido: 'B' " + kSlugRule},
      {"index of another key", {{"a.md", post_text("slug: abc\n" + kHead, "x")}},
       "news/index.json: assinatura invalida para a chave {other} (a arvore foi assinada com outra chave?)", true},
  };
  // Besides checking the rows, this leaves their folders on disk, and the "bad slug" one is
  // published again below. The loop has to run first.
  for (const Refusal& c : cases) expect_refused(c);

  // A refused first publish creates no tree.
  auto fresh = kelpatch({"publish-news", "--key", key_file().string(), "--tree", (dir / "fresh").string(),
                         (dir / "refused" / "bad slug").string()});
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

// A tree holding a release but no news yet: its latest.json names the key.
TEST_F(PublishNews, AKeyThatDidNotSignTheTreeIsRefusedBeforeTheFirstPost) {
  // This test uses the plain fixture because the refusals fixture publishes news in its SetUp.
  // With an index present, the message would name news/index.json instead of latest.json.
  ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(dir / "other"));
  write_file(dir / "game/a.txt", "a");
  // An ordinary game release signed with the right key puts latest.json into the tree without
  // creating a news index.
  auto released = kelpatch({"publish", "--key", key_file().string(), "--tree", tree().string(), "--version", "1.0.0",
                            "--cliver", "1", (dir / "game").string()});
  ASSERT_EQ(released.exit_code, 0) << released.err;
  make_posts(dir / "posts", {{"a.md", post_text("slug: abc\n" + kHead, "x")}});
  auto before = file_digests(tree());
  auto r = publish(dir / "posts", dir / "other" / "patch-signing.key");
  EXPECT_EQ(r.exit_code, 1);
  auto other = patchcore::parse_public_key(read_file(dir / "other" / "patch-signing.pub"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(r.err, "latest.json: assinatura invalida para a chave " + patchcore::key_fingerprint(*other) +
                       " (a arvore foi assinada com outra chave?)\n");
  EXPECT_EQ(file_digests(tree()), before);
  // The same posts and tree succeed with the right key, so the key was the only reason for the
  // refusal.
  EXPECT_EQ(publish(dir / "posts", key_file()).exit_code, 0);
}

TEST_F(PublishNewsRefusals, BadPostFilesAndPicturesAreNamed) {
  const Refusal cases[] = {
      {"no front matter", {{"a.md", "# Titulo\n"}},
       "{posts}/a.md: o post precisa comecar com um bloco '---' (slug, kind, title, date)"},
      {"unterminated front matter", {{"a.md", "---\nslug: abc\n"}}, "{posts}/a.md: o bloco inicial nao termina com '---'"},
      {"missing title", {{"a.md", post_text("slug: abc\nkind: news\ndate: 2026-01-01T00:00:00Z\n", "x")}},
       "{posts}/a.md: falta 'title' no bloco inicial"},
      {"unknown key", {{"a.md", post_text("slug: abc\nautor: eu\n" + kHead, "x")}},
       "{posts}/a.md:3: chave desconhecida 'autor' (use slug, kind, title, date, summary, cover, url)"},
      {"unknown kind", {{"a.md", post_text("slug: abc\nkind: aviso\ntitle: T\ndate: 2026-01-01T00:00:00Z\n", "x")}},
       "{posts}/a.md: kind desconhecido 'aviso' (use news, event, warn ou patch)"},
      {"missing picture", {{"a.md", post_text("slug: abc\n" + kHead, "![x](falta.png)")}},
       "{posts}/a.md: imagem nao encontrada: falta.png"},
      {"missing cover", {{"a.md", post_text("slug: abc\ncover: capa.png\n" + kHead, "x")}},
       "{posts}/a.md: imagem nao encontrada: capa.png"},
      {"bitmap picture", {{"a.md", post_text("slug: abc\n" + kHead, "![x](a.bmp)")}, {"a.bmp", "BM"}},
       "{posts}/a.md: formato de imagem nao suportado (use png, jpg, gif ou webp): a.bmp"},
      {"picture not what its name says",
       {{"a.md", post_text("slug: abc\n" + kHead, "![x](a.png)")}, {"a.png", "GIF89a"}},
       "{posts}/a.md: a.png: o conteudo nao e uma imagem png"},
  };
  for (const Refusal& c : cases) expect_refused(c);

  // A picture larger than the launcher shows.
  make_posts(dir / "big", {{"a.md", post_text("slug: abc\ncover: big.jpg\n" + kHead, "x")},
                           {"big.jpg", "\xFF\xD8\xFF" + std::string(2 * 1024 * 1024, 'j')}});
  // The cover starts with the JPEG signature, so its type is right and only its size is wrong: 3 +
  // 2097152 = 2097155 bytes against a limit of 2097152.
  auto before = file_digests(tree());
  auto big = publish(dir / "big", key_file());
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_NE(big.err.find("big.jpg"), std::string::npos) << big.err;
  EXPECT_NE(big.err.find("2097152 bytes por imagem"), std::string::npos) << big.err;
  EXPECT_EQ(file_digests(tree()), before);
}

// Only regular files below the posts folder are published: a post that names
// a file elsewhere, directly or through a link, must not copy it into the
// public tree, whatever its first bytes say.
TEST_F(PublishNewsRefusals, PicturesFromOutsideThePostsFolderAreRefused) {
  // The file begins with a genuine PNG signature, so the content check would accept it. A refusal
  // must then come from where the file is.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "private bytes";
  write_file(dir / "private/fora.png", png);
  struct Case {
    const char* name;
    std::string picture;  // as the post names it
    std::string message;
  };
  // The first two rows leave the folder by their path alone. The other two look like paths inside
  // it and only lead outside through a symbolic link, either the file itself or a folder on the
  // way, and these get a different message.
  const Case kCases[] = {
      {"parent folder", "../../private/fora.png", "imagem fora da pasta dos posts: ../../private/fora.png"},
      {"absolute path", (dir / "private/fora.png").string(),
       "imagem fora da pasta dos posts: " + (dir / "private/fora.png").string()},
      {"linked picture", "link.png", "imagem precisa ser um arquivo comum da pasta dos posts, sem links: link.png"},
      {"linked folder", "pasta/fora.png",
       "imagem precisa ser um arquivo comum da pasta dos posts, sem links: pasta/fora.png"},
  };
  for (const Case& c : kCases) {
    // Covers and body pictures are named in different parts of a post, so both must apply the
    // rule.
    for (bool cover : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (cover ? " as cover" : " in the body"));
      // Each run gets its own folder, because creating a link that already exists would throw. The
      // folders lie two levels below `dir`, so "../../private/fora.png" climbs back to `dir` and
      // reaches a file that really exists; the refusal is not just a missing picture.
      fs::path posts = dir / "outside" / (std::string(c.name) + (cover ? "-cover" : "-body"));
      make_posts(posts, {{"a.md", cover ? post_text("slug: abc\ncover: " + c.picture + "\n" + kHead, "x")
                                        : post_text("slug: abc\n" + kHead, "![x](" + c.picture + ")")}});
      fs::create_symlink(dir / "private/fora.png", posts / "link.png");
      fs::create_directory_symlink(dir / "private", posts / "pasta");
      auto before = file_digests(tree());
      auto r = publish(posts, key_file());
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, (posts / "a.md").string() + ": " + c.message + "\n");
      EXPECT_EQ(file_digests(tree()), before);
    }
  }
}

TEST_F(PublishNews, SamplePostsPublishWithTheirPictures) {
  for (const char* out : {"n1", "n2"}) {
    auto r = kelpatch({"sample", "--news", (dir / out).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Two separate runs must give identical files, so nothing in the sample may vary between runs.
  EXPECT_EQ(file_digests(dir / "n1"), file_digests(dir / "n2"));
  auto r = publish(dir / "n1", key_file());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  NewsIndex index = open_index();
  ASSERT_GE(index.posts.size(), 3u);
  std::set<patchcore::NewsKind> kinds;
  std::size_t pictures = 0;
  for (const auto& post : index.posts) {
    kinds.insert(post.kind);
    news_file(post.body);
    if (post.cover) {
      EXPECT_EQ(news_file(*post.cover).substr(12, 4), "IHDR");
      ++pictures;
    }
    for (const auto& [name, rel] : post.assets) {
      EXPECT_EQ(news_file(rel).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      ++pictures;
    }
  }
  // Each of the four kinds, news, event, warn and patch, must appear, so the sample needs at least
  // four posts.
  EXPECT_EQ(kinds.size(), 4u);
  EXPECT_GE(pictures, 3u);
  // The sample reads as real news: its accents arrive as written.
  const auto warn = std::find_if(index.posts.begin(), index.posts.end(),
                                 [](const auto& post) { return post.kind == patchcore::NewsKind::Warn; });
  // Checked with a fatal assertion because the next line dereferences the iterator.
  ASSERT_NE(warn, index.posts.end());
  EXPECT_EQ(warn->title, "Manutenção programada");
}

// A sample dated by another day moves every post with it, the days its texts
// name included; a day that does not exist is refused.
TEST_F(PublishNews, SamplePostsDatedByAnotherDay) {
  struct Case {
    const char* day;
    const char* event_date;
    const char* event_span;
    const char* warn_day;
  };
  // The event starts 7 days after the given day and lasts 14 more, and the maintenance falls 11
  // days after it. From 30 March that gives 6 to 20 April and 10 April. From 20 January it gives
  // 27 January to 10 February and 31 January. The first span names its month once, the second
  // crosses into another month and must name both.
  const Case kCases[] = {
      {"2027-03-30", "date: 2027-04-06T18:00:00-03:00", "De **6 a 20 de abril**", "no dia 10 de abril"},
      {"2027-01-20", "date: 2027-01-27T18:00:00-03:00", "De **27 de janeiro a 10 de fevereiro**",
       "no dia 31 de janeiro"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.day);
    const fs::path out = dir / c.day;
    auto r = kelpatch({"sample", "--news", out.string(), "--news-date", c.day});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string event = read_file(out / "evento-de-inverno.md");
    EXPECT_NE(event.find(c.event_date), std::string::npos) << event;
    EXPECT_NE(event.find(c.event_span), std::string::npos) << event;
    EXPECT_NE(read_file(out / "manutencao.md").find(c.warn_day), std::string::npos);
    // The welcome post carries the given day itself, unshifted, at a fixed hour and offset.
    EXPECT_NE(read_file(out / "bem-vindos.md").find(std::string("date: ") + c.day + "T15:00:00-03:00"),
              std::string::npos);
  }
  // The three values fail in different ways: a day February does not have, a month and day without
  // leading zeros, and a full timestamp where only a date is accepted.
  for (const char* bad : {"2027-02-30", "2027-1-4", "2027-01-04T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto r = kelpatch({"sample", "--news", (dir / "bad").string(), "--news-date", bad});
    // A bad argument exits with 2, unlike a refused posts folder, which exits with 1. The output
    // folder must not appear, so the three values can share one path.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(fs::exists(dir / "bad"));
  }
}

}  // namespace
