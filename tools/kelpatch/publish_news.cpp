// kelpatch publish-news: publishes a folder of Markdown posts as the tree's news.
#include <iostream>

#include "patchcore/release.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/news_publisher.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace {

const char kUsage[] =
    "uso: kelpatch publish-news --key KEYFILE --tree SERVERDIR POSTS_DIR\n"
    "\n"
    "Publica os posts *.md de POSTS_DIR como as noticias da arvore SERVERDIR:\n"
    "grava news/files/{sha256}.{ext} (corpos, capas e imagens usadas nos corpos)\n"
    "e por ultimo news/index.json assinado, que substitui o anterior.\n"
    "\n"
    "Cada post comeca com um bloco entre linhas '---':\n"
    "\n"
    "  ---\n"
    "  slug: evento-de-inverno\n"
    "  kind: event                      (news, event, warn ou patch)\n"
    "  title: Evento de inverno\n"
    "  date: 2026-07-01T18:00:00-03:00   (RFC 3339)\n"
    "  summary: Resumo curto             (opcional)\n"
    "  cover: imagens/capa.png           (opcional, relativo ao post)\n"
    "  url: https://exemplo.org/evento   (opcional)\n"
    "  ---\n"
    "  Texto em Markdown com ![imagens](imagens/mapa.png).\n"
    "\n"
    "Imagens: png, jpg, gif ou webp, ate 2 MiB; corpo ate 512 KiB. Nada e gravado\n"
    "se algum post for recusado.\n";

// Works in two stages: plan_news turns the folder into a plan or an error, and publish_news is
// given the tree only when there is a plan.
int run_publish_news(const std::vector<std::string>& argv) {
  const Command& self = commands().at("publish-news");
  std::string error;
  auto args = Args::parse(argv, {"key", "tree"}, {}, error);
  if (!args) return usage_error(self, error);
  auto key_path = args->value("key");
  auto tree = args->value("tree");
  if (!key_path || !tree || args->positional().size() != 1) {
    return usage_error(self, "informe --key, --tree e uma POSTS_DIR");
  }
  // Loaded before the posts are examined, so a bad key is reported first even if some posts would
  // be refused too.
  auto key = load_signing_key(*key_path);
  if (!key) return fail("publish-news", key.error());
  // The current time is taken once and passed in, so a single moment applies to the whole folder.
  auto plan = plan_news(args->positional()[0], patchcore::now_rfc3339());
  if (!plan) return fail("publish-news", plan.error());
  auto report = publish_news(*tree, *plan, *key);
  if (!report) return fail("publish-news", report.error());
  // Warnings go to standard error and leave the exit code at 0, since the news has been published
  // by this point.
  for (const std::string& warning : report->warnings) std::cerr << "aviso: " << warning << "\n";
  std::cout << "noticias publicadas em " << *tree << ": " << report->posts << " posts, " << report->files
            << " arquivos (" << report->new_files << " novos, " << format_bytes(report->new_bytes) << ")\n";
  // Lists the posts in the order they have in the plan's index. The plan is still read here, after
  // publishing, so it must not be moved into publish_news.
  for (const auto& post : plan->index.posts) {
    std::cout << "  " << post.date << "  " << patchcore::news_kind_name(post.kind) << "  " << post.slug << "\n";
  }
  return 0;
}

// kUsage is a constant array and needs no run-time initialisation, so it is ready when this object
// is constructed at program start.
const CommandRegistration kRegistration({"publish-news", "publica uma pasta de posts Markdown como noticias",
                                         kUsage, run_publish_news});

}  // namespace

}  // namespace kelpatch
