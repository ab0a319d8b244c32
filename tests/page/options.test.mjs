// The options dialog, driven through a fake host.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, takeSent, text, useBrowser } from './harness.mjs';

const env = useBrowser();

const RESOLUTIONS = [[640, 480], [800, 600], [1024, 768], [1280, 720], [1280, 800], [1280, 960], [1280, 1024], [1440, 900],
  [1600, 900], [1600, 1024], [1600, 1080], [1366, 768], [1680, 1050], [1920, 1080], [1920, 1200], [2560, 1080],
  [2560, 1440], [3440, 1440], [3840, 2160]].map(([w, h], i) => ({ index: i + 1, label: `${w}x${h}` }));
const SETTINGS = {
  res_index: 14, display_mode: 'fullscreen', sfx_volume: 60, music_volume: 35, brightness: 57, hardware_cursor: false,
  camera_rotation: true, camera_lock: false, dxt_textures: true, key_type: 1, view_distance: 2, hide_scenery: false,
  hide_effects: true, hide_skill_effects: false, show_fps: true, ui_scale_percent: 125, resolutions: RESOLUTIONS,
};
const PREFS = { on_play: 'keep_open', max_kbps: 2048 };
const settingsEvent = (extra = {}) => ({ type: 'settings', settings: SETTINGS, prefs: PREFS, game_running: false, ...extra });

async function openDialog(extra = {}) {
  const page = await openPage(env.browser, env.server.url, { host: true });
  await page.click('#btn-settings');
  assert.deepEqual(await takeSent(page), [{ cmd: 'settings_get' }]);
  assert.equal(await page.isHidden('#modal'), true, 'the dialog waits for the settings');
  await emit(page, settingsEvent(extra));
  assert.equal(await page.isVisible('#modal'), true);
  return page;
}

const formView = (page) => page.evaluate(() => {
  const out = {};
  for (const c of document.querySelectorAll('#modal [data-k], #modal [data-p]')) {
    out[c.dataset.k || c.dataset.p] = c.type === 'checkbox' ? c.checked : c.value;
  }
  return out;
});
const disabledControls = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#modal [data-k], #modal [data-p]')].filter((c) => c.disabled).map((c) => c.dataset.k || c.dataset.p));
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a.dataset.k || a.dataset.p || a.id || a.tagName;
});

