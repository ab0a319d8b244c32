// Kel Launcher page: renders what the host reports and sends the player's
// commands back. Everything dynamic is built with DOM calls and text nodes, so
// text coming from the server can never turn into markup.
'use strict';

(() => {
  const BUSY_PHASES = new Set(['preparing', 'checking', 'downloading', 'applying', 'verifying']);
  // Phases whose amounts are bytes: the game folder prepared from the game
  // application, then the download, running or paused.
  const BYTE_PHASES = new Set(['preparing', 'downloading', 'paused']);
  // The pause control: what it says and sends in the phases that show it.
  const PAUSE_CONTROL = {
    downloading: { label: 'Pausar', cmd: 'pause' },
    paused: { label: 'Continuar', cmd: 'resume' },
  };
  const KINDS = {
    news: { cls: 't-news', label: 'Notícia' },
    patch: { cls: 't-patch', label: 'Patch' },
    event: { cls: 't-event', label: 'Evento' },
    warn: { cls: 't-warn', label: 'Aviso' },
  };
  const TAB_TITLES = { home: 'Novidades', news: 'Notícias', events: 'Eventos', patch: 'Notas do patch' };
  const SITE_URL = (document.querySelector('meta[name="kel-site"]') || {}).content || '';
  const DEFAULT_ART = 'assets/bg_battle.jpg';
  const MAX_TOASTS = 3;
  const TOAST_MS = { error: 8000, other: 4500 };
  const HERO_MS = 8000;
  const OPTIONS_POLL_MS = 2000;
  const MAX_BLOCK_DEPTH = 12;
  const DRAG_STRIP_PX = 92;
  const LOCK_NOTE = 'Feche o jogo para alterar as opções';
  // The update area's texts are the host's; these stand in only where the page
  // runs without one (an ordinary browser playing the simulator).
  const FALLBACK_PHASE_TEXTS = { checking: 'Verificando atualizações…', ready: 'Pronto para jogar', paused: 'Pausado' };
  const hostPhaseTexts = window.kelPhaseTexts !== null && typeof window.kelPhaseTexts === 'object'
    ? window.kelPhaseTexts : {};
  const phaseText = (phase) => (Object.hasOwn(hostPhaseTexts, phase) && typeof hostPhaseTexts[phase] === 'string'
    ? hostPhaseTexts[phase] : FALLBACK_PHASE_TEXTS[phase]);

  const $ = (id) => document.getElementById(id);
  const ui = {};
  for (const id of [
    'win', 'dragzone', 'btn-settings', 'btn-min', 'btn-close', 'logo', 'tabs', 'tab-site', 'feed', 'feed-title',
    'hero', 'hero-mark', 'hero-tag', 'hero-title', 'hero-text', 'hero-dots', 'list', 'post', 'post-back', 'post-tag',
    'post-date', 'post-title', 'post-body', 'post-site', 'server', 'events', 'prog-text', 'prog-rate', 'track', 'fill',
    'meta-client', 'meta-launcher', 'btn-pause', 'btn-retry', 'btn-verify', 'btn-play', 'modal', 'opt-x', 'opt-lock', 'opt-cancel',
    'opt-save', 'toasts',
  ]) {
    ui[id] = $(id);
  }

  const model = {
    state: { phase: 'checking', text: phaseText('checking'), done: 0, total: 0, speed_bps: 0, eta_s: null },
    version: { version: null, cliver: 0, latest: null },
    feed: [],
    notes: [],
    settings: null,
    prefs: null,
    gameRunning: false,
    readError: null,
    tab: 'home',
    hero: [],
    heroIdx: 0,
    post: null,
    launcher: typeof window.kelLauncherVersion === 'string' ? window.kelLauncherVersion : '',
    // The phase in which the pause control was last used: it stays disabled
    // until the host reports another phase.
    pauseSentIn: null,
  };

  const native = !!(window.ipc && typeof window.ipc.postMessage === 'function');
  const nativeMac = window.kelNativeMac === true;
  let simulator = null;

  // ---------------------------------------------------------------- helpers

  const str = (v) => (typeof v === 'string' ? v : '');
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function send(cmd) {
    const text = JSON.stringify(cmd);
    if (native) {
      window.ipc.postMessage(text);
    } else if (simulator) {
      simulator.command(JSON.parse(text));
    }
  }

  const DATE_RE = /^(\d{4})-(\d{2})-(\d{2})/;

  function dayMonth(text) {
    const m = DATE_RE.exec(str(text));
    return m ? `${m[3]}/${m[2]}` : '';
  }

  function fullDate(text) {
    const m = DATE_RE.exec(str(text));
    return m ? `${m[3]}/${m[2]}/${m[1]}` : '';
  }

  // Built on first use: loading the locale's number data is a noticeable part
  // of start-up, and nothing shown at start needs it.
  let decimalFormat = null;
  const oneDecimal = (n) => {
    decimalFormat ??= new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    return decimalFormat.format(n);
  };
  const megabytes = (bytes) => oneDecimal(bytes / 1048576);

  function timeLeft(seconds) {
    if (typeof seconds !== 'number' || Number.isNaN(seconds)) return '';
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return `${s} s restantes`;
    if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s restantes`;
    return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min restantes`;
  }

  // Writes text into a node with every version number (such as 1.4.2) in bold.
  function setTextWithVersions(node, text) {
    node.replaceChildren();
    const re = /\d+\.\d+\.\d+/g;
    let last = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      if (m.index > last) node.append(document.createTextNode(text.slice(last, m.index)));
      node.append(el('b', null, m[0]));
      last = m.index + m[0].length;
    }
    if (last < text.length) node.append(document.createTextNode(text.slice(last)));
  }

  const kindOf = (kind) => (Object.hasOwn(KINDS, kind) ? kind : 'news');

  function setTag(node, kind) {
    const k = KINDS[kindOf(kind)];
    node.className = `tag ${k.cls}`;
    node.textContent = k.label;
  }

  // ----------------------------------------------------------- update area

  function renderProgress() {
    const s = model.state;
    const phase = str(s.phase);
    const done = num(s.done);
    const total = num(s.total);
    const speed = num(s.speed_bps);
    const busy = BUSY_PHASES.has(phase);
    const measured = busy && total > 0;

    let suffix = '';
    if (total > 0) {
      if (BYTE_PHASES.has(phase)) suffix = ` · ${megabytes(done)} de ${megabytes(total)} MB`;
      else if (phase === 'applying' || phase === 'verifying') suffix = ` · ${done} de ${total} arquivos`;
    }
    setTextWithVersions(ui['prog-text'], str(s.text) + suffix);

    let rate = '';
    if (phase === 'downloading' && speed > 0) {
      rate = `${oneDecimal(speed / 1048576)} MB/s`;
      if (s.eta_s !== null && s.eta_s !== undefined) rate += ` · ${timeLeft(s.eta_s)}`;
    }
    ui['prog-rate'].textContent = rate;

    ui.track.classList.toggle('indet', busy && !measured);
    ui.track.classList.toggle('moving', busy);
    ui.track.classList.toggle('err', phase === 'error');
    let width = 0;
    if (measured || (phase === 'paused' && total > 0)) width = Math.min(100, (done / total) * 100);
    else if (phase === 'ready' || phase === 'error' || phase === 'game_running') width = 100;
    ui.fill.style.width = `${width.toFixed(2)}%`;

    const installed = num(model.version.cliver) > 0;
    // A paused update has not touched the installed client yet.
    ui['btn-play'].disabled = !(phase === 'ready' || ((phase === 'offline' || phase === 'paused') && installed));
    // A verify would drop the paused download.
    ui['btn-verify'].disabled = busy || phase === 'paused' || (phase === 'game_running' && nativeMac);
    ui['btn-retry'].hidden = !(phase === 'error' || phase === 'offline' || phase === 'game_running');
    renderPauseControl(phase);
  }

  function renderPauseControl(phase) {
    const control = Object.hasOwn(PAUSE_CONTROL, phase) ? PAUSE_CONTROL[phase] : null;
    if (model.pauseSentIn !== phase) model.pauseSentIn = null;
    ui['btn-pause'].hidden = !control;
    if (control) ui['btn-pause'].textContent = control.label;
    ui['btn-pause'].disabled = model.pauseSentIn !== null;
  }

  function usePauseControl() {
    const phase = str(model.state.phase);
    if (!Object.hasOwn(PAUSE_CONTROL, phase) || model.pauseSentIn !== null) return;
    model.pauseSentIn = phase;
    ui['btn-pause'].disabled = true;
    send({ cmd: PAUSE_CONTROL[phase].cmd });
  }

  function renderVersion() {
    const v = model.version;
    const version = str(v.version);
    const latest = str(v.latest);
    let text;
    if (!version && !num(v.cliver)) {
      text = 'Cliente não instalado' + (latest ? ` → ${latest}` : '');
    } else if (latest && latest !== version) {
      text = `Cliente ${version || '?'} → ${latest}`;
    } else {
      text = `Cliente ${version || '?'}`;
    }
    ui['meta-client'].textContent = text;
  }

  function renderLauncherVersion() {
    ui['meta-launcher'].textContent = model.launcher ? `Launcher ${model.launcher}` : '';
  }

  function renderServer(ev) {
    const online = ev.online === true;
    const dot = el('span', online ? 'dot' : 'dot off');
    const text = el('span');
    text.id = 'server-text';
    if (online) {
      text.append('Online');
      if (typeof ev.players === 'number') {
        text.append(' · ', el('b', null, ev.players), ev.players === 1 ? ' jogador' : ' jogadores');
      }
    } else {
      text.append('Offline');
    }
    ui.server.replaceChildren(dot, text);
  }

  // ----------------------------------------------------------------- toasts

  function showToast(kind, text) {
    const k = kind === 'ok' || kind === 'error' ? kind : 'info';
    const toast = el('div', `toast ${k}`, str(text));
    ui.toasts.append(toast);
    while (ui.toasts.children.length > MAX_TOASTS) ui.toasts.firstElementChild.remove();
    setTimeout(() => toast.remove(), k === 'error' ? TOAST_MS.error : TOAST_MS.other);
  }

  // ------------------------------------------------------ entries and list

  // Release notes are often written as Markdown: a heading's "#" marks are
  // not part of the words a list row or the carousel shows.
  function noteLines(notes) {
    return str(notes)
      .split('**').join('')
      .split(/\r?\n/)
      .map((line) => line.trim().replace(/^#{1,6}(?:[ \t]+|$)/, '').replace(/[ \t]+#+$/, '').replace(/^[-*•][ \t]*/, ''))
      .filter((line) => line !== '');
  }

  function noteEntry(note) {
    const version = str(note.version);
    const cliver = num(note.cliver);
    const lines = noteLines(note.notes);
    const first = lines[0] || '';
    return {
      kind: 'patch',
      date: str(note.date),
      order: cliver,
      url: null,
      image: null,
      key: `patch-${cliver}`,
      cliver,
      slug: null,
      title: `Patch ${version}` + (first ? `: ${first}` : ''),
      heroTag: `Patch ${version}`,
      heroTitle: first || `Patch ${version}`,
      heroText: lines.slice(1).join(' '),
    };
  }

  function feedEntry(item) {
    const kind = kindOf(item.kind);
    const slug = str(item.slug) || null;
    return {
      kind,
      date: str(item.date),
      order: 0,
      url: str(item.url) || null,
      image: str(item.image) || null,
      key: slug,
      cliver: null,
      slug,
      title: str(item.title),
      heroTag: KINDS[kind].label,
      heroTitle: str(item.title),
      heroText: str(item.summary),
    };
  }

  const isOpenable = (e) => !!(e.slug || e.cliver !== null || e.url);

  function byDateThenOrder(a, b) {
    if (a.date !== b.date) return a.date < b.date ? 1 : -1;
    return b.order - a.order;
  }

  // The versions that have a post of kind patch ("patch-1.4.2"): such a post,
  // written for its release, stands in for the release's own notes entry, so
  // the release is listed once.
  function postedReleases() {
    const versions = new Set();
    for (const item of model.feed) {
      const slug = str(item.slug);
      if (kindOf(item.kind) === 'patch' && slug.startsWith('patch-')) versions.add(slug.slice('patch-'.length));
    }
    return versions;
  }

  function entriesFor(tab) {
    const posted = postedReleases();
    const notes = tab === 'home' || tab === 'patch' ? model.notes.filter((n) => !posted.has(str(n.version))) : [];
    const entries = notes.map(noteEntry);
    for (const item of model.feed) {
      const entry = feedEntry(item);
      const k = entry.kind;
      const belongs = tab === 'home' ||
        (tab === 'news' && (k === 'news' || k === 'warn')) ||
        (tab === 'events' && k === 'event') ||
        (tab === 'patch' && k === 'patch');
      if (belongs) entries.push(entry);
    }
    return entries.sort(byDateThenOrder);
  }

  function renderList() {
    const entries = entriesFor(model.tab);
    ui['feed-title'].textContent = TAB_TITLES[model.tab];
    ui.list.replaceChildren();
    if (entries.length === 0) {
      ui.list.append(el('p', 'empty', 'Nada por aqui ainda.'));
    }
    for (const entry of entries) {
      const row = el('div', 'row');
      row.append(el('span', 'date', dayMonth(entry.date)), el('span', 'title', entry.title));
      const tag = el('span');
      setTag(tag, entry.kind);
      row.append(tag);
      if (isOpenable(entry)) {
        row.classList.add('open');
        row.tabIndex = 0;
        row.addEventListener('click', () => openEntry(entry));
        row.addEventListener('keydown', (e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            openEntry(entry);
          }
        });
      }
      ui.list.append(row);
    }
    renderHero(model.tab === 'home' ? entries : []);
  }

  function selectTab(tab) {
    model.tab = tab;
    for (const button of ui.tabs.querySelectorAll('[data-tab]')) {
      button.classList.toggle('on', button.dataset.tab === tab);
    }
    model.heroIdx = 0;
    closePost(false);
    renderList();
    ui.list.scrollTop = 0; // another tab's list starts from the top
  }

  // --------------------------------------------------------------- carousel

  let heroTimer = null;

  function renderHero(entries) {
    const withImage = entries.filter((e) => e.image);
    model.hero = (withImage.length ? withImage : entries).slice(0, 3);
    if (model.heroIdx >= model.hero.length) model.heroIdx = 0;
    ui.hero.hidden = model.hero.length === 0;
    ui['hero-dots'].replaceChildren();
    if (model.hero.length > 1) {
      model.hero.forEach((entry, i) => {
        const dot = el('button', 'hero-dot');
        dot.type = 'button';
        dot.setAttribute('aria-label', `Destaque ${i + 1}`);
        dot.addEventListener('click', (e) => {
          e.stopPropagation();
          model.heroIdx = i;
          showHero();
          restartHeroTimer();
        });
        ui['hero-dots'].append(dot);
      });
    }
    if (model.hero.length) showHero();
    restartHeroTimer();
  }

  function showHero() {
    const entry = model.hero[model.heroIdx];
    if (!entry) return;
    setTag(ui['hero-tag'], entry.kind);
    ui['hero-tag'].textContent = entry.heroTag;
    ui['hero-title'].textContent = entry.heroTitle;
    ui['hero-text'].textContent = entry.heroText;
    if (entry.image) {
      // The cover goes into a CSS url(); these characters could break out of it.
      const address = entry.image.replace(/["\\\n\r\f()]/g, '');
      ui.hero.style.backgroundImage = `url("${address}"), url("${DEFAULT_ART}")`;
      ui.hero.classList.remove('no-cover');
    } else {
      ui.hero.style.backgroundImage = '';
      ui.hero.classList.add('no-cover');
    }
    ui.hero.classList.toggle('open', isOpenable(entry));
    [...ui['hero-dots'].children].forEach((dot, i) => dot.classList.toggle('on', i === model.heroIdx));
  }

  function restartHeroTimer() {
    if (heroTimer !== null) clearInterval(heroTimer);
    heroTimer = null;
    if (model.hero.length > 1) {
      heroTimer = setInterval(() => {
        if (document.hidden) return;
        model.heroIdx = (model.heroIdx + 1) % model.hero.length;
        showHero();
      }, HERO_MS);
    }
  }

  // ------------------------------------------------------------ events card

  // Today in São Paulo time, the day the feed's dates are given in.
  const SAO_PAULO_MS = -3 * 3600 * 1000;
  const today = () => new Date(Date.now() + SAO_PAULO_MS).toISOString().slice(0, 10);

  // "Próximos eventos": the events of today and later, the soonest first; an
  // event whose day has passed is no longer upcoming.
  function renderEventsCard() {
    const from = today();
    const events = model.feed
      .map(feedEntry)
      .filter((e) => e.kind === 'event' && e.date.slice(0, 10) >= from)
      .sort((a, b) => (a.date === b.date ? 0 : a.date < b.date ? -1 : 1))
      .slice(0, 3);
    ui.events.replaceChildren();
    if (events.length === 0) {
      ui.events.append(el('p', 'empty', 'Nenhum evento agendado.'));
      return;
    }
    for (const entry of events) {
      const row = el('div', 'ev-row');
      row.append(el('b', 'ev-date', dayMonth(entry.date)), el('span', 'ev-title', entry.title));
      if (isOpenable(entry)) {
        row.classList.add('open');
        row.addEventListener('click', () => openEntry(entry));
      }
      ui.events.append(row);
    }
  }

  // -------------------------------------------------------------- post view

  function openEntry(entry) {
    if (entry.cliver !== null) {
      openPost(entry, { cmd: 'open_note', cliver: entry.cliver });
    } else if (entry.slug) {
      openPost(entry, { cmd: 'open_post', slug: entry.slug });
    } else if (entry.url) {
      send({ cmd: 'open_url', url: entry.url });
    }
  }

  function openPost(entry, cmd) {
    const scroll = model.post ? model.post.scroll : ui.list.scrollTop;
    model.post = { key: entry.key, entry, state: 'loading', scroll, url: null };
    ui.feed.classList.add('reading');
    ui.post.hidden = false;
    showPost({ kind: entry.kind, title: entry.title, date: entry.date, url: null, state: 'loading', blocks: [] });
    send(cmd);
  }

  function onPost(ev) {
    const post = model.post;
    if (!post || str(ev.key) !== post.key) return;
    if (ev.state === 'loading' && post.state === 'ready') return;
    post.state = ev.state === 'ready' || ev.state === 'failed' ? ev.state : 'loading';
    post.url = post.state === 'ready' ? str(ev.url) || null : null;
    showPost({
      kind: str(ev.kind) || post.entry.kind,
      title: str(ev.title) || post.entry.title,
      date: str(ev.date) || post.entry.date,
      url: post.url,
      state: post.state,
      blocks: ev.blocks,
    });
  }

  function showPost(view) {
    setTag(ui['post-tag'], view.kind);
    ui['post-date'].textContent = fullDate(view.date);
    ui['post-title'].textContent = view.title;
    ui['post-site'].hidden = !view.url;
    ui['post-site'].title = view.url || '';
    const body = ui['post-body'];
    body.replaceChildren();
    body.scrollTop = 0;
    if (view.state === 'ready') {
      renderBlocks(body, view.blocks, 1);
    } else {
      body.append(el('p', 'muted', view.state === 'failed' ? 'Não foi possível abrir a notícia.' : 'Carregando…'));
    }
  }

  function closePost(restoreScroll) {
    const post = model.post;
    if (!post) return;
    model.post = null;
    ui.feed.classList.remove('reading');
    ui.post.hidden = true;
    ui['post-body'].replaceChildren();
    if (restoreScroll) ui.list.scrollTop = post.scroll;
  }

  // Renders the host's block tree. Nesting deeper than the limit is dropped,
  // so a hostile document cannot exhaust the stack or the layout engine.
  function renderBlocks(parent, blocks, depth) {
    if (depth > MAX_BLOCK_DEPTH || !Array.isArray(blocks)) return;
    for (const block of blocks) {
      const node = renderBlock(block, depth);
      if (node) parent.append(node);
    }
  }

  function renderBlock(b, depth) {
    if (!b || typeof b !== 'object') return null;
    switch (b.t) {
      case 'heading': {
        const level = Number.isInteger(b.level) ? Math.min(4, Math.max(1, b.level)) : 1;
        const h = el(`h${level}`);
        renderInlines(h, b.c, depth + 1);
        return h;
      }
      case 'para': {
        const p = el('p');
        renderInlines(p, b.c, depth + 1);
        return p;
      }
      case 'list': {
        const list = el(b.ordered === true ? 'ol' : 'ul');
        if (Array.isArray(b.items) && depth + 1 <= MAX_BLOCK_DEPTH) {
          for (const item of b.items) {
            const li = el('li');
            renderBlocks(li, item, depth + 1);
            list.append(li);
          }
        }
        return list;
      }
      case 'quote': {
        const q = el('blockquote');
        renderBlocks(q, b.c, depth + 1);
        return q;
      }
      case 'code': {
        const pre = el('pre');
        pre.append(el('code', null, str(b.s)));
        return pre;
      }
      case 'rule':
        return el('hr');
      default:
        return null;
    }
  }

  function renderInlines(parent, inlines, depth) {
    if (depth > MAX_BLOCK_DEPTH || !Array.isArray(inlines)) return;
    for (const inline of inlines) {
      const node = renderInline(inline, depth);
      if (node) parent.append(node);
    }
  }

  function isLocalImage(src) {
    return (src.startsWith('cache/news/') || src.startsWith('assets/')) && !src.includes('..');
  }

  function renderInline(n, depth) {
    if (!n || typeof n !== 'object') return null;
    switch (n.t) {
      case 'text':
        return document.createTextNode(str(n.s));
      case 'strong':
      case 'em': {
        const node = el(n.t === 'strong' ? 'strong' : 'em');
        renderInlines(node, n.c, depth + 1);
        return node;
      }
      case 'code':
        return el('code', null, str(n.s));
      case 'break':
        return el('br');
      case 'link': {
        const a = el('a');
        const href = str(n.href);
        a.href = '#';
        a.title = href;
        a.addEventListener('click', (e) => {
          e.preventDefault();
          if (href) send({ cmd: 'open_url', url: href });
        });
        renderInlines(a, n.c, depth + 1);
        return a;
      }
      case 'image': {
        const src = str(n.src);
        if (!isLocalImage(src)) return null;
        const img = el('img');
        img.alt = str(n.alt);
        img.draggable = false;
        img.addEventListener('error', () => { img.hidden = true; });
        img.src = src;
        return img;
      }
      default:
        return null;
    }
  }

  // ---------------------------------------------------------- options dialog

  const dialog = {
    wantOpen: false,
    open: false,
    saving: false,
    locked: false,
    lastResolutions: null,
    poll: null,
  };
  const form = {
    game: [...ui.modal.querySelectorAll('[data-k]')],
    prefs: [...ui.modal.querySelectorAll('[data-p]')],
    res: ui.modal.querySelector('[data-k="res_index"]'),
    mode: ui.modal.querySelector('[data-k="display_mode"]'),
    maxKbps: ui.modal.querySelector('[data-p="max_kbps"]'),
    onPlay: ui.modal.querySelector('[data-p="on_play"]'),
    dialogBox: ui.modal.querySelector('.dialog'),
  };

  const isFormLocked = () => model.gameRunning || model.readError !== null;

  function updateSliderOutput(input) {
    const out = input.parentElement.querySelector('output');
    if (out) out.textContent = input.value + (input.hasAttribute('data-pct') ? '%' : '');
  }

  function setFieldDisabled(control, disabled) {
    control.disabled = disabled;
    const field = control.closest('.field');
    if (field) field.classList.toggle('disabled', disabled);
  }

  function fillForm() {
    const settings = model.settings && typeof model.settings === 'object' ? model.settings : {};
    const resolutions = Array.isArray(settings.resolutions) ? settings.resolutions : [];
    const resJson = JSON.stringify(resolutions);
    if (resJson !== dialog.lastResolutions) {
      dialog.lastResolutions = resJson;
      form.res.replaceChildren();
      for (const r of resolutions) {
        if (!r || typeof r !== 'object') continue;
        const option = el('option', null, str(r.label));
        option.value = String(r.index);
        form.res.append(option);
      }
    }
    for (const control of form.game) {
      const value = settings[control.dataset.k];
      if (value === undefined || value === null) continue;
      if (control.type === 'checkbox') control.checked = value === true;
      else control.value = String(value);
    }
    const prefs = model.prefs && typeof model.prefs === 'object' ? model.prefs : {};
    const kbps = prefs.max_kbps;
    form.maxKbps.value = typeof kbps === 'number' && kbps > 0 ? String(kbps) : '';
    if (typeof prefs.on_play === 'string') form.onPlay.value = prefs.on_play;
    for (const input of ui.modal.querySelectorAll('input[type="range"]')) updateSliderOutput(input);
  }

  function applyResolutionLock() {
    const borderless = form.mode.value === 'borderless';
    setFieldDisabled(form.res, dialog.locked || borderless);
    form.res.title = borderless ? 'Sem bordas usa a área de trabalho' : '';
  }

  function applyLock() {
    dialog.locked = isFormLocked();
    for (const control of [...form.game, ...form.prefs]) setFieldDisabled(control, dialog.locked);
    ui['opt-lock'].hidden = !dialog.locked;
    ui['opt-lock'].textContent = model.readError !== null ? model.readError : LOCK_NOTE;
    ui['opt-save'].disabled = dialog.locked || dialog.saving;
    applyResolutionLock();
  }

  function readForm() {
    const settings = {};
    for (const control of form.game) {
      const key = control.dataset.k;
      if (control.type === 'checkbox') {
        settings[key] = control.checked;
      } else if (control.hasAttribute('data-bool')) {
        settings[key] = control.value === 'true';
      } else if (control.tagName === 'SELECT' && (control.value.trim() === '' || Number.isNaN(Number(control.value)))) {
        settings[key] = control.value;
      } else {
        settings[key] = Number(control.value);
      }
    }
    const raw = form.maxKbps.value;
    const kbps = Number(raw);
    const prefs = {
      on_play: form.onPlay.value,
      max_kbps: raw.trim() !== '' && Number.isFinite(kbps) && kbps > 0 ? Math.round(kbps) : null,
    };
    return { settings, prefs };
  }

  function requestDialog() {
    dialog.wantOpen = true;
    send({ cmd: 'settings_get' });
  }

  function openDialog() {
    dialog.wantOpen = false;
    dialog.open = true;
    closePost(false);
    ui.modal.hidden = false;
    fillForm();
    applyLock();
    if (dialog.poll !== null) clearInterval(dialog.poll);
    dialog.poll = setInterval(() => send({ cmd: 'settings_get' }), OPTIONS_POLL_MS);
    // The first enabled control, else Salvar; a locked form disables both, and
    // the focus must still move into the dialog for Tab to stay inside it.
    const first = [...form.game, ...form.prefs].find((control) => !control.disabled);
    const save = ui['opt-save'].disabled ? null : ui['opt-save'];
    const target = first || save || focusableInDialog()[0];
    if (target) target.focus();
  }

  function endSaving() {
    dialog.saving = false;
    ui['opt-save'].textContent = 'Salvar';
  }

  function closeDialog() {
    const wasOpen = dialog.open;
    ui.modal.hidden = true;
    dialog.wantOpen = false;
    dialog.open = false;
    if (dialog.saving) endSaving();
    if (dialog.poll !== null) clearInterval(dialog.poll);
    dialog.poll = null;
    if (wasOpen) ui['btn-settings'].focus();
  }

  function saveDialog() {
    if (!dialog.open || dialog.saving || ui['opt-save'].disabled) return;
    const { settings, prefs } = readForm();
    dialog.saving = true;
    ui['opt-save'].disabled = true;
    ui['opt-save'].textContent = 'Salvando…';
    send({ cmd: 'prefs_save', prefs });
    send({ cmd: 'settings_save', settings });
  }

  function onSettings(ev) {
    if (ev.settings !== undefined && ev.settings !== null) model.settings = ev.settings;
    if (ev.prefs !== undefined && ev.prefs !== null) model.prefs = ev.prefs;
    model.gameRunning = ev.game_running === true;
    model.readError = typeof ev.read_error === 'string' ? ev.read_error : null;
    if (dialog.saving) {
      // Only the answer to the save matters now; anything else would
      // overwrite what the player is saving.
      if (ev.saved === true) {
        endSaving();
        applyLock();
        closeDialog();
      }
      return;
    }
    if (dialog.wantOpen && !dialog.open) {
      openDialog();
      return;
    }
    if (dialog.open) {
      // The files may have changed while the form was locked (the game ran).
      if (dialog.locked && !isFormLocked()) fillForm();
      applyLock();
    }
  }

  function focusableInDialog() {
    const candidates = form.dialogBox.querySelectorAll('button, input, select, textarea, [tabindex]');
    return [...candidates].filter((node) => !node.disabled && node.tabIndex >= 0 && !node.hidden &&
      node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden');
  }

  function trapTab(e) {
    const nodes = focusableInDialog();
    if (nodes.length === 0) {
      e.preventDefault();
      return;
    }
    const index = nodes.indexOf(document.activeElement);
    if (e.shiftKey) {
      if (index <= 0) {
        e.preventDefault();
        nodes[nodes.length - 1].focus();
      }
    } else if (index === -1 || index === nodes.length - 1) {
      e.preventDefault();
      nodes[0].focus();
    }
  }

  // ----------------------------------------------------------------- events

  const handlers = {
    state(ev) {
      model.state = {
        phase: str(ev.phase),
        text: str(ev.text),
        done: num(ev.done),
        total: num(ev.total),
        speed_bps: num(ev.speed_bps),
        eta_s: typeof ev.eta_s === 'number' ? ev.eta_s : null,
      };
      renderProgress();
    },
    version(ev) {
      model.version = { version: str(ev.version) || null, cliver: num(ev.cliver), latest: str(ev.latest) || null };
      renderVersion();
      renderProgress();
    },
    status(ev) {
      renderServer(ev);
    },
    notes(ev) {
      model.notes = Array.isArray(ev.items) ? ev.items.filter((n) => n && typeof n === 'object') : [];
      renderList();
    },
    feed(ev) {
      model.feed = Array.isArray(ev.items) ? ev.items.filter((n) => n && typeof n === 'object') : [];
      renderList();
      renderEventsCard();
    },
    post(ev) {
      onPost(ev);
    },
    settings(ev) {
      onSettings(ev);
    },
    toast(ev) {
      showToast(ev.kind, ev.text);
      if (ev.kind === 'error' && dialog.saving) {
        endSaving();
        applyLock();
      }
    },
  };

  window.kel = {
    emit(ev) {
      try {
        const handler = ev && typeof ev.type === 'string' && Object.hasOwn(handlers, ev.type) ? handlers[ev.type] : null;
        if (handler) handler(ev);
      } catch (err) {
        console.error('kel: evento ignorado', err);
      }
    },
  };

  // --------------------------------------------------------------- controls

  function winY(e) {
    return e.clientY - ui.win.getBoundingClientRect().top;
  }

  function dragOnPress(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    send({ cmd: 'drag' });
  }

  function wire() {
    ui.dragzone.addEventListener('mousedown', dragOnPress);
    ui.logo.addEventListener('mousedown', dragOnPress);
    ui.modal.addEventListener('mousedown', (e) => {
      if (e.target === ui.modal && winY(e) < DRAG_STRIP_PX) dragOnPress(e);
    });
    ui['btn-min'].addEventListener('click', () => send({ cmd: 'minimize' }));
    ui['btn-close'].addEventListener('click', () => send({ cmd: 'close' }));
    ui['btn-play'].addEventListener('click', () => {
      if (!ui['btn-play'].disabled) send({ cmd: 'play' });
    });
    ui['btn-verify'].addEventListener('click', () => send({ cmd: 'verify' }));
    ui['btn-retry'].addEventListener('click', () => send({ cmd: 'retry' }));
    ui['btn-pause'].addEventListener('click', usePauseControl);
    ui['tab-site'].addEventListener('click', () => send({ cmd: 'open_url', url: SITE_URL }));
    for (const button of ui.tabs.querySelectorAll('[data-tab]')) {
      button.addEventListener('click', () => selectTab(button.dataset.tab));
    }
    ui.hero.addEventListener('click', () => {
      const entry = model.hero[model.heroIdx];
      if (entry) openEntry(entry);
    });
    ui['post-back'].addEventListener('click', () => closePost(true));
    ui['post-site'].addEventListener('click', () => {
      if (model.post && model.post.url) send({ cmd: 'open_url', url: model.post.url });
    });

    ui['btn-settings'].addEventListener('click', () => {
      if (dialog.open || dialog.wantOpen) closeDialog();
      else requestDialog();
    });
    ui['opt-x'].addEventListener('click', closeDialog);
    ui['opt-cancel'].addEventListener('click', closeDialog);
    ui['opt-save'].addEventListener('click', saveDialog);
    form.mode.addEventListener('change', applyResolutionLock);
    for (const input of ui.modal.querySelectorAll('input[type="range"]')) {
      input.addEventListener('input', () => updateSliderOutput(input));
    }

    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        if (dialog.open || dialog.wantOpen) closeDialog();
        else if (model.post) closePost(true);
      } else if (e.key === 'Tab' && dialog.open) {
        trapTab(e);
      }
    });

    if (native) {
      document.documentElement.classList.add('native');
      document.addEventListener('contextmenu', (e) => e.preventDefault());
      document.addEventListener('dragstart', (e) => e.preventDefault());
    }
  }

  // ------------------------------------------------------ browser simulator

  // Plays the launcher's demonstration in an ordinary browser, where there is
  // no host: the same sample data and sequences as the launcher's demo mode.
  function createSimulator(data, emit) {
    const TOTAL_BYTES = data.update.total_bytes;
    const APPLY_FILES = data.update.files;
    const VERIFY_FILES = data.verify.files;
    const FROM = data.update.from;
    const TO = data.update.to;
    const newsUrl = (slug) => `${SITE_URL}noticias/${slug}`;
    const notes = data.notes;
    const feed = data.feed.map((item) => ({ ...item, url: newsUrl(item.slug) }));
    const text = (s) => ({ t: 'text', s });
    const para = (...c) => ({ t: 'para', c });
    const article = JSON.parse(JSON.stringify(data.article), (key, value) =>
      (key === 'href' && value === '{site}' ? SITE_URL : value));
    const resolutions = [
      [640, 480], [800, 600], [1024, 768], [1280, 720], [1280, 800], [1280, 960], [1280, 1024], [1440, 900],
      [1600, 900], [1600, 1024], [1600, 1080], [1366, 768], [1680, 1050], [1920, 1080], [1920, 1200],
      [2560, 1080], [2560, 1440], [3440, 1440], [3840, 2160],
    ].map(([w, h], i) => ({ index: i + 1, label: `${w}x${h}` }));
    let settings = {
      res_index: 7, display_mode: 'window', sfx_volume: 60, music_volume: 35, brightness: 57,
      hardware_cursor: true, camera_rotation: false, camera_lock: false, dxt_textures: true, key_type: 0,
      view_distance: 1, hide_scenery: false, hide_effects: false, hide_skill_effects: false, show_fps: false,
      ui_scale_percent: 100,
    };
    let prefs = { on_play: 'minimize', max_kbps: null };
    let running = false;
    // The phase of the last state sent and the amounts of the last download
    // step; a pause asked for, and the steps a pause left.
    let phase = 'checking';
    let downloaded = { done: 0, total: 0 };
    let pauseWanted = false;
    let rest = null;

    const state = (phase, stateText, done = 0, total = 0, speed = 0, eta = null) =>
      ({ type: 'state', phase, text: stateText, done, total, speed_bps: speed, eta_s: eta });
    const version = (v, cliver) => ({ type: 'version', version: v, cliver, latest: TO.version });
    const toast = (kind, toastText) => ({ type: 'toast', kind, text: toastText });
    const gameRunning = () => location.hash.includes('jogo-aberto');
    const settingsEvent = (saved) => {
      const ev = { type: 'settings', settings: { ...settings, resolutions }, prefs: { ...prefs },
        game_running: saved ? false : gameRunning() };
      if (saved) ev.saved = true;
      return ev;
    };

    function updateSteps() {
      const steps = [[0, version(FROM.version, FROM.cliver)], [0, state('checking', phaseText('checking'))]];
      let done = 0;
      for (let i = 0; done < TOTAL_BYTES; i++) {
        const speed = Math.round(8000000 + 1500000 * Math.sin(i / 4));
        done = Math.min(TOTAL_BYTES, done + Math.round(speed / 10));
        const eta = Math.ceil((TOTAL_BYTES - done) / speed);
        steps.push([i === 0 ? 1200 : 100,
          state('downloading', `Baixando patch ${TO.version}`, done, TOTAL_BYTES, speed, eta)]);
      }
      for (let n = 1; n <= APPLY_FILES; n++) {
        steps.push([n === 1 ? 100 : 60, state('applying', `Aplicando patch ${TO.version}`, n, APPLY_FILES)]);
      }
      steps.push([60, version(TO.version, TO.cliver)], [0, state('ready', phaseText('ready'))]);
      return steps;
    }

    function verifySteps() {
      const steps = [];
      for (let i = 1; i <= 31; i++) {
        const done = i === 31 ? VERIFY_FILES : 61 * i;
        steps.push([i === 1 ? 0 : 100, state('verifying', 'Verificando arquivos', done, VERIFY_FILES)]);
      }
      steps.push([100, state('ready', phaseText('ready'))],
        [0, toast('ok', `Tudo certo: ${VERIFY_FILES} arquivos verificados.`)]);
      return steps;
    }

    // Sends each step's event after its delay; a second sequence is dropped
    // while one is playing. A pause wanted before the files are applied stops
    // it before its next step, keeping the rest.
    function spawn(steps) {
      if (running) return;
      running = true;
      pauseWanted = false;
      rest = null;
      let i = 0;
      const play = () => {
        while (i < steps.length) {
          if (pauseWanted && phase !== 'applying') {
            pauseWanted = false;
            running = false;
            phase = 'paused';
            rest = steps.slice(i);
            emit(state('paused', phaseText('paused'), downloaded.done, downloaded.total));
            return;
          }
          const ev = steps[i][1];
          if (ev.type === 'state') {
            phase = ev.phase;
            if (ev.phase === 'downloading') downloaded = { done: ev.done, total: ev.total };
          }
          emit(ev);
          i++;
          if (i < steps.length && steps[i][0] > 0) {
            setTimeout(play, steps[i][0]);
            return;
          }
        }
        running = false;
      };
      if (steps[0][0] > 0) setTimeout(play, steps[0][0]);
      else play();
    }

    // The host converts the notes' Markdown; here a headline written in bold
    // and "- " items are all the notes use.
    function noteBlocks(noteText) {
      const blocks = [];
      let bullets = null;
      for (const raw of noteText.split(/\r?\n/)) {
        const line = raw.trim();
        if (!line) continue;
        if (line.startsWith('- ')) {
          if (!bullets) {
            bullets = { t: 'list', ordered: false, items: [] };
            blocks.push(bullets);
          }
          bullets.items.push([para(text(line.slice(2)))]);
        } else {
          bullets = null;
          const bold = /^\*\*(.+)\*\*$/.exec(line);
          blocks.push(bold ? para({ t: 'strong', c: [text(bold[1])] }) : para(text(line.split('**').join(''))));
        }
      }
      return blocks;
    }

    function openPost(slug) {
      const item = feed.find((it) => it.slug === slug);
      const base = item
        ? { key: slug, kind: item.kind, title: item.title, date: item.date, url: item.url }
        : { key: slug, kind: 'news', title: 'Notícia de demonstração', date: '', url: null };
      emit({ type: 'post', ...base, state: 'loading', blocks: [] });
      setTimeout(() => emit({ type: 'post', ...base, state: 'ready', blocks: article }), 350);
    }

    function openNote(cliver) {
      const note = notes.find((n) => n.cliver === cliver);
      const key = `patch-${cliver}`;
      if (!note) {
        emit({ type: 'post', key, kind: 'patch', title: '', date: '', url: null, state: 'failed', blocks: [] });
        return;
      }
      emit({ type: 'post', key, kind: 'patch', title: `Notas do patch ${note.version}`, date: note.date, url: null,
        state: 'ready', blocks: noteBlocks(note.notes) });
    }

    const answers = {
      retry: () => spawn(updateSteps()),
      verify: () => spawn(verifySteps()),
      pause: () => {
        if (!running) return;
        if (phase === 'applying') emit(toast('info', 'A atualização já está sendo aplicada e não pode ser pausada.'));
        else if (phase === 'checking' || phase === 'downloading') pauseWanted = true;
      },
      resume: () => {
        if (!running && rest) spawn(rest);
      },
      play: () => emit(toast('info', 'Demonstração: o jogo não é iniciado.')),
      settings_get: () => emit(settingsEvent(false)),
      prefs_save: (c) => {
        if (c.prefs && typeof c.prefs === 'object') prefs = { on_play: c.prefs.on_play, max_kbps: c.prefs.max_kbps };
        emit(settingsEvent(false));
      },
      settings_save: (c) => {
        if (gameRunning()) {
          emit(toast('error', 'Feche o jogo para alterar as opções.'));
          return;
        }
        if (c.settings && typeof c.settings === 'object') settings = { ...settings, ...c.settings };
        emit(toast('ok', 'Opções salvas.'));
        emit(settingsEvent(true));
      },
      open_post: (c) => openPost(c.slug),
      open_note: (c) => openNote(c.cliver),
      open_url: (c) => emit(toast('info', `Abriria no navegador: ${c.url}`)),
      minimize: () => emit(toast('info', 'Demonstração no navegador: minimizar.')),
      close: () => emit(toast('info', 'Demonstração no navegador: fechar.')),
    };

    return {
      start() {
        emit({ type: 'status', online: true, players: 312 });
        emit({ type: 'notes', items: notes });
        emit({ type: 'feed', items: feed });
        spawn(updateSteps());
      },
      // Answers arrive after the command returns, as they would from a host.
      command(cmd) {
        const answer = Object.hasOwn(answers, cmd.cmd) ? answers[cmd.cmd] : null;
        if (answer) queueMicrotask(() => answer(cmd));
      },
    };
  }

  // ------------------------------------------------------------------ start

  wire();
  if (nativeMac) {
    ui.server.replaceChildren(el('span', 'server-none', 'Sem informação'));
    ui['btn-verify'].textContent = 'Verificar e reparar';
  }
  if (!native) model.launcher = '1.0.0';
  renderLauncherVersion();
  renderVersion();
  renderProgress();
  renderList();
  renderEventsCard();
  if (!native) {
    // The sample data is only needed without a host: loaded on demand.
    const script = document.createElement('script');
    script.src = 'demo.js';
    script.onload = () => {
      simulator = createSimulator(window.kelDemo, (ev) => window.kel.emit(ev));
      simulator.start();
    };
    document.head.append(script);
  }
})();
