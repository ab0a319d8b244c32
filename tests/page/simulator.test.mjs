// The page in an ordinary browser: no host bridge, so the built-in simulator
// plays the demonstration. Also saves screenshots of the main states into
// tests/page/artifacts/ for a look at the finished window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { openPage, screenshot, text, useBrowser } from './harness.mjs';

const TOTAL = 42048307;

const env = useBrowser();

// Records every event the simulator delivers, from the first one on.
async function simulatorPage(hash = '') {
  const context = await env.browser.newContext({ viewport: { width: 1100, height: 660 }, reducedMotion: 'reduce' });
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await page.addInitScript(() => {
    window.__events = [];
    let kel;
    Object.defineProperty(window, 'kel', {
      configurable: true,
      get: () => kel,
      set: (value) => {
        const emit = value.emit;
        kel = { emit: (ev) => { window.__events.push(JSON.parse(JSON.stringify(ev))); emit(ev); } };
      },
    });
  });
  // Before the demonstration's events, which its card then lists as upcoming.
  await page.clock.install({ time: new Date('2026-10-11T12:00:00Z') });
  await page.clock.pauseAt(new Date('2026-10-11T12:00:01Z'));
  await page.goto(env.server.url + hash);
  return page;
}

const takeEvents = (page) => page.evaluate(() => window.__events.splice(0));
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent));
const settle = (page) => page.evaluate(() => document.fonts.ready.then(() => Promise.all(
  [...document.images].map((img) => (img.complete ? null : new Promise((r) => { img.onload = r; img.onerror = r; }))))));

