// kelpatch upload-order: the files of a tree in the order a mirror must receive
// them, for rsync --files-from or any other copy tool.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "patchcore/release.hpp"
#include "tools/kelpatch/command.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;
using patchcore::UploadStage;

const char kUsage[] =
    "uso: kelpatch upload-order [--stage content|documents|pointers] TREE\n"
    "\n"
    "Lista os arquivos de TREE, relativos a ela, na ordem em que um espelho deve\n"
    "recebe-los: primeiro o conteudo (objects/, chunks/, zips/, full/, news/files/,\n"
    "macos/launcher/packages/), depois os documentos (manifests/, releases/,\n"
    "news/index.json) e por ultimo cada latest.json (o do jogo e o\n"
    "macos/launcher/latest.json). Assim um jogador que le o espelho durante a copia\n"
    "nunca ve um documento que aponta para um arquivo que ainda nao chegou.\n"
    "Arquivos ocultos (publicacoes em andamento) ficam de fora.\n"
    "\n"
    "  --stage S  so os arquivos de uma etapa, para copiar etapa por etapa:\n"
    "\n"
    "    for s in content documents pointers; do\n"
    "      kelpatch upload-order --stage $s srv > lista-$s.txt\n"
    "      rsync -a --files-from=lista-$s.txt srv/ espelho:/srv/kel-patch/\n"
    "    done\n";

// Compares with the engine's own stage names, so the option accepts exactly those spellings; other
// text, the empty string included, gives nullopt, which the caller turns into a usage error.
std::optional<UploadStage> parse_stage(const std::string& text) {
  for (UploadStage stage : {UploadStage::Content, UploadStage::Documents, UploadStage::Pointers}) {
    if (text == patchcore::upload_stage_name(stage)) return stage;
  }
  return std::nullopt;
}

// Every regular file below `tree` whose path has no hidden component: those
// are files still being written (and the tree's lock), never to be uploaded.
std::expected<std::vector<std::string>, std::string> tree_files(const fs::path& tree) {
  std::vector<std::string> files;
  std::error_code ec;
  // With an error code the constructor does not throw: for a missing folder it yields the end
  // iterator, so without the check below a mistyped TREE would look like an empty one.
  fs::recursive_directory_iterator it(tree, ec);
  if (ec) return std::unexpected(tree.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(tree.string() + ": " + ec.message());
    // Only names below the tree are tested, so a tree that itself lies under a hidden folder is
    // still listed.
    if (it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone would still descend into a hidden directory and list its visible
      // files.
      it.disable_recursion_pending();
      continue;
    }
    // The link itself is examined, not its target, so a symbolic link is left out even when it
    // points to a regular file.
    if (it->symlink_status(ec).type() == fs::file_type::regular) {
      // For the tree "srv", "srv/objects/ab" becomes "objects/ab", the form that upload_stage
      // classifies and that a copy started from the tree needs.
      files.push_back(it->path().lexically_relative(tree).generic_string());
    }
  }
  return files;
}

int run_upload_order(const std::vector<std::string>& argv) {
  // The name must match the one given to kRegistration below.
  const Command& self = commands().at("upload-order");
  std::string error;
  auto args = Args::parse(argv, {"stage"}, {}, error);
  if (!args) return usage_error(self, error);
  if (args->positional().size() != 1) return usage_error(self, "informe a TREE");
  // Empty means that no stage was asked for and every file is listed.
  std::optional<UploadStage> only;
  if (auto stage = args->value("stage")) {
    only = parse_stage(*stage);
    if (!only) return usage_error(self, "etapa desconhecida: " + *stage + " (content, documents ou pointers)");
  }
  auto files = tree_files(args->positional()[0]);
  if (!files) return fail(files.error());
  // Stage first, then name: the listing is the same on every run.
  std::sort(files->begin(), files->end(), [](const std::string& a, const std::string& b) {
    // The stage decides before the name: "releases/x" comes ahead of "latest.json" although "l"
    // sorts before "r". This relies on the UploadStage values ascending in upload order. The
    // string views borrow from the two arguments and avoid copying each path per comparison.
    return std::pair(patchcore::upload_stage(a), std::string_view(a)) <
           std::pair(patchcore::upload_stage(b), std::string_view(b));
  });
  for (const std::string& rel : *files) {
    // Filtering after the sort keeps a single stage's list in the same order as in the full
    // listing.
    if (!only || patchcore::upload_stage(rel) == *only) std::cout << rel << "\n";
  }
  return 0;
}

const CommandRegistration kRegistration({"upload-order", "lista os arquivos da arvore na ordem de envio ao espelho",
                                         kUsage, run_upload_order});

}  // namespace

}  // namespace kelpatch
