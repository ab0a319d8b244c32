// News bodies to blocks: the launcher converts a post on a worker thread while the
// page shows "loading"; a body at the size limit must convert in a blink. Also the
// index checks run on every start over the whole index.
#include <benchmark/benchmark.h>

#include <string>

#include "patchcore/news.hpp"
#include "patchcore/news_md.hpp"
#include "patchcore/release.hpp"

namespace {

// A realistic post body: headings, paragraphs with emphasis and links, lists,
// quotes, code and pictures, repeated up to `bytes`.
std::string body_of_size(std::size_t bytes) {
  const std::string section =
      "## Novidades da semana\n\n"
      "O servidor recebeu **melhorias** importantes e *correcoes* pedidas pela comunidade. "
      "Veja o [guia completo](https://example.org/guia) e a lista abaixo.\n"
      "Linha seguinte do mesmo paragrafo com `codigo` e mais texto corrido.\n\n"
      "![Mapa da regiao](imagens/mapa.png)\n\n"
      "- Missao *A espada perdida* corrigida\n- Loja de guilda com **novos itens**\n- Ranking semanal\n\n"
      "1. Fale com a guarda\n2. Siga a trilha\n3. Derrote o chefe\n\n"
      "> Dica: leve pocoes de calor.\n> O frio tira vida a cada 10 segundos.\n\n"
      "```\nversao: 1.0.2\n```\n\n---\n\n";
  std::string out;
  while (out.size() + section.size() <= bytes) out += section;
  return out;
}

void BM_ToBlocksAndJson(benchmark::State& state) {
  const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
  patchcore::ImageResolver resolve = [](std::string_view) -> std::optional<std::string> {
    return std::string("cache/news/abc.png");
  };
  for (auto _ : state) {
    auto blocks = patchcore::to_blocks(body, resolve);
    std::string json = patchcore::blocks_to_json_text(blocks);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ToBlocksAndJson)->Arg(4 * 1024)->Arg(patchcore::kMaxNewsBodyBytes)->Unit(benchmark::kMicrosecond);

void BM_ValidateAndSortIndex(benchmark::State& state) {
  patchcore::NewsIndex index;
  const std::string digest(64, 'a');
  for (int i = 0; i < state.range(0); ++i) {
    patchcore::NewsPost post;
    post.slug = "post-" + std::to_string(i);
    post.title = "Titulo do post numero " + std::to_string(i);
    post.date = "2026-01-" + std::to_string(10 + i % 18) + "T12:00:00-03:00";
    post.body = patchcore::news_file_rel(digest, "md");
    post.cover = patchcore::news_file_rel(digest, "png");
    index.posts.push_back(std::move(post));
  }
  for (auto _ : state) {
    auto valid = patchcore::validate_index(index);
    auto posts = index.posts;
    patchcore::sort_posts(posts);
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(posts);
  }
}
BENCHMARK(BM_ValidateAndSortIndex)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