describe('browser simulator', () => {
  test('opening events and the update sequence', async () => {
    const page = await simulatorPage();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('native')), false);
    assert.equal(await text(page, '#meta-launcher'), 'Launcher 1.0.0');
    const opening = await takeEvents(page);
    assert.deepEqual(opening.slice(0, 5).map((e) => e.type), ['status', 'notes', 'feed', 'version', 'state']);
    assert.deepEqual(opening[0], { type: 'status', online: true, players: 312 });
    assert.deepEqual(opening[1].items.map((n) => [n.cliver, n.version, n.date]),
      [[42, '1.4.2', '2026-10-19'], [41, '1.4.1', '2026-10-18'], [40, '1.4.0', '2026-10-12']]);
    const feed = opening[2].items;
    assert.deepEqual(feed.map((f) => [f.kind, f.date, 'summary' in f]), [
      ['news', '2026-10-19', true], ['event', '2026-10-17', true], ['event', '2026-10-16', false],
      ['warn', '2026-10-14', true], ['news', '2026-10-13', true], ['event', '2026-10-12', true],
    ]);
    assert.deepEqual(feed.filter((f) => f.image).map((f) => f.image), ['assets/bg_battle.jpg']);
    for (const f of feed) {
      assert.match(f.slug, new RegExp(`^${f.date}-[a-z0-9-]+$`));
      assert.ok(f.url.endsWith(f.slug));
    }
    assert.deepEqual(opening[3], { type: 'version', version: '1.4.1', cliver: 41, latest: '1.4.2' });
    assert.equal(opening[4].phase, 'checking');
    assert.equal(await text(page, '#server-text'), 'Online · 312 jogadores');
    assert.equal(await text(page, '#hero-title'), feed[0].title);
    assert.equal(await page.locator('#events .ev-row').count(), 3);

    await page.clock.runFor(1199);
    assert.deepEqual(await takeEvents(page), [], 'the download starts 1200 ms after the start');
    await page.clock.runFor(1);
    await page.clock.runFor(60000);
    const events = await takeEvents(page);
    const downloads = events.filter((e) => e.phase === 'downloading');
    assert.deepEqual(downloads[0], { type: 'state', phase: 'downloading', text: 'Baixando patch 1.4.2', done: 800000,
      total: TOTAL, speed_bps: 8000000, eta_s: Math.ceil((TOTAL - 800000) / 8000000) });
    const speed1 = Math.round(8000000 + 1500000 * Math.sin(1 / 4));
    assert.equal(downloads[1].speed_bps, speed1);
    assert.equal(downloads[1].done, 800000 + Math.round(speed1 / 10));
    assert.equal(downloads.at(-1).done, TOTAL);
    assert.equal(downloads.filter((e) => e.done === TOTAL).length, 1, 'the steps stop at the total');
    const applying = events.filter((e) => e.phase === 'applying');
    assert.deepEqual(applying.map((e) => e.done), Array.from({ length: 37 }, (_, i) => i + 1));
    assert.ok(applying.every((e) => e.total === 37 && e.text === 'Aplicando patch 1.4.2'));
    assert.deepEqual(events.slice(-2), [
      { type: 'version', version: '1.4.2', cliver: 42, latest: '1.4.2' },
      { type: 'state', phase: 'ready', text: 'Pronto para jogar', done: 0, total: 0, speed_bps: 0, eta_s: null },
    ]);
    assert.equal(await text(page, '#meta-client'), 'Cliente 1.4.2');
    assert.equal(await page.isEnabled('#btn-play'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('verify, play and window commands answer with their demonstration texts', async () => {
    const page = await simulatorPage();
    await page.clock.runFor(20000);
    await takeEvents(page);
    await page.click('#btn-verify');
    await page.clock.runFor(0);
    await page.click('#btn-verify', { force: true }); // ignored while the sequence runs
    await page.clock.runFor(5000);
    const events = await takeEvents(page);
    const verifying = events.filter((e) => e.phase === 'verifying');
    assert.deepEqual(verifying.map((e) => e.done), [...Array.from({ length: 30 }, (_, i) => 61 * (i + 1)), 1834]);
    assert.deepEqual(events.slice(-2).map((e) => e.text), ['Pronto para jogar', 'Tudo certo: 1834 arquivos verificados.']);
    assert.equal(events.at(-1).kind, 'ok');

    await page.click('#btn-play');
    await page.click('#btn-min');
    await page.click('#btn-close');
    await page.clock.runFor(0);
    assert.deepEqual(await toastTexts(page), [
      'Demonstração: o jogo não é iniciado.', 'Demonstração no navegador: minimizar.', 'Demonstração no navegador: fechar.',
    ]);
    await page.click('#tab-site');
    await page.clock.runFor(0);
    assert.match((await toastTexts(page)).at(-1), /^Abriria no navegador: https:\/\//);
    await page.context().close();
  });

  test('pausing the demonstration download and continuing it', async () => {
    const page = await simulatorPage();
    await page.clock.runFor(3000);
    assert.equal(await text(page, '#btn-pause'), 'Pausar');
    await page.click('#btn-pause');
    await page.clock.runFor(100);
    const before = await takeEvents(page);
    const paused = before.at(-1);
    const last = before.filter((e) => e.phase === 'downloading').at(-1);
    assert.deepEqual(paused, { type: 'state', phase: 'paused', text: 'Pausado', done: last.done, total: TOTAL,
      speed_bps: 0, eta_s: null });
    assert.equal(await text(page, '#prog-text'), `Pausado · ${(last.done / 1048576).toFixed(1).replace('.', ',')} de 40,1 MB`);
    assert.equal(await text(page, '#btn-pause'), 'Continuar');
    assert.equal(await page.isEnabled('#btn-play'), true, 'the installed 1.4.1 can be played');
    assert.equal(await page.isEnabled('#btn-verify'), false);
    await page.clock.runFor(60000);
    assert.deepEqual(await takeEvents(page), [], 'nothing moves while paused');

    await page.click('#btn-pause');
    await page.clock.runFor(60000);
    const after = await takeEvents(page);
    assert.equal(after.filter((e) => e.phase === 'downloading')[0].done > last.done, true, 'it goes on from there');
    assert.equal(after.at(-1).phase, 'ready');
    const downloads = [...before, ...after].filter((e) => e.phase === 'downloading').map((e) => e.done);
    assert.equal(new Set(downloads).size, downloads.length, 'no step twice');
    assert.equal(downloads.at(-1), TOTAL);

    assert.deepEqual(page.errors, []);
    await page.context().close();

    // A pause that reaches the simulator once it applies files is refused.
    const late = await simulatorPage();
    await late.clock.runFor(7000);
    assert.equal((await takeEvents(late)).at(-1).phase, 'applying');
    // As if the click had left while the download was still shown.
    await late.evaluate(() => window.kel.emit({ type: 'state', phase: 'downloading', text: 'x', done: 1, total: 2,
      speed_bps: 0, eta_s: null }));
    await late.click('#btn-pause');
    await late.clock.runFor(0);
    assert.deepEqual(await toastTexts(late), ['A atualização já está sendo aplicada e não pode ser pausada.']);
    await late.clock.runFor(10000);
    assert.equal((await takeEvents(late)).at(-1).phase, 'ready');
    await late.context().close();
  });

  test('posts and patch notes', async () => {
    const page = await simulatorPage();
    await page.click('#hero');
    await page.clock.runFor(0);
    assert.equal(await text(page, '#post-body'), 'Carregando…');
    await page.clock.runFor(350);
    assert.equal(await page.locator('#post-body h2').count(), 1);
    assert.equal(await page.locator('#post-body strong').count(), 1);
    assert.equal(await page.locator('#post-body ul > li').count(), 3);
    assert.equal(await page.locator('#post-body img[src="assets/bg_battle.jpg"]').count(), 1);
    assert.equal(await page.isVisible('#post-site'), true);
    await page.click('#post-body a');
    await page.clock.runFor(0);
    assert.match((await toastTexts(page)).at(-1), /^Abriria no navegador: /);

    // Patch notes become paragraphs and a bullet list.
    await page.click('#post-back');
    await page.click('#tabs [data-tab="patch"]');
    await page.locator('#list .row').first().click();
    await page.clock.runFor(0);
    assert.equal(await text(page, '#post-title'), 'Notas do patch 1.4.2');
    assert.equal(await page.locator('#post-body ul > li').count(), 2);
    assert.equal(await page.locator('#post-body > p').count(), 1);

    // Entries the demonstration does not know.
    await page.evaluate(() => {
      window.kel.emit({ type: 'notes', items: [{ cliver: 99, version: '9.9.9', date: '2026-11-01', notes: 'x' }] });
      window.kel.emit({ type: 'feed', items: [{ kind: 'news', date: '2026-11-02', title: 'Outra', slug: 'outra' }] });
    });
    await page.click('#tabs [data-tab="home"]');
    await page.locator('#list .row').nth(1).click();
    await page.clock.runFor(0);
    assert.equal(await text(page, '#post-body'), 'Não foi possível abrir a notícia.');
    await page.click('#post-back');
    await page.locator('#list .row').first().click();
    await page.clock.runFor(350);
    assert.equal(await text(page, '#post-title'), 'Notícia de demonstração');
    assert.equal(await page.locator('#post-body h2').count(), 1);
    await page.context().close();
  });

  test('options: saving, and a locked dialog while the game runs', async () => {
    const page = await simulatorPage();
    await page.click('#btn-settings');
    await page.clock.runFor(0);
    assert.equal(await page.isVisible('#modal'), true);
    assert.equal(await page.locator('#opt-res option').count(), 19);
    assert.equal(await page.inputValue('[data-k="sfx_volume"]'), '60');
    assert.equal(await page.inputValue('[data-p="max_kbps"]'), '');
    await page.fill('[data-p="max_kbps"]', '300');
    await page.click('#opt-save');
    await page.clock.runFor(0);
    assert.equal(await page.isHidden('#modal'), true);
    assert.deepEqual(await toastTexts(page), ['Opções salvas.']);
    await page.click('#btn-settings');
    await page.clock.runFor(0);
    assert.equal(await page.inputValue('[data-p="max_kbps"]'), '300', 'the simulator keeps what was saved');
    await page.context().close();

    const locked = await simulatorPage('#jogo-aberto');
    await locked.click('#btn-settings');
    await locked.clock.runFor(0);
    assert.equal(await locked.isVisible('#opt-lock'), true);
    assert.equal(await text(locked, '#opt-lock'), 'Feche o jogo para alterar as opções');
    assert.equal(await locked.isDisabled('#opt-save'), true);
    await locked.context().close();
  });

  test('screenshots of the main states', async () => {
    const page = await simulatorPage();
    await page.clock.runFor(3000);
    await settle(page);
    await screenshot(page, 'downloading');
    await page.click('#btn-pause');
    await page.clock.runFor(100);
    await screenshot(page, 'paused');
    await page.click('#btn-pause');
    await page.clock.runFor(20000);
    await screenshot(page, 'ready');
    await page.click('#btn-settings');
    await page.clock.runFor(0);
    await screenshot(page, 'options');
    await page.click('#opt-cancel');
    await page.click('#hero');
    await page.clock.runFor(400);
    await settle(page);
    await screenshot(page, 'post');
    await page.click('#post-back');
    await page.click('#tabs [data-tab="patch"]');
    await page.locator('#list .row').first().click();
    await page.clock.runFor(0);
    await screenshot(page, 'patch-note');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// The launcher's demo mode and this simulator read the same sample file; this
// checks that their code plays it the same way. The host's events come from
// the demo_events program (built with the tests; ctest passes its path).
describe('host demo and simulator', { skip: !process.env.KEL_DEMO_EVENTS && 'KEL_DEMO_EVENTS not set' }, () => {
  const host = () => JSON.parse(execFileSync(process.env.KEL_DEMO_EVENTS, { encoding: 'utf8' }));

  // Equal events, except that the host truncates the tenth of the speed that
  // a download step adds where the simulator rounds it: a few bytes per step.
  function assertSameEvent(simulated, hosted, where) {
    if (hosted.type === 'state' && hosted.phase === 'downloading') {
      const { done: d1, eta_s: e1, ...rest1 } = simulated;
      const { done: d2, eta_s: e2, ...rest2 } = hosted;
      assert.deepEqual(rest1, rest2, where);
      assert.ok(d1 >= d2 && d1 - d2 <= 60, `${where}: done ${d1} vs ${d2}`);
      assert.ok(Math.abs(e1 - e2) <= 1, `${where}: eta ${e1} vs ${e2}`);
    } else {
      assert.deepEqual(simulated, hosted, where);
    }
  }

  // Moves the page clock through `steps` ([delay, event] pairs) and checks
  // that each step's event arrives at its time, and nothing else. `queue`
  // holds events that already arrived.
  async function playAlong(page, steps, name, queue = []) {
    for (let i = 0; i < steps.length; i++) {
      const [delay, expected] = steps[i];
      if (delay > 0) {
        assert.deepEqual(queue, [], `${name} step ${i}: events before their time`);
        await page.clock.runFor(delay);
        queue = await takeEvents(page);
      } else if (queue.length === 0) {
        queue = await takeEvents(page);
      }
      assert.ok(queue.length > 0, `${name} step ${i}: nothing after ${delay} ms`);
      assertSameEvent(queue.shift(), expected, `${name} step ${i}`);
    }
    assert.deepEqual(queue, [], `${name}: events after the last step`);
  }

  test('the same opening, sequences and answers', async () => {
    const expected = host();
    const page = await simulatorPage();
    const opening = await takeEvents(page);
    assert.deepEqual(opening.slice(0, 3), expected.opening);
    // The update sequence's first steps (no delay) came with the opening.
    await playAlong(page, expected.update, 'update', opening.slice(3));

    await page.click('#btn-verify');
    await page.clock.runFor(0);
    await playAlong(page, expected.verify, 'verify');

    await page.click('#btn-play');
    await page.clock.runFor(0);
    assert.deepEqual(await takeEvents(page), expected.play);

    const first = expected.opening[2].items[0];
    await page.click('#hero');
    await page.clock.runFor(350);
    const posts = (await takeEvents(page)).filter((e) => e.type === 'post');
    assert.deepEqual(posts.at(-1), expected.posts[first.slug][0]);

    await page.click('#post-back');
    await page.click('#tabs [data-tab="patch"]');
    await page.locator('#list .row').first().click();
    await page.clock.runFor(0);
    assert.deepEqual((await takeEvents(page)).filter((e) => e.type === 'post'), expected.notes['42']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