describe('options dialog', () => {
  test('fills every control and focuses the first one', async () => {
    const page = await openDialog();
    assert.equal(await text(page, '#dlg-title'), 'Opções');
    assert.deepEqual(await formView(page), {
      res_index: '14', display_mode: 'fullscreen', brightness: '57', ui_scale_percent: '125', dxt_textures: true,
      view_distance: '2', hide_scenery: false, hide_effects: true, hide_skill_effects: false, show_fps: true,
      sfx_volume: '60', music_volume: '35', hardware_cursor: 'false', camera_rotation: true, camera_lock: false,
      key_type: '1', on_play: 'keep_open', max_kbps: '2048',
    });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#opt-res option')].slice(11, 13).map((o) => `${o.value}=${o.textContent}`)),
      ['12=1366x768', '13=1680x1050'], 'resolutions keep the order they arrive in');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#modal output')].map((o) => o.textContent)),
      ['57', '125%', '60', '35']);
    assert.equal(await page.isHidden('#opt-lock'), true);
    assert.equal(await focused(page), 'res_index');
    await page.fill('[data-k="brightness"]', '80');
    assert.equal(await page.locator('[data-k="brightness"] + output').textContent(), '80', 'a slider shows its value');
    assert.equal(await page.getAttribute('[data-p="max_kbps"]', 'placeholder'), 'Sem limite');
    await page.context().close();
  });

  test('lock while the game runs or the settings cannot be read', async () => {
    const page = await openDialog({ game_running: true });
    const all = Object.keys(await formView(page));
    assert.deepEqual(await disabledControls(page), all);
    assert.equal(await page.isVisible('#opt-lock'), true);
    assert.equal(await text(page, '#opt-lock'), 'Feche o jogo para alterar as opções');
    assert.equal(await page.isDisabled('#opt-save'), true);
    assert.equal(await focused(page), 'opt-x', 'no enabled control and a disabled Salvar: the focus still enters the dialog');

    // The game closed: the form is filled again, since the files may have changed.
    await emit(page, settingsEvent({ settings: { ...SETTINGS, brightness: 20 } }));
    assert.deepEqual(await disabledControls(page), []);
    assert.equal((await formView(page)).brightness, '20');
    assert.equal(await page.isHidden('#opt-lock'), true);

    // An unlocked form keeps the player's edits when the poll answers.
    await page.fill('[data-k="brightness"]', '90');
    await emit(page, settingsEvent({ settings: { ...SETTINGS, brightness: 33 } }));
    assert.equal((await formView(page)).brightness, '90');

    const readError = 'Não foi possível ler o Config.bin (arquivo em uso?). Tente de novo.';
    await emit(page, settingsEvent({ read_error: readError }));
    assert.equal(await text(page, '#opt-lock'), readError);
    assert.deepEqual(await disabledControls(page), all);
    assert.equal(await page.isDisabled('#opt-save'), true);
    await page.context().close();
  });

  test('borderless disables the resolution list', async () => {
    const page = await openDialog();
    const res = async () => page.evaluate(() => {
      const r = document.getElementById('opt-res');
      return `${r.disabled ? 'off' : 'on'} ${r.title}`;
    });
    assert.equal(await res(), 'on ');
    await page.selectOption('[data-k="display_mode"]', 'borderless');
    assert.equal(await res(), 'off Sem bordas usa a área de trabalho');
    await page.selectOption('[data-k="display_mode"]', 'window');
    assert.equal(await res(), 'on ');
    await page.selectOption('[data-k="display_mode"]', 'borderless');
    await emit(page, settingsEvent({ game_running: true, settings: { ...SETTINGS, display_mode: 'window' } }));
    assert.equal((await res()).startsWith('off'), true);
    await page.context().close();
  });

  test('the resolution list is rebuilt only when it changed', async () => {
    const page = await openDialog({ game_running: true });
    await page.evaluate(() => { document.querySelector('#opt-res option').dataset.mark = '1'; });
    const marked = () => page.evaluate(() => document.querySelector('#opt-res option').dataset.mark === '1');
    await emit(page, settingsEvent());
    assert.equal(await marked(), true);
    await emit(page, settingsEvent({ game_running: true }));
    await emit(page, settingsEvent({ settings: { ...SETTINGS, resolutions: RESOLUTIONS.slice(0, 3) } }));
    assert.equal(await marked(), false);
    assert.equal(await page.locator('#opt-res option').count(), 3);
    await page.context().close();
  });

  test('saving sends the preferences, then the settings', async () => {
    const page = await openDialog();
    await takeSent(page);
    await page.selectOption('[data-k="display_mode"]', 'borderless');
    await page.selectOption('[data-k="hardware_cursor"]', 'true');
    await page.click('[data-k="show_fps"]');
    await page.fill('[data-k="music_volume"]', '70');
    await page.selectOption('[data-p="on_play"]', 'close');
    await page.fill('[data-p="max_kbps"]', '1500.4');
    await page.click('#opt-save');
    assert.deepEqual(await takeSent(page), [
      { cmd: 'prefs_save', prefs: { on_play: 'close', max_kbps: 1500 } },
      { cmd: 'settings_save', settings: {
        res_index: 14, display_mode: 'borderless', brightness: 57, ui_scale_percent: 125, dxt_textures: true,
        view_distance: 2, hide_scenery: false, hide_effects: true, hide_skill_effects: false, show_fps: false,
        sfx_volume: 60, music_volume: 70, hardware_cursor: true, camera_rotation: true, camera_lock: false, key_type: 1,
      } },
    ]);
    assert.equal(await text(page, '#opt-save'), 'Salvando…');
    assert.equal(await page.isDisabled('#opt-save'), true);
    await page.click('#opt-save', { force: true });
    assert.deepEqual(await takeSent(page), [], 'a second click while saving sends nothing');

    // The answer to the preferences does not disturb the save; the saved answer closes.
    await emit(page, settingsEvent({ prefs: { on_play: 'close', max_kbps: 1500 } }));
    assert.equal(await page.isVisible('#modal'), true);
    assert.equal((await formView(page)).music_volume, '70');
    await emit(page, { type: 'toast', kind: 'ok', text: 'Opções salvas.' }, settingsEvent({ saved: true }));
    assert.equal(await page.isHidden('#modal'), true);
    assert.equal(await text(page, '#opt-save'), 'Salvar');
    assert.equal(await focused(page), 'btn-settings');
    await page.context().close();
  });

  test('download limit: blank, zero, negative and fractions', async () => {
    const page = await openDialog();
    const cases = [['', null], ['0', null], ['-5', null], ['0.4', 0], ['1500.4', 1500], ['1500.5', 1501], ['1e3', 1000], ['abc', null]];
    for (const [input, want] of cases) {
      await page.evaluate((v) => { document.querySelector('[data-p="max_kbps"]').value = v; }, input);
      await page.click('#opt-save');
      const [prefs] = await takeSent(page);
      assert.deepEqual(prefs.prefs.max_kbps, want, `input ${JSON.stringify(input)}`);
      await emit(page, { type: 'toast', kind: 'error', text: 'falhou' });
    }
    await emit(page, settingsEvent({ prefs: { on_play: 'minimize', max_kbps: null } }));
    await page.click('#opt-x');
    await page.click('#btn-settings');
    await emit(page, settingsEvent({ prefs: { on_play: 'minimize', max_kbps: 0 } }));
    assert.equal((await formView(page)).max_kbps, '', 'no limit shows the placeholder');
    await page.context().close();
  });

  test('an error toast ends the saving state and keeps the edits', async () => {
    const page = await openDialog();
    await page.fill('[data-k="sfx_volume"]', '5');
    await page.click('#opt-save');
    await emit(page, { type: 'toast', kind: 'info', text: 'qualquer' });
    assert.equal(await text(page, '#opt-save'), 'Salvando…', 'only an error toast ends the saving state');
    await emit(page, { type: 'toast', kind: 'error', text: 'Feche o jogo para alterar as opções.' });
    assert.equal(await text(page, '#opt-save'), 'Salvar');
    assert.equal(await page.isEnabled('#opt-save'), true);
    assert.equal(await page.isVisible('#modal'), true);
    assert.equal((await formView(page)).sfx_volume, '5');
    await page.context().close();
  });

  test('poll while open; closing by Cancelar, ✕, Escape and the settings button', async () => {
    const page = await openDialog();
    await takeSent(page);
    await page.clock.runFor(4100);
    assert.deepEqual(await takeSent(page), [{ cmd: 'settings_get' }, { cmd: 'settings_get' }]);
    const closers = [
      ['Cancelar', () => page.click('#opt-cancel')],
      ['✕', () => page.click('#opt-x')],
      ['Escape', () => page.keyboard.press('Escape')],
      ['settings button', () => page.click('#btn-settings')],
    ];
    for (const [name, close] of closers) {
      await page.click('#opt-save'); // an abandoned save ends with the dialog
      await close();
      assert.equal(await page.isHidden('#modal'), true, name);
      assert.equal(await text(page, '#opt-save'), 'Salvar', name);
      assert.equal(await focused(page), 'btn-settings', name);
      await page.clock.runFor(4100);
      assert.deepEqual((await takeSent(page)).filter((c) => c.cmd === 'settings_get'), [], `no poll after ${name}`);
      await page.click('#btn-settings');
      await emit(page, settingsEvent());
      await takeSent(page);
    }
    // A settings event after the wish to open was withdrawn does not open the dialog.
    await page.click('#btn-settings'); // closes the open dialog
    await page.click('#btn-settings'); // asks to open it
    await page.click('#btn-settings'); // and changes its mind
    assert.deepEqual(await takeSent(page), [{ cmd: 'settings_get' }]);
    await emit(page, settingsEvent());
    assert.equal(await page.isHidden('#modal'), true);
    await page.context().close();
  });

  test('opening the dialog closes an open post', async () => {
    const page = await openPage(env.browser, env.server.url, { host: true });
    await emit(page, { type: 'feed', items: [{ kind: 'news', date: '2026-10-19', title: 'N', slug: 'n' }] });
    await page.click('#list .row');
    await page.click('#btn-settings');
    await emit(page, settingsEvent());
    assert.equal(await page.isHidden('#post'), true);
    await page.context().close();
  });

  test('Tab and Shift+Tab stay inside the dialog', async () => {
    const page = await openDialog();
    await page.focus('#opt-save');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'opt-x', 'from the last to the first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'opt-save', 'from the first to the last');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'opt-cancel', 'inside, the normal order');
    await page.focus('#btn-close');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'opt-x', 'from outside, Tab goes to the first');
    await page.focus('#btn-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'opt-save', 'from outside, Shift+Tab goes to the last');

    // Locked: only ✕ and Cancelar can take the focus.
    await emit(page, settingsEvent({ game_running: true }));
    await page.focus('#opt-cancel');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'opt-x');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'opt-cancel');
    await page.context().close();
  });

  test('the overlay above the drag strip moves the window', async () => {
    const page = await openDialog();
    await takeSent(page);
    for (const [x, y] of [[60, 60], [60, 300], [500, 300]]) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.up();
    }
    assert.deepEqual(await takeSent(page), [{ cmd: 'drag' }]);
    await page.context().close();
  });
});
