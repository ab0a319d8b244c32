// Tabs, list, carousel, events card and post view, driven through a fake host.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, takeSent, text, CACHE_IMAGE, useBrowser } from './harness.mjs';

const env = useBrowser();

const NOTES = [
  { cliver: 42, version: '1.4.2', date: '2026-10-19', notes: '**Correções** da temporada\n- Baú corrigido\r\n*   Portal mais rápido' },
  { cliver: 41, version: '1.4.1', date: '2026-10-18', notes: '• Ajustes\n\n- Defesa maior' },
  { cliver: 40, version: '1.4.0', date: '2026-10-12', notes: '' },
];
const FEED = [
  { kind: 'news', date: '2026-10-19', title: 'Temporada', summary: 'Resumo da temporada', url: 'https://site/n/a', image: CACHE_IMAGE, slug: 'a' },
  { kind: 'event', date: '2026-10-17', title: 'Cerco', summary: 'Sábado', url: 'https://site/n/b', slug: 'b' },
  { kind: 'event', date: '2026-10-16', title: 'Caçada', slug: 'c' },
  { kind: 'warn', date: '2026-10-14', title: 'Manutenção', summary: 'Quarta', slug: 'd' },
  { kind: 'news', date: '2026-10-13', title: 'Montarias', url: 'https://site/n/e' },
  { kind: 'event', date: '2026-10-12', title: 'Torneio', slug: 'f' },
  { kind: 'promo', date: '2026-10-12', title: 'Promoção', slug: 'g' },
  { kind: 'patch', date: '2026-10-19', title: 'Hotfix', slug: 'h' },
  { kind: 'event', date: '2026-10-17', title: 'Cerco II', slug: 'i' },
];

async function hostPage() {
  const page = await openPage(env.browser, env.server.url, { host: true });
  await emit(page, { type: 'notes', items: NOTES }, { type: 'feed', items: FEED });
  return page;
}

