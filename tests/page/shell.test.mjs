// Update area, version line, server box, toasts and window commands, driven
// through a fake host bridge.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, takeSent, text, useBrowser } from './harness.mjs';

const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'none'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";

const env = useBrowser();

const hostPage = (options = {}) => openPage(env.browser, env.server.url, { host: true, ...options });

function state(phase, extra = {}) {
  return { type: 'state', phase, text: 'Baixando patch 1.4.2', done: 0, total: 0, speed_bps: 0, eta_s: null, ...extra };
}

async function progressView(page) {
  return page.evaluate(() => ({
    text: document.getElementById('prog-text').textContent,
    bold: [...document.querySelectorAll('#prog-text b')].map((b) => b.textContent),
    rate: document.getElementById('prog-rate').textContent,
    track: ['indet', 'moving', 'err'].filter((c) => document.getElementById('track').classList.contains(c)),
    width: Number(parseFloat(document.getElementById('fill').style.width).toFixed(2)),
    play: !document.getElementById('btn-play').disabled,
    verify: !document.getElementById('btn-verify').disabled,
    retry: !document.getElementById('btn-retry').hidden,
  }));
}

describe('page shell', () => {
  test('document head, initial render and native mode', async () => {
    const page = await hostPage();
    assert.equal(await page.title(), 'Kel Launcher');
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
    assert.equal(await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content'), CSP);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('native')), true);
    assert.deepEqual(await progressView(page), {
      text: 'Verificando atualizações…', bold: [], rate: '', track: ['indet', 'moving'], width: 0,
      play: false, verify: false, retry: false,
    });
    assert.equal(await text(page, '#meta-client'), 'Cliente não instalado');
    assert.equal(await text(page, '#meta-launcher'), 'Launcher 1.0.0');
    assert.equal(await text(page, '#list'), 'Nada por aqui ainda.');
    assert.equal(await text(page, '#events'), 'Nenhum evento agendado.');
    assert.equal(await text(page, '#server-text'), 'Verificando…');
    assert.equal(await page.locator('#server .dot.unknown').count(), 1);
    assert.equal(await text(page, '#btn-verify'), 'Verificar arquivos');
    const prevented = await page.evaluate(() => {
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById('list').dispatchEvent(menu);
      return menu.defaultPrevented;
    });
    assert.equal(prevented, true, 'the context menu is suppressed in native mode');
    assert.deepEqual(await takeSent(page), [], 'nothing is sent before the player acts');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the first state shows the host\'s checking text', async () => {
    const cases = [
      { name: 'given by the host', texts: { checking: 'Procurando atualizações…', ready: 'Tudo pronto' },
        want: 'Procurando atualizações…' },
      { name: 'not a text', texts: { checking: 7 }, want: 'Verificando atualizações…' },
      { name: 'not an object', texts: 'checking', want: 'Verificando atualizações…' },
      { name: 'null', texts: null, want: 'Verificando atualizações…' },
    ];
    for (const c of cases) {
      const page = await hostPage({ phaseTexts: c.texts });
      assert.equal(await text(page, '#prog-text'), c.want, c.name);
      assert.deepEqual(page.errors, [], c.name);
      await page.context().close();
    }
  });

  test('progress area per phase', async () => {
    const page = await hostPage();
    const cases = [
      { name: 'downloading without a total', ev: state('downloading'),
        want: { text: 'Baixando patch 1.4.2', rate: '', track: ['indet', 'moving'], width: 0, play: false, verify: false, retry: false } },
      { name: 'downloading, measured', ev: state('downloading', { done: 1572864, total: 3145728, speed_bps: 1572864, eta_s: 59.6 }),
        want: { text: 'Baixando patch 1.4.2 · 1,5 de 3,0 MB', rate: '1,5 MB/s · 1 min 0 s restantes', track: ['moving'], width: 50, play: false, verify: false, retry: false } },
      { name: 'done beyond the total is capped', ev: state('downloading', { done: 5000000, total: 4000000 }),
        want: { text: 'Baixando patch 1.4.2 · 4,8 de 3,8 MB', rate: '', track: ['moving'], width: 100, play: false, verify: false, retry: false } },
      { name: 'preparing the game files before the total is known', ev: state('preparing', { text: 'Preparando arquivos do jogo…' }),
        want: { text: 'Preparando arquivos do jogo…', rate: '', track: ['indet', 'moving'], width: 0, play: false, verify: false, retry: false } },
      { name: 'preparing the game files', ev: state('preparing', { text: 'Preparando arquivos do jogo…', done: 1572864, total: 3145728, speed_bps: 9 }),
        want: { text: 'Preparando arquivos do jogo… · 1,5 de 3,0 MB', rate: '', track: ['moving'], width: 50, play: false, verify: false, retry: false } },
      { name: 'applying', ev: state('applying', { text: 'Aplicando patch 1.4.2', done: 3, total: 37 }),
        want: { text: 'Aplicando patch 1.4.2 · 3 de 37 arquivos', rate: '', track: ['moving'], width: 8.11, play: false, verify: false, retry: false } },
      { name: 'verifying', ev: state('verifying', { text: 'Verificando arquivos', done: 61, total: 1834, speed_bps: 5 }),
        want: { text: 'Verificando arquivos · 61 de 1834 arquivos', rate: '', track: ['moving'], width: 3.33, play: false, verify: false, retry: false } },
      { name: 'ready', ev: state('ready', { text: 'Pronto para jogar', done: 3, total: 4 }),
        want: { text: 'Pronto para jogar', rate: '', track: [], width: 100, play: true, verify: true, retry: false } },
      { name: 'error', ev: state('error', { text: 'Falha na rede' }),
        want: { text: 'Falha na rede', rate: '', track: ['err'], width: 100, play: false, verify: true, retry: true } },
      { name: 'offline without a client', ev: state('offline', { text: 'Sem conexão' }),
        want: { text: 'Sem conexão', rate: '', track: [], width: 0, play: false, verify: true, retry: true } },
      { name: 'game running', ev: state('game_running', { text: 'Jogo aberto' }),
        want: { text: 'Jogo aberto', rate: '', track: [], width: 100, play: false, verify: true, retry: true } },
      { name: 'paused without a client', ev: state('paused', { text: 'Pausado', done: 1572864, total: 3145728 }),
        want: { text: 'Pausado · 1,5 de 3,0 MB', rate: '', track: [], width: 50, play: false, verify: false, retry: false } },
    ];
    for (const c of cases) {
      await emit(page, c.ev);
      const { bold, ...view } = await progressView(page);
      assert.deepEqual(view, c.want, c.name);
    }
    // An installed client can be played while the server cannot be reached.
    await emit(page, { type: 'version', version: '1.4.1', cliver: 41, latest: null }, state('offline', { text: 'Sem conexão' }));
    assert.equal((await progressView(page)).play, true, 'offline with a client');
    await emit(page, state('paused', { text: 'Pausado', done: 1, total: 2 }));
    assert.equal((await progressView(page)).play, true, 'paused with a client: the installed one is untouched');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('speed, time left and version numbers in bold', async () => {
    const page = await hostPage();
    const cases = [
      [1572864, 59.6, '1,5 MB/s · 1 min 0 s restantes'],
      [1572864, 3725, '1,5 MB/s · 1 h 2 min restantes'],
      [1572864, -4, '1,5 MB/s · 0 s restantes'],
      [1048576, 12.4, '1,0 MB/s · 12 s restantes'],
      [1048576, 119, '1,0 MB/s · 1 min 59 s restantes'],
      [1572864000, null, '1.500,0 MB/s'],
      [0, 30, ''],
    ];
    for (const [speed, eta, want] of cases) {
      await emit(page, state('downloading', { done: 1, total: 10, speed_bps: speed, eta_s: eta }));
      assert.equal(await text(page, '#prog-rate'), want, `speed ${speed}, eta ${eta}`);
    }
    await emit(page, state('checking', { text: 'Atualizando 1.4.1 para 1.4.2 (build 10.20)' }));
    assert.deepEqual((await progressView(page)).bold, ['1.4.1', '1.4.2']);
    assert.equal(await text(page, '#prog-text'), 'Atualizando 1.4.1 para 1.4.2 (build 10.20)');
    await page.context().close();
  });

  test('version line', async () => {
    const page = await hostPage();
    const cases = [
      [{ version: null, cliver: 0, latest: null }, 'Cliente não instalado'],
      [{ version: null, cliver: 0, latest: '1.4.2' }, 'Cliente não instalado → 1.4.2'],
      [{ version: '1.4.1', cliver: 41, latest: '1.4.2' }, 'Cliente 1.4.1 → 1.4.2'],
      [{ version: '1.4.2', cliver: 42, latest: '1.4.2' }, 'Cliente 1.4.2'],
      [{ version: '1.4.2', cliver: 42, latest: null }, 'Cliente 1.4.2'],
      [{ version: null, cliver: 41, latest: null }, 'Cliente ?'],
    ];
    for (const [ev, want] of cases) {
      await emit(page, { type: 'version', ...ev });
      assert.equal(await text(page, '#meta-client'), want, JSON.stringify(ev));
    }
    await page.context().close();
  });

  test('server box', async () => {
    const page = await hostPage();
    const cases = [
      [{ online: true, players: 312 }, 'Online · 312 jogadores', 'dot'],
      [{ online: true, players: 1 }, 'Online · 1 jogador', 'dot'],
      [{ online: true, players: 0 }, 'Online · 0 jogadores', 'dot'],
      [{ online: true, players: null }, 'Online', 'dot'],
      [{ online: false, players: null }, 'Offline', 'dot off'],
    ];
    for (const [ev, want, dotClass] of cases) {
      await emit(page, { type: 'status', ...ev });
      const view = await page.evaluate(() => ({
        text: document.getElementById('server-text').textContent,
        bold: document.querySelector('#server-text b')?.textContent ?? null,
        dot: document.querySelector('#server .dot').className,
      }));
      assert.equal(view.text, want);
      assert.equal(view.dot, dotClass);
      assert.equal(view.bold, typeof ev.players === 'number' ? String(ev.players) : null);
    }
    await page.context().close();
  });

  test('macOS host: no server information until the first status, verify and repair', async () => {
    const page = await hostPage({ mac: true });
    assert.equal(await text(page, '#server'), 'Sem informação');
    assert.equal(await page.locator('#server .dot').count(), 0);
    assert.equal(await text(page, '#btn-verify'), 'Verificar e reparar');
    await emit(page, state('game_running', { text: 'Jogo aberto' }));
    assert.equal((await progressView(page)).verify, false, 'no repair while the game runs');
    await emit(page, { type: 'status', online: true, players: 2 });
    assert.equal(await text(page, '#server-text'), 'Online · 2 jogadores');
    await page.context().close();
  });

  test('toasts: kinds, at most three, lifetimes', async () => {
    const page = await hostPage();
    const toasts = () => page.evaluate(() =>
      [...document.querySelectorAll('#toasts .toast')].map((t) => `${t.className}: ${t.textContent}`));
    await emit(page,
      { type: 'toast', kind: 'ok', text: 'um' },
      { type: 'toast', kind: 'error', text: 'dois' },
      { type: 'toast', kind: 'aviso', text: 'três' });
    assert.deepEqual(await toasts(), ['toast ok: um', 'toast error: dois', 'toast info: três']);
    await emit(page, { type: 'toast', kind: 'info', text: 'quatro' });
    assert.deepEqual(await toasts(), ['toast error: dois', 'toast info: três', 'toast info: quatro'],
      'a fourth toast removes the oldest at once');
    await page.clock.runFor(4400);
    assert.equal((await toasts()).length, 3);
    await page.clock.runFor(200);
    assert.deepEqual(await toasts(), ['toast error: dois'], 'info and ok toasts last 4500 ms');
    await page.clock.runFor(3300);
    assert.deepEqual(await toasts(), ['toast error: dois']);
    await page.clock.runFor(200);
    assert.deepEqual(await toasts(), [], 'error toasts last 8000 ms');
    await page.context().close();
  });

  test('window and update commands', async () => {
    const page = await hostPage();
    await page.click('#btn-min');
    await page.click('#btn-close');
    await page.click('#btn-play', { force: true }); // disabled: nothing is sent
    await page.click('#btn-settings');
    await page.click('#tab-site');
    assert.deepEqual(await takeSent(page), [
      { cmd: 'minimize' }, { cmd: 'close' }, { cmd: 'settings_get' },
      { cmd: 'open_url', url: await page.getAttribute('meta[name="kel-site"]', 'content') },
    ]);
    await emit(page, { type: 'version', version: '1.4.2', cliver: 42, latest: '1.4.2' }, state('ready', { text: 'Pronto' }));
    await page.click('#btn-play');
    await page.click('#btn-verify');
    await emit(page, state('error', { text: 'Falhou' }));
    await page.click('#btn-retry');
    assert.deepEqual(await takeSent(page), [{ cmd: 'play' }, { cmd: 'verify' }, { cmd: 'retry' }]);

    // Drag starts from the strip at the top and from the logo, left button only.
    await page.mouse.move(600, 10);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.move(800, 88);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(60, 40);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(600, 300);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await takeSent(page), [{ cmd: 'drag' }, { cmd: 'drag' }, { cmd: 'drag' }]);
    await page.context().close();
  });

  test('the pause control: shown while downloading and paused, one command per phase', async () => {
    const page = await hostPage();
    const control = () => page.evaluate(() => {
      const b = document.getElementById('btn-pause');
      return b.hidden ? null : { label: b.textContent, enabled: !b.disabled };
    });
    const cases = [
      ['checking', null], ['downloading', { label: 'Pausar', enabled: true }], ['applying', null],
      ['verifying', null], ['paused', { label: 'Continuar', enabled: true }], ['ready', null], ['error', null],
      ['offline', null], ['game_running', null], ['preparing', null],
    ];
    for (const [phase, want] of cases) {
      await emit(page, state(phase, { done: 1, total: 4 }));
      assert.deepEqual(await control(), want, phase);
    }
    assert.deepEqual(await takeSent(page), []);

    // Pausar is sent once and stays disabled while the download goes on,
    // until the host reports the pause; Continuar likewise.
    await emit(page, state('downloading', { done: 1, total: 4 }));
    await page.click('#btn-pause');
    await page.click('#btn-pause', { force: true });
    await emit(page, state('downloading', { done: 2, total: 4 }));
    assert.deepEqual(await control(), { label: 'Pausar', enabled: false });
    await emit(page, state('paused', { text: 'Pausado', done: 2, total: 4 }));
    assert.deepEqual(await control(), { label: 'Continuar', enabled: true });
    await page.click('#btn-pause');
    await page.click('#btn-pause', { force: true });
    await emit(page, state('checking', { text: 'Verificando atualizações…' }), state('downloading', { done: 2, total: 4 }));
    assert.deepEqual(await control(), { label: 'Pausar', enabled: true });
    assert.deepEqual(await takeSent(page), [{ cmd: 'pause' }, { cmd: 'resume' }]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a bad event is dropped and later events still work', async () => {
    const page = await hostPage();
    await page.evaluate(() => {
      window.kel.emit({ type: 'status', get online() { throw new Error('boom'); } });
      window.kel.emit({ type: 'nope' });
      window.kel.emit({});
      window.kel.emit(null);
      window.kel.emit({ type: 'feed' });
      window.kel.emit({ type: 'notes', items: 'x' });
      window.kel.emit({ type: 'toString' });
    });
    await emit(page, { type: 'status', online: true, players: 5 });
    assert.equal(await text(page, '#server-text'), 'Online · 5 jogadores');
    assert.equal(await text(page, '#list'), 'Nada por aqui ainda.');
    assert.equal(page.errors.length, 1, 'the exception is written to the console');
    await page.context().close();
  });

  test('server text never becomes markup', async () => {
    const page = await hostPage();
    const evil = '<img src=x onerror="window.__pwned=1"> 1.2.3';
    await emit(page, state('error', { text: evil }), { type: 'toast', kind: 'error', text: evil },
      { type: 'feed', items: [{ kind: 'news', date: '2026-10-19', title: evil, slug: 's' }] });
    assert.equal(await page.locator('#win img[src="x"]').count(), 0);
    assert.equal(await text(page, '#prog-text'), evil);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });
});
