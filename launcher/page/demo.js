// Sample data of the launcher's demonstration, the one source for both players:
// the page's browser simulator loads this file, and the launcher's demo mode
// reads the same object from its embedded copy. The value assigned below must
// stay plain JSON (double quotes, no comments, no trailing commas) up to the
// closing brace on the last line. Feed addresses are the site's news address
// followed by the slug; an article link to "{site}" goes to the site itself.
window.kelDemo = {
  "status": {"online": true, "players": 312},
  "notes": [
    {"cliver": 42, "version": "1.4.2", "date": "2026-10-19",
     "notes": "**Correções da Temporada das Cinzas**\n- Corrigido o travamento ao abrir o baú da guilda.\n- Portal de Kel com recarga reduzida para 10 minutos."},
    {"cliver": 41, "version": "1.4.1", "date": "2026-10-18",
     "notes": "**Ajustes de equilíbrio**\n- Guerreiros recebem 5% a mais de defesa durante os cercos."},
    {"cliver": 40, "version": "1.4.0", "date": "2026-10-12",
     "notes": "**Temporada das Cinzas**\n- Nova masmorra: Fortaleza de Vyrn, para grupos de cinco.\n- Forja de armas de cobre com novos encantamentos."}
  ],
  "feed": [
    {"kind": "news", "date": "2026-10-19", "title": "A Temporada das Cinzas começou",
     "summary": "A fortaleza sombria abriu seus portões. Reúna seu grupo e enfrente o Senhor das Cinzas.",
     "image": "assets/bg_battle.jpg", "slug": "2026-10-19-temporada-das-cinzas"},
    {"kind": "event", "date": "2026-10-17", "title": "Cerco ao Castelo de Kel", "summary": "Sábado, às 21h",
     "slug": "2026-10-17-cerco-ao-castelo"},
    {"kind": "event", "date": "2026-10-16", "title": "Caçada ao Dragão Rubro", "slug": "2026-10-16-cacada-ao-dragao"},
    {"kind": "warn", "date": "2026-10-14", "title": "Manutenção programada dos servidores",
     "summary": "Quarta-feira, das 4h às 6h, o servidor ficará fora do ar.", "slug": "2026-10-14-manutencao-programada"},
    {"kind": "news", "date": "2026-10-13", "title": "Novas montarias na loja",
     "summary": "Lobos de guerra e grifos de cobre já estão disponíveis.", "slug": "2026-10-13-novas-montarias"},
    {"kind": "event", "date": "2026-10-12", "title": "Torneio de arena 3x3", "summary": "Domingo, a partir das 15h",
     "slug": "2026-10-12-torneio-de-arena"}
  ],
  "article": [
    {"t": "heading", "level": 2, "c": [{"t": "text", "s": "As cinzas cobrem Kel"}]},
    {"t": "para", "c": [{"t": "text", "s": "A nova temporada traz uma masmorra "},
      {"t": "strong", "c": [{"t": "text", "s": "inédita"}]},
      {"t": "text", "s": " e recompensas para quem resistir até o fim."}]},
    {"t": "list", "ordered": false, "items": [
      [{"t": "para", "c": [{"t": "text", "s": "Fortaleza de Vyrn para grupos de cinco jogadores"}]}],
      [{"t": "para", "c": [{"t": "text", "s": "Armas de cobre forjadas com encantamentos novos"}]}],
      [{"t": "para", "c": [{"t": "text", "s": "Ranking semanal com prêmios na loja"}]}]]},
    {"t": "para", "c": [{"t": "image", "src": "assets/bg_battle.jpg", "alt": "Exército diante da fortaleza"}]},
    {"t": "para", "c": [{"t": "text", "s": "Mais detalhes no "},
      {"t": "link", "href": "{site}", "c": [{"t": "text", "s": "site oficial"}]}, {"t": "text", "s": "."}]}
  ],
  "update": {"from": {"version": "1.4.1", "cliver": 41}, "to": {"version": "1.4.2", "cliver": 42},
             "total_bytes": 42048307, "files": 37},
  "verify": {"files": 1834}
};