// The list row whose title is exactly `title`.
const row = (page, title) => page.locator('#list .row').filter({
  has: page.locator('.title', { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
});

const listRows = (page) => page.evaluate(() => [...document.querySelectorAll('#list .row')].map((row) =>
  [...row.children].map((c) => c.textContent).join(' | ') + (row.classList.contains('open') ? '' : ' (fixed)')));

const heroView = (page) => page.evaluate(() => {
  const hero = document.getElementById('hero');
  return {
    hidden: hero.hidden,
    tag: document.getElementById('hero-tag').textContent,
    tagClass: document.getElementById('hero-tag').className,
    title: document.getElementById('hero-title').textContent,
    text: document.getElementById('hero-text').textContent,
    dots: [...document.querySelectorAll('#hero-dots button')].map((d) => d.getAttribute('aria-label') + (d.classList.contains('on') ? '*' : '')),
    background: hero.style.backgroundImage,
    noCover: hero.classList.contains('no-cover'),
  };
});

describe('feed', () => {
  test('list per tab, sort order, titles and tags', async () => {
    const page = await hostPage();
    const all = [
      '19/10 | Patch 1.4.2: Correções da temporada | Patch',
      '19/10 | Temporada | Notícia',
      '19/10 | Hotfix | Patch',
      '18/10 | Patch 1.4.1: Ajustes | Patch',
      '17/10 | Cerco | Evento',
      '17/10 | Cerco II | Evento',
      '16/10 | Caçada | Evento',
      '14/10 | Manutenção | Aviso',
      '13/10 | Montarias | Notícia',
      '12/10 | Patch 1.4.0 | Patch',
      '12/10 | Torneio | Evento',
      '12/10 | Promoção | Notícia',
    ];
    assert.equal(await text(page, '#feed-title'), 'Novidades');
    assert.deepEqual(await listRows(page), all);
    const tabs = [
      ['news', 'Notícias', ['19/10 | Temporada | Notícia', '14/10 | Manutenção | Aviso', '13/10 | Montarias | Notícia', '12/10 | Promoção | Notícia']],
      ['events', 'Eventos', ['17/10 | Cerco | Evento', '17/10 | Cerco II | Evento', '16/10 | Caçada | Evento', '12/10 | Torneio | Evento']],
      ['patch', 'Notas do patch', ['19/10 | Patch 1.4.2: Correções da temporada | Patch', '19/10 | Hotfix | Patch',
        '18/10 | Patch 1.4.1: Ajustes | Patch', '12/10 | Patch 1.4.0 | Patch']],
      ['home', 'Novidades', all],
    ];
    for (const [tab, title, rows] of tabs) {
      await page.click(`#tabs [data-tab="${tab}"]`);
      assert.equal(await text(page, '#feed-title'), title);
      assert.deepEqual(await listRows(page), rows, tab);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#tabs .on')].map((b) => b.dataset.tab)), [tab]);
      assert.equal((await heroView(page)).hidden, tab !== 'home', `carousel only on the home tab (${tab})`);
    }
    await emit(page, { type: 'feed', items: [] }, { type: 'notes' });
    assert.equal(await text(page, '#list'), 'Nada por aqui ainda.');
    assert.equal((await heroView(page)).hidden, true);
    await page.context().close();
  });

  test('opening entries sends the matching command', async () => {
    const page = await hostPage();
    const open = async (title) => row(page, title).click();
    await open('Montarias'); // only a url: handed to the browser, no post view
    assert.equal(await page.isHidden('#post'), true);
    await open('Patch 1.4.1: Ajustes');
    await page.click('#post-back');
    await open('Temporada');
    await page.click('#post-back');
    assert.deepEqual(await takeSent(page), [
      { cmd: 'open_url', url: 'https://site/n/e' },
      { cmd: 'open_note', cliver: 41 },
      { cmd: 'open_post', slug: 'a' },
    ]);
    await page.context().close();
  });

  test('carousel: covers first, dots, 8 s rotation, click opens', async () => {
    const page = await openPage(env.browser, env.server.url, { host: true });
    const withCovers = [
      { kind: 'news', date: '2026-10-19', title: 'Um', summary: 'S1', image: 'cache/news/x".png', slug: 'um' },
      { kind: 'news', date: '2026-10-18', title: 'Sem capa', slug: 'sem' },
      { kind: 'event', date: '2026-10-17', title: 'Dois', image: 'assets/bg_battle.jpg', slug: 'dois' },
      { kind: 'warn', date: '2026-10-16', title: 'Três', image: 'cache/news/a(b)\\c\n.png' },
      { kind: 'news', date: '2026-10-15', title: 'Quatro', image: 'cache/news/d.png', slug: 'quatro' },
    ];
    await emit(page, { type: 'feed', items: withCovers });
    let hero = await heroView(page);
    assert.equal(hero.title, 'Um');
    assert.equal(hero.tag, 'Notícia');
    assert.equal(hero.text, 'S1');
    assert.deepEqual(hero.dots, ['Destaque 1*', 'Destaque 2', 'Destaque 3']);
    assert.equal(hero.background, 'url("cache/news/x.png"), url("assets/bg_battle.jpg")',
      'quotes are removed and the default art lies beneath');
    assert.equal(hero.noCover, false);

    await page.clock.runFor(8000);
    hero = await heroView(page);
    assert.equal(hero.title, 'Dois');
    assert.equal(hero.tagClass, 'tag t-event');
    await page.click('#hero-dots button:nth-child(3)');
    hero = await heroView(page);
    assert.equal(hero.title, 'Três');
    assert.equal(hero.background, 'url("cache/news/abc.png"), url("assets/bg_battle.jpg")');
    assert.deepEqual(hero.dots, ['Destaque 1', 'Destaque 2', 'Destaque 3*']);
    assert.equal(await page.evaluate(() => document.getElementById('hero').classList.contains('open')), false,
      'an entry that cannot be opened shows no pointer');
    await page.clock.runFor(7000);
    assert.equal((await heroView(page)).title, 'Três', 'a dot click restarts the timer');
    await page.clock.runFor(1000);
    assert.equal((await heroView(page)).title, 'Um', 'the rotation wraps around');
    await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await page.clock.runFor(16000);
    assert.equal((await heroView(page)).title, 'Um', 'no rotation while the window is hidden');
    await page.evaluate(() => { delete document.hidden; });
    await page.clock.runFor(8000);
    assert.equal((await heroView(page)).title, 'Dois');
    await page.click('#hero-dots button:nth-child(1)');
    assert.deepEqual(await takeSent(page), [], 'a dot click does not open the entry');
    await page.click('#hero');
    assert.deepEqual(await takeSent(page), [{ cmd: 'open_post', slug: 'um' }]);
    await page.click('#post-back');

    // Without any cover the notes and items are candidates and the mark is shown.
    await emit(page, { type: 'feed', items: [{ kind: 'news', date: '2026-10-01', title: 'Só texto', slug: 't' }] },
      { type: 'notes', items: [NOTES[0]] });
    hero = await heroView(page);
    assert.equal(hero.title, 'Correções da temporada');
    assert.equal(hero.tag, 'Patch 1.4.2');
    assert.equal(hero.text, 'Baú corrigido Portal mais rápido');
    assert.equal(hero.noCover, true);
    assert.equal(hero.background, '');
    assert.equal(await page.isVisible('#hero-mark'), true);
    assert.deepEqual(hero.dots, ['Destaque 1*', 'Destaque 2']);
    await page.context().close();
  });

  test('events card: the three soonest events from today on', async () => {
    const page = await hostPage();
    // The page's day is 2026-10-20 (São Paulo): every event of FEED is over.
    assert.equal(await text(page, '#events'), 'Nenhum evento agendado.');
    const upcoming = [
      { kind: 'event', date: '2026-12-01', title: 'Natal', slug: 'n' },
      { kind: 'event', date: '2026-10-19', title: 'Ontem', slug: 'o' },
      { kind: 'event', date: '2026-11-02', title: 'Finados', slug: 'f2' },
      { kind: 'news', date: '2026-10-21', title: 'Notícia', slug: 'x' },
      { kind: 'event', date: '2026-10-20', title: 'Hoje', slug: 'h2' },
      { kind: 'event', date: '2026-10-25', title: 'Domingo', slug: 'd2' },
    ];
    await emit(page, { type: 'feed', items: upcoming });
    const rows = await page.evaluate(() => [...document.querySelectorAll('#events .ev-row')].map((r) =>
      `${r.querySelector('b').textContent} ${r.lastChild.textContent}`));
    assert.deepEqual(rows, ['20/10 Hoje', '25/10 Domingo', '02/11 Finados']);
    await page.click('#events .ev-row:nth-child(2)');
    assert.deepEqual(await takeSent(page), [{ cmd: 'open_post', slug: 'd2' }]);
    await page.context().close();
  });

  test('release notes: Markdown headings read as words, a post for a release stands for its notes', async () => {
    const page = await openPage(env.browser, env.server.url, { host: true });
    const notes = [
      { cliver: 43, version: '1.4.3', date: '2026-10-20', notes: '# VYN 1.4.3 #\n\n## Mudanças\n- Ponte nova\n#hashtag' },
      { cliver: 42, version: '1.4.2', date: '2026-10-19', notes: 'Correções' },
    ];
    const feed = [{ kind: 'patch', date: '2026-10-19', title: 'Patch 1.4.2 com fotos', slug: 'patch-1.4.2' }];
    await emit(page, { type: 'notes', items: notes }, { type: 'feed', items: feed });
    await page.click('#tabs [data-tab="patch"]');
    assert.deepEqual(await listRows(page), ['20/10 | Patch 1.4.3: VYN 1.4.3 | Patch', '19/10 | Patch 1.4.2 com fotos | Patch']);
    await page.click('#tabs [data-tab="home"]');
    const hero = await heroView(page);
    assert.equal(hero.title, 'VYN 1.4.3');
    assert.equal(hero.text, 'Mudanças Ponte nova #hashtag');
    await row(page, 'Patch 1.4.2 com fotos').click();
    assert.deepEqual(await takeSent(page), [{ cmd: 'open_post', slug: 'patch-1.4.2' }]);
    await page.context().close();
  });
});

const postView = (page) => page.evaluate(() => ({
  visible: !document.getElementById('post').hidden,
  reading: document.getElementById('feed').classList.contains('reading'),
  tag: document.getElementById('post-tag').textContent,
  date: document.getElementById('post-date').textContent,
  title: document.getElementById('post-title').textContent,
  body: document.getElementById('post-body').textContent,
  site: document.getElementById('post-site').hidden ? null : document.getElementById('post-site').title,
}));

describe('post view', () => {
  test('loading, stale keys ignored, ready, failed', async () => {
    const page = await hostPage();
    await row(page, 'Cerco II').click();
    assert.deepEqual(await postView(page), {
      visible: true, reading: true, tag: 'Evento', date: '17/10/2026', title: 'Cerco II', body: 'Carregando…', site: null,
    });
    const ready = { type: 'post', key: 'i', kind: 'warn', title: 'Cerco II: detalhes', date: '2026-10-18', url: 'https://site/n/i',
      state: 'ready', blocks: [{ t: 'para', c: [{ t: 'text', s: 'Corpo' }] }] };
    await emit(page, { ...ready, key: 'b' }, { ...ready, key: undefined });
    assert.equal((await postView(page)).body, 'Carregando…', 'an answer for another post changes nothing');
    await emit(page, ready);
    assert.deepEqual(await postView(page), {
      visible: true, reading: true, tag: 'Aviso', date: '18/10/2026', title: 'Cerco II: detalhes', body: 'Corpo', site: 'https://site/n/i',
    });
    await emit(page, { ...ready, state: 'loading', blocks: [] });
    assert.equal((await postView(page)).body, 'Corpo', 'a late loading after ready changes nothing');
    await page.click('#post-site');
    assert.deepEqual((await takeSent(page)).at(-1), { cmd: 'open_url', url: 'https://site/n/i' });

    await page.click('#post-back');
    assert.equal((await postView(page)).visible, false);
    await emit(page, ready);
    assert.equal((await postView(page)).visible, false, 'a post event with no open post changes nothing');

    await row(page, 'Patch 1.4.2: Correções da temporada').click();
    await emit(page, { type: 'post', key: 'patch-42', kind: 'patch', title: '', date: '', url: 'https://x', state: 'failed', blocks: [] });
    assert.deepEqual(await postView(page), {
      visible: true, reading: true, tag: 'Patch', date: '19/10/2026', title: 'Patch 1.4.2: Correções da temporada',
      body: 'Não foi possível abrir a notícia.', site: null,
    });
    assert.equal(await page.isVisible('#post-back'), true);
    await page.keyboard.press('Escape');
    assert.equal((await postView(page)).visible, false, 'Escape closes the post');
    await page.context().close();
  });

  test('scroll position: restored by Back and Escape, kept across a second post, dropped by a tab change', async () => {
    const page = await openPage(env.browser, env.server.url, { host: true });
    const many = Array.from({ length: 40 }, (_, i) => ({
      kind: 'event', date: `2026-11-${String(30 - (i % 28)).padStart(2, '0')}`, title: `Evento ${i}`, slug: `e${i}`,
    }));
    await emit(page, { type: 'feed', items: many });
    const scrollTo = (y) => page.evaluate((v) => { document.getElementById('list').scrollTop = v; }, y);
    const scrollTop = () => page.evaluate(() => document.getElementById('list').scrollTop);
    await scrollTo(200);
    assert.equal(await scrollTop(), 200);
    await page.locator('#list .row').nth(9).click();
    await page.locator('#events .ev-row').nth(1).click(); // a second post while one is open
    assert.equal(await scrollTop(), 0, 'the list is hidden while reading');
    await page.click('#post-back');
    assert.equal(await scrollTop(), 200, 'Back returns to the list position from before the first post');
    await page.locator('#list .row').nth(9).click();
    await page.keyboard.press('Escape');
    assert.equal(await scrollTop(), 200);
    await page.locator('#list .row').nth(9).click();
    await page.click('#tabs [data-tab="events"]');
    assert.equal((await postView(page)).visible, false);
    assert.equal(await scrollTop(), 0, 'a tab change does not restore the position');
    await page.context().close();
  });

  test('block rendering', async () => {
    const page = await hostPage();
    await row(page, 'Temporada').click();
    const t = (s) => ({ t: 'text', s });
    let nested = [{ t: 'para', c: [t('fundo')] }];
    for (let i = 0; i < 14; i++) nested = [{ t: 'quote', c: nested }];
    const blocks = [
      { t: 'heading', level: 2, c: [t('Título '), { t: 'em', c: [t('itálico')] }] },
      { t: 'heading', level: 9, c: [t('nove')] },
      { t: 'heading', c: [t('sem nível')] },
      { t: 'para', c: [t('a '), { t: 'strong', c: [t('forte')] }, { t: 'break' }, { t: 'code', s: 'x<y' },
        { t: 'link', href: 'https://site/ler', c: [t('ler')] }, { t: 'blink', c: [t('some')] }, t('<b>não</b>')] },
      { t: 'list', ordered: true, items: [[{ t: 'para', c: [t('um')] }], [{ t: 'para', c: [t('dois')] }]] },
      { t: 'list', ordered: false, items: [[{ t: 'para', c: [t('item')] }]] },
      { t: 'code', s: 'linha 1\nlinha 2\n' },
      { t: 'rule' },
      { t: 'table', c: [] },
      { t: 'para', c: [
        { t: 'image', src: CACHE_IMAGE, alt: 'capa' },
        { t: 'image', src: 'assets/bg_battle.jpg', alt: 'arte' },
        { t: 'image', src: `cache/news/${'cd'.repeat(32)}.png`, alt: 'falta' },
        { t: 'image', src: 'https://evil.example/x.png', alt: 'fora' },
        { t: 'image', src: 'cache/news/../../launcher.json', alt: 'sobe' },
        { t: 'image', src: 'assets/../index.html', alt: 'sobe2' },
        { t: 'image', src: '/assets/bg_battle.jpg', alt: 'barra' },
        { t: 'image', src: 'data:image/png;base64,AAAA', alt: 'data' },
        { t: 'image', src: 'kel://app/assets/bg_battle.jpg', alt: 'esquema' },
      ] },
      ...nested,
    ];
    await emit(page, { type: 'post', key: 'a', kind: 'news', title: 'T', date: '2026-10-19', url: null, state: 'ready', blocks });
    await page.waitForFunction(() => [...document.querySelectorAll('#post-body img')].every((img) => img.complete));
    const view = await page.evaluate(() => {
      const body = document.getElementById('post-body');
      const tags = (sel) => [...body.querySelectorAll(sel)].map((n) => `${n.tagName.toLowerCase()}:${n.textContent}`);
      return {
        headings: tags('h1, h2, h3, h4, h5, h6'),
        strong: tags('strong'),
        em: tags('em'),
        code: tags('code'),
        lists: [...body.querySelectorAll('ol, ul')].map((l) => `${l.tagName.toLowerCase()}:${[...l.children].map((li) => li.textContent).join(',')}`),
        br: body.querySelectorAll('p br').length,
        hr: body.querySelectorAll('hr').length,
        link: [...body.querySelectorAll('a')].map((a) => `${a.getAttribute('href')} ${a.title} ${a.textContent}`),
        images: [...body.querySelectorAll('img')].map((img) => `${img.getAttribute('src')} ${img.alt} ${img.hidden ? 'hidden' : 'shown'} ${img.draggable}`),
        quotes: body.querySelectorAll('blockquote').length,
        deepText: body.textContent.includes('fundo'),
        markup: body.querySelectorAll('b').length,
        blink: body.textContent.includes('some'),
      };
    });
    assert.deepEqual(view.headings, ['h2:Título itálico', 'h4:nove', 'h1:sem nível']);
    assert.deepEqual(view.strong, ['strong:forte']);
    assert.deepEqual(view.em, ['em:itálico']);
    assert.deepEqual(view.code, ['code:x<y', 'code:linha 1\nlinha 2\n']);
    assert.equal(await page.locator('#post-body pre > code').count(), 1, 'a code block is preformatted');
    assert.deepEqual(view.lists, ['ol:um,dois', 'ul:item']);
    assert.equal(view.br, 1);
    assert.equal(view.hr, 1);
    assert.deepEqual(view.link, ['# https://site/ler ler']);
    assert.deepEqual(view.images, [
      `${CACHE_IMAGE} capa shown false`,
      'assets/bg_battle.jpg arte shown false',
      `cache/news/${'cd'.repeat(32)}.png falta hidden false`,
    ]);
    assert.equal(view.quotes, 12, 'nesting beyond twelve levels is dropped');
    assert.equal(view.deepText, false);
    assert.equal(view.markup, 0, 'text stays text');
    assert.equal(view.blink, false, 'unknown inline types are skipped');

    const before = page.url();
    await page.click('#post-body a');
    assert.equal(page.url(), before, 'the link does not navigate');
    assert.deepEqual((await takeSent(page)).at(-1), { cmd: 'open_url', url: 'https://site/ler' });
    await page.context().close();
  });
});
