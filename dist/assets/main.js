// The main window's page: sidebar navigation, the capture area, the card list
// with search and AI suggestions, and the asset head. Everything shown comes
// from commands; every change goes out as a command followed by a reload.
import {
  applyTexts,
  composing,
  currentLanguage,
  darkQuery,
  errorText,
  extensionOfType,
  extractTags,
  invoke,
  isDarkTheme,
  languageChoice,
  listen,
  lookupText,
  readAsDataUrl,
  setLanguageChoice,
  setThemeAttribute,
  setupLanguage,
  storeThemeChoice,
  themeChoice,
  trimText,
} from './shared.js';

const $ = (id) => document.getElementById(id);

// ---------- page state ----------

const PAGE_SIZE = 15;
const SEARCH_DELAY_MS = 120;
const TOAST_MS = 2800;

let currentFilter = '__all';
let assetList = [];
let lockedAssetIds = new Set();
let unlockedAssetIds = new Set();
let fragmentList = [];
let searchText = '';
let sourceFilter = 'all';
let currentPage = 1;
let editingId = null;
let linkRowOpen = false;
let pendingAttachments = [];
let aiConfig = null;
let dataFolder = '';

let toastTimer = null;
let searchTimer = null;

// ---------- helpers ----------

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// A keyed text, filled and escaped, ready for markup.
function tx(key, values) {
  return escapeHtml(lookupText(key, values));
}

// Sets a text box's height to that of its text, between its least height and
// `max` px (the style sheet's max-height bounds it too); beyond, it scrolls.
// With `growOnly` a box the user made taller keeps its height.
function fitHeight(box, max = Infinity, growOnly = false) {
  if (box.value === '' && !growOnly) {
    box.style.height = '';
    return;
  }
  const before = box.offsetHeight;
  const border = before - box.clientHeight;
  box.style.height = 'auto';
  let h = Math.min(box.scrollHeight + border, max);
  if (growOnly) h = Math.max(h, before);
  box.style.height = Math.ceil(h) + 'px';
}

function logFailure(what, e) {
  console.error(what, e);
}

// The separator that a folder path of the back end uses.
function separatorOf(path) {
  return path.includes('\\') ? '\\' : '/';
}

const RFC3339_RE = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/;

function parseTime(text) {
  const m = RFC3339_RE.exec(String(text));
  if (!m) return null;
  const ms = m[7] ? Number((m[7] + '00').slice(0, 3)) : 0;
  let utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], Math.min(+m[6], 59), ms);
  if (m[8] !== 'Z') {
    const sign = m[8][0] === '-' ? -1 : 1;
    utc -= sign * (Number(m[8].slice(1, 3)) * 60 + Number(m[8].slice(4, 6))) * 60000;
  }
  return new Date(utc);
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A short local time text; a text that is no timestamp is shown as it is.
export function relativeTime(text, now = new Date()) {
  const when = parseTime(text);
  if (!when) return String(text);
  const secs = (now.getTime() - when.getTime()) / 1000;
  if (secs < 60) return lookupText('time.now');
  if (secs < 3600) return lookupText('time.minAgo', { n: Math.floor(secs / 60) });
  if (sameDay(when, now)) {
    const two = (n) => String(n).padStart(2, '0');
    return lookupText('time.today', { t: two(when.getHours()) + ':' + two(when.getMinutes()) });
  }
  if (sameDay(when, new Date(now.getTime() - 86400000))) return lookupText('time.yesterday');
  const month = when.getMonth() + 1;
  const day = when.getDate();
  return currentLanguage() === 'en' ? month + '/' + day : month + '月' + day + '日';
}

// The time chips of the cards are all as wide as the widest text that
// relativeTime gives in either language (digits are all of one width), so
// the controls before them line up from card to card and no time is cut.
let timeChipsFitted = false;

function fitTimeChips() {
  if (timeChipsFitted) return;
  const forms = [];
  for (const lang of ['zh', 'en']) {
    forms.push(
      lookupText('time.now', undefined, lang),
      lookupText('time.minAgo', { n: 59 }, lang),
      lookupText('time.today', { t: '00:00' }, lang),
      lookupText('time.yesterday', undefined, lang),
    );
  }
  forms.push('12/30', '12月30日');
  const probe = document.createElement('span');
  probe.className = 'chip time time-probe';
  probe.setAttribute('aria-hidden', 'true');
  const text = document.createElement('span');
  probe.append(text);
  document.body.append(probe);
  let widest = 0;
  for (const form of forms) {
    text.textContent = form;
    widest = Math.max(widest, text.getBoundingClientRect().width);
  }
  probe.remove();
  if (widest === 0) return;
  document.documentElement.style.setProperty('--time-text-w', Math.ceil(widest) + 'px');
  timeChipsFitted = true;
}

const VIDEO_MARKERS = ['youtube.com', 'youtu.be', 'bilibili', 'b23.tv', 'douyin', 'tiktok', 'vimeo.com'];
const IMAGE_END_RE = /\.(png|jpg|jpeg|gif|webp|bmp|svg)(\?|$)/;

export function linkSourceType(link) {
  const l = String(link).toLowerCase();
  if (l.includes('.mp4') || l.includes('.mov') || l.includes('.webm')) return 'video';
  if (VIDEO_MARKERS.some((m) => l.includes(m))) return 'video';
  if (IMAGE_END_RE.test(l)) return 'image';
  return 'article';
}

export function linkHost(link) {
  try {
    const host = new URL(link).hostname;
    if (!host) return String(link);
    return host.startsWith('www.') ? host.slice(4) : host;
  } catch (e) {
    return String(link);
  }
}

// Each code point lower-cased on its own (so without the context rules of a
// whole-string lower-casing), joined.
function foldCase(s) {
  let out = '';
  for (const c of String(s)) out += c.toLowerCase();
  return out;
}

// The content escaped, with every case-insensitive literal occurrence of the
// search text wrapped in a mark. Both are compared lower-cased code point by
// code point; a lower-cased letter may be longer than the original ("İ" gives
// two), so the folded text keeps, for each of its units, where its code point
// starts in the content, and a match counts only when it begins and ends on
// whole code points. Each piece is escaped on its own.
export function highlightMatches(content, query = searchText) {
  const text = String(content);
  const needle = query ? foldCase(query) : '';
  if (!needle) return escapeHtml(text);
  let folded = '';
  const starts = [];
  let offset = 0;
  for (const c of text) {
    const low = c.toLowerCase();
    starts.push(offset);
    for (let k = 1; k < low.length; k++) starts.push(-1);
    folded += low;
    offset += c.length;
  }
  starts.push(offset);
  let out = '';
  let from = 0;
  let at = folded.indexOf(needle);
  while (at >= 0) {
    const end = at + needle.length;
    if (starts[at] >= 0 && starts[end] >= 0) {
      out += escapeHtml(text.slice(from, starts[at])) + '<mark class="hl">' + escapeHtml(text.slice(starts[at], starts[end])) + '</mark>';
      from = starts[end];
      at = folded.indexOf(needle, end);
    } else {
      at = folded.indexOf(needle, at + 1);
    }
  }
  return out + escapeHtml(text.slice(from));
}

function isHiddenAsset(id) {
  return lockedAssetIds.has(id) && !unlockedAssetIds.has(id);
}

// ---------- toast ----------

export function showToast(message, kind = 'ok') {
  const toast = $('toast');
  toast.className = kind;
  const icon = kind === 'error' ? 'ti-alert-triangle' : 'ti-check';
  toast.innerHTML = '<i class="ti ' + icon + '"></i><span>' + escapeHtml(String(message)) + '</span>';
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, TOAST_MS);
}

// ---------- theme ----------

function applyTheme(mode) {
  setThemeAttribute(mode);
  setThemeIcon(mode);
  storeThemeChoice(mode);
  for (const el of document.querySelectorAll('#theme-seg [data-mode]')) {
    el.classList.toggle('on', el.dataset.mode === mode);
  }
}

function setThemeIcon(mode) {
  const icon = isDarkTheme(mode) ? 'ti-sun' : 'ti-moon';
  $('theme-toggle').innerHTML = '<i class="ti ' + icon + '"></i>';
}

function nextTheme() {
  const mode = themeChoice();
  applyTheme(mode === 'system' ? 'dark' : mode === 'dark' ? 'light' : 'system');
}

// ---------- modal layers ----------
// The settings panel and the password dialog keep the keyboard while they
// show: everything behind the top one is inert (no focus, clicks or keys),
// Tab and Shift+Tab go round its own controls, Escape cancels it wherever the
// focus stands inside it, and closing it gives the focus back to where it was.

const modals = [];

function topModal() {
  return modals.length ? modals[modals.length - 1] : null;
}

function setInertBehind() {
  const top = topModal();
  for (const el of document.body.children) el.inert = top !== null && el !== top.layer;
}

// `layer` is the full-window overlay, `box` the dialog inside it, `cancel`
// what Escape does.
function openModal(layer, box, cancel) {
  const returnTo = document.activeElement;
  modals.push({ layer, box, cancel, returnTo });
  setInertBehind();
}

function closeModal(layer) {
  const i = modals.findIndex((m) => m.layer === layer);
  if (i < 0) return;
  const [m] = modals.splice(i, 1);
  setInertBehind();
  const back = m.returnTo;
  if (back && back !== document.body && back.isConnected && !back.closest('[inert]')) back.focus({ preventScroll: true });
  else if (topModal()) topModal().box.focus();
}

// The controls that Tab stops at inside `box`, in document order; of a group
// of radio buttons only the chosen one (or the first when none is).
function tabStops(box) {
  const all = [...box.querySelectorAll('button, input, select, textarea, [tabindex]')];
  return all.filter((el) => {
    if (el.disabled || el.tabIndex < 0 || el.getClientRects().length === 0) return false;
    if (el.type === 'radio' && !el.checked) {
      const group = all.filter((r) => r.type === 'radio' && r.name === el.name);
      if (group.some((r) => r.checked) || group[0] !== el) return false;
    }
    return true;
  });
}

function wireModalKeys() {
  // Bubble phase: the hotkey recorder takes its keys before this sees them.
  // WebKitGTK names Shift+Tab "Unidentified" (its key is ISO_Left_Tab): the
  // physical key tells.
  document.addEventListener('keydown', (e) => {
    const m = topModal();
    if (!m || composing(e)) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      m.cancel();
    } else if (e.key === 'Tab' || e.code === 'Tab') {
      e.preventDefault();
      const stops = tabStops(m.box);
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement);
      const step = e.shiftKey ? -1 : 1;
      const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
      stops[next].focus();
    }
  });
}

// ---------- password dialog ----------

let passwordAnswer = null;

// A modal with one masked field: the typed text, or null when cancelled.
// The confirming button says what confirming does (`confirmKey`, a key of
// the dictionary): unlock by default.
export function askPassword(prompt, confirmKey = 'lock.unlock') {
  if (passwordAnswer) passwordAnswer(null);
  const overlay = $('pw-overlay');
  const input = $('pw-input');
  $('pw-prompt').textContent = prompt;
  $('pw-cancel').textContent = lookupText('card.cancel');
  $('pw-ok').innerHTML = '<i class="ti ti-check"></i><span>' + tx(confirmKey) + '</span>';
  input.value = '';
  overlay.hidden = false;
  openModal(overlay, $('pw-dialog'), () => passwordAnswer && passwordAnswer(null));
  input.focus();
  return new Promise((resolve) => {
    passwordAnswer = (value) => {
      passwordAnswer = null;
      overlay.hidden = true;
      input.value = '';
      closeModal(overlay);
      resolve(value);
    };
  });
}

function wirePasswordDialog() {
  const input = $('pw-input');
  $('pw-ok').addEventListener('click', () => passwordAnswer && passwordAnswer(input.value));
  $('pw-cancel').addEventListener('click', () => passwordAnswer && passwordAnswer(null));
  $('pw-dialog').addEventListener('submit', (e) => e.preventDefault());
  // Enter in the field confirms; on a button it presses that button.
  input.addEventListener('keydown', (e) => {
    if (!passwordAnswer || e.key !== 'Enter') return;
    e.preventDefault();
    if (composing(e)) return;
    passwordAnswer(input.value);
  });
  $('pw-overlay').addEventListener('mousedown', (e) => {
    if (e.target === $('pw-overlay')) e.preventDefault();
  });
}

// ---------- app bar ----------

function appBarFolderText() {
  $('db-path-text').textContent = lookupText('appbar.local') + (dataFolder ? ' · ' + dataFolder : '');
}

// ---------- sidebar and views ----------

// `place` says where the list stands once it is drawn again (see renderList):
// by default a new list starts at its top and an unchanged one keeps its place.
async function refreshAll(place = 'auto') {
  await refreshSidebar();
  renderViewTitle();
  renderAssetHead();
  await loadList(place);
}

async function refreshSidebar() {
  assetList = await invoke('list_assets');
  lockedAssetIds = new Set(assetList.filter((a) => a.locked).map((a) => a.id));
  const all = await invoke('list_fragments', { filter: '__all' });
  $('count-all').textContent = String(all.length);
  $('count-unfiled').textContent = String(all.filter((f) => f.asset_id === null).length);
  // The entry that has the focus gets it back once the list is rebuilt.
  const focused = document.activeElement && document.activeElement.closest('#asset-list .nav-item');
  const focusedFilter = focused ? focused.dataset.filter : null;
  $('asset-list').innerHTML = assetList
    .map(
      (a) =>
        '<div class="nav-item asset" data-filter="asset:' + Number(a.id) + '" tabindex="0" role="button"><i class="ti ti-bulb"></i>' +
        '<span class="nav-text" title="' + escapeHtml(a.name) + '">' + escapeHtml(a.name) + '</span>' +
        (a.locked ? '<i class="ti ti-lock lock"></i>' : '') +
        '<span class="count">' + Number(a.count) + '</span></div>',
    )
    .join('');
  for (const item of document.querySelectorAll('.nav-item[data-filter]')) {
    const active = item.dataset.filter === currentFilter;
    item.classList.toggle('active', active);
    if (active) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
    item.onclick = () => navigate(item.dataset.filter);
  }
  if (focusedFilter !== null && document.activeElement === document.body) {
    const again = [...$('asset-list').children].find((el) => el.dataset.filter === focusedFilter);
    if (again) again.focus({ preventScroll: true });
  }
}

// Enter and Space press the element that stands for a button without being
// one (the sidebar's entries, a card's source chip and images).
function pressOnKeys(container, selector) {
  container.addEventListener('keydown', (e) => {
    if ((e.key !== 'Enter' && e.key !== ' ') || e.repeat) return;
    const el = e.target;
    if (!(el instanceof Element) || !el.matches(selector)) return;
    e.preventDefault();
    el.click();
  });
}

function navigate(filter) {
  currentFilter = filter;
  editingId = null;
  currentPage = 1;
  $('search').value = '';
  clearTimeout(searchTimer);
  unlockedAssetIds = new Set();
  refreshAll('top').catch((e) => logFailure('refresh failed', e));
}

function renderViewTitle() {
  let title;
  if (currentFilter === '__all') title = lookupText('nav.inbox');
  else if (currentFilter === '__unfiled') title = lookupText('nav.unfiled');
  else {
    const asset = assetList.find((a) => 'asset:' + a.id === currentFilter);
    title = asset ? asset.name : lookupText('nav.ideas');
  }
  $('view-title').textContent = title;
  // An asset's name may be cut at the right; the title holds it whole.
  if (currentFilter.startsWith('asset:')) $('view-title').title = title;
  else $('view-title').removeAttribute('title');
}

async function loadList(place = 'auto') {
  searchText = trimText($('search').value);
  fragmentList = searchText
    ? await invoke('search_fragments', { q: searchText })
    : await invoke('list_fragments', { filter: currentFilter });
  if (!searchText) sourceFilter = 'all';
  currentPage = 1;
  renderList(place);
}

function shownFragments() {
  return sourceFilter === 'all' ? fragmentList : fragmentList.filter((f) => f.source_type === sourceFilter);
}

// What the drawn list is: the view, the search, the chip, the language, the
// page, and the card on top.
let drawnList = null;

function listSignature(drawn) {
  return {
    what: [currentFilter, searchText, sourceFilter, currentLanguage(), currentPage].join('\n'),
    top: drawn.length ? Number(drawn[0].id) : null,
  };
}

// Where a refresh that nobody placed puts the list: a new list (another view,
// search, chip, language or page, or a new card on top) starts at its top; an
// open edit form stays where it stands; anything else keeps the offset.
function autoPlace(next) {
  if (!drawnList || drawnList.what !== next.what) return 'top';
  const edit = $('list').querySelector(':scope > .card-edit');
  if (edit) return { card: Number(edit.dataset.id) };
  return drawnList.top === next.top ? 'keep' : 'top';
}

// The ids of the drawn cards from `card` on, then those before it nearest
// first: when a card leaves the list, the next one takes its place.
function neighbourOrder(card) {
  const cards = [...$('list').querySelectorAll(':scope > .card')];
  const i = cards.indexOf(card);
  return [...cards.slice(i), ...cards.slice(0, i).reverse()].map((c) => Number(c.dataset.id));
}

function drawnCard(id) {
  return $('list').querySelector(':scope > .card[data-id="' + Number(id) + '"]');
}

function offsetInList(el) {
  return el.getBoundingClientRect().top - $('list').getBoundingClientRect().top;
}

// The card with `id` where it stands on screen now, or null.
function measureCard(id) {
  const card = drawnCard(id);
  return card ? { order: neighbourOrder(card), offset: offsetInList(card) } : null;
}

// Scrolls so that the first card of the anchor's order that is drawn stands
// where the anchor stood; false when none is drawn.
function putBack(anchor) {
  for (const id of anchor.order) {
    const card = drawnCard(id);
    if (!card) continue;
    $('list').scrollTop += offsetInList(card) - anchor.offset;
    return true;
  }
  return false;
}

// The control of a card that a redraw gives the focus back to.
// A control of the edit form gives it to the card's edit button once the form
// is closed.
const CARD_CONTROLS = ['.unlock-btn', '.more-btn', '.ai-btn', '.asset-select', '.edit-btn', '.del-btn', '.chip.src'];

function focusInList() {
  const el = document.activeElement;
  const card = el && $('list').contains(el) ? el.closest('.card') : null;
  if (!card) return null;
  let control = CARD_CONTROLS.find((sel) => el.matches(sel)) || null;
  if (el.closest('.card-edit')) control = '.edit-btn';
  else if (el.matches('.card-atts img')) control = '.card-atts img:nth-child(' + ([...el.parentNode.children].indexOf(el) + 1) + ')';
  return { order: neighbourOrder(card), control };
}

// The focus that a redraw took from the list goes back to the same control
// of the same card, else to the card that took its place, else to the
// capture box.
function restoreFocus(snap) {
  if (!snap || (document.activeElement && document.activeElement !== document.body)) return;
  for (const [k, id] of snap.order.entries()) {
    const card = drawnCard(id);
    if (!card) continue;
    const target = (k === 0 && snap.control && card.querySelector(snap.control)) || card;
    target.focus({ preventScroll: true });
    return;
  }
  $('capture-input').focus({ preventScroll: true });
}

// Draws the list from `fragmentList` and places it: `place` is 'top', 'keep'
// (the same scroll offset), 'auto' (autoPlace) or { card: id } (that card,
// or the one that takes its place, stays where it stands on screen).
function renderList(place = 'keep') {
  renderSearchBar();
  const shown = shownFragments();
  const list = $('list');
  const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  currentPage = Math.min(Math.max(currentPage, 1), pages);
  const start = (currentPage - 1) * PAGE_SIZE;
  const drawn = shown.slice(start, start + PAGE_SIZE);
  const next = listSignature(drawn);
  if (place === 'auto') place = autoPlace(next);
  const anchor = place && typeof place === 'object' ? measureCard(place.card) : null;
  const focus = focusInList();
  const offset = list.scrollTop;
  drawnList = next;
  if (shown.length === 0) {
    const text = searchText ? tx('search.noHit', { q: searchText }) : tx('list.empty');
    list.innerHTML = '<div class="empty"><i class="ti ti-bulb"></i><div>' + text + '</div></div>';
    $('pager').hidden = true;
    $('pager').innerHTML = '';
    restoreFocus(focus);
    return;
  }
  const draft = editDraft();
  fitTimeChips();
  list.innerHTML = drawn.map(renderCard).join('');
  wireCards(drawn, draft);
  renderPager(pages, shown.length);
  if (anchor ? !putBack(anchor) : place !== 'keep') list.scrollTop = 0;
  else if (!anchor) list.scrollTop = offset;
  restoreFocus(focus);
}

function renderPager(pages, count) {
  const pager = $('pager');
  if (pages <= 1) {
    pager.hidden = true;
    pager.innerHTML = '';
    return;
  }
  pager.innerHTML =
    '<button id="pg-prev" type="button" aria-label="' + tx('pager.prev') + '"' + (currentPage === 1 ? ' disabled' : '') +
    '><i class="ti ti-chevron-left"></i></button>' +
    '<span class="pg-info">' + tx('pager.info', { p: currentPage, n: pages, c: count }) + '</span>' +
    '<button id="pg-next" type="button" aria-label="' + tx('pager.next') + '"' + (currentPage === pages ? ' disabled' : '') +
    '><i class="ti ti-chevron-right"></i></button>';
  pager.hidden = false;
  $('pg-prev').onclick = () => {
    if (currentPage > 1) {
      currentPage -= 1;
      renderList('top');
    }
  };
  $('pg-next').onclick = () => {
    currentPage += 1;
    renderList('top');
  };
}

function wireSidebar() {
  $('new-asset-btn').addEventListener('click', () => {
    const row = $('new-asset-row');
    row.hidden = !row.hidden;
    if (!row.hidden) $('new-asset-input').focus();
  });
  $('new-asset-input').addEventListener('keydown', async (e) => {
    if (e.key === 'Escape') {
      $('new-asset-row').hidden = true;
      return;
    }
    if (e.key !== 'Enter' || composing(e)) return;
    e.preventDefault();
    const name = trimText(e.target.value);
    if (!name) return;
    try {
      await invoke('create_asset', { name });
      e.target.value = '';
      $('new-asset-row').hidden = true;
      await refreshAll();
    } catch (err) {
      showToast(errorText(err), 'error');
    }
  });
  $('settings-btn').addEventListener('click', () => openSettings());
  $('theme-toggle').addEventListener('click', nextTheme);
  pressOnKeys($('sidebar'), '.nav-item');
}

// ---------- buttons whose label changes for a moment ----------
// Such a button is as wide as the widest of its labels, so that the row
// around it never moves while it shows one of them.

const PASSING_LABELS = {
  'set-export': () => [lookupText('btn.exported'), lookupText('btn.exportFailShort')],
  'set-changeloc': () => [lookupText('btn.moving'), lookupText('btn.moved')],
  'asset-ai-summary': () => ['<i class="ti ti-loader"></i><span>' + tx('btn.generating') + '</span>'],
};

function holdWidth(btn, labels) {
  // Only a shown button in its normal state can be measured.
  if (btn.disabled || btn.getClientRects().length === 0) return;
  const own = btn.innerHTML;
  btn.style.minWidth = '';
  let widest = btn.getBoundingClientRect().width;
  for (const label of labels) {
    if (label.startsWith('<')) btn.innerHTML = label;
    else btn.textContent = label;
    widest = Math.max(widest, btn.getBoundingClientRect().width);
  }
  btn.innerHTML = own;
  btn.style.minWidth = Math.ceil(widest) + 'px';
  btn.dataset.heldFor = currentLanguage();
}

function holdButtonWidths(force = false) {
  for (const [id, labels] of Object.entries(PASSING_LABELS)) {
    const btn = $(id);
    if (force || btn.dataset.heldFor !== currentLanguage()) holdWidth(btn, labels());
  }
}

// ===== settings panel =====
// A modal layer over the page, filled anew from the back end at each opening:
// storage, data, appearance, AI, password lock and shortcut, then the version.

const MOVED_MS = 1800;
const DEFAULT_LOCAL_BASE_URL = 'http://localhost:11434/v1';

let activeHotkey = null;
let recording = false;

// Reads the current settings, fills the panel and shows it. A failing read
// skips the reads after it; the panel opens all the same.
async function openSettings() {
  try {
    assetList = await invoke('list_assets');
    dataFolder = await invoke('data_root');
    $('set-dbpath').textContent = dataFolder;
    activeHotkey = await invoke('active_hotkey');
    $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
    aiConfig = await invoke('get_ai_config');
    fillAiForm(aiConfig);
    showLockStatus(await invoke('lock_has_password'));
    $('set-version').textContent = 'Ferrowyn v' + (await invoke('app_version'));
  } catch (e) {
    logFailure('reading the settings failed', e);
  }
  fillExportScopes();
  markThemeSwitch(themeChoice());
  markLanguageSwitch();
  const overlay = $('settings-overlay');
  if (!overlay.hidden) return;
  overlay.hidden = false;
  openModal(overlay, $('settings-panel'), closeSettings);
  $('settings-panel').focus();
  holdButtonWidths();
}

// Hides the panel; nothing is saved. A running hotkey recorder ends.
function closeSettings() {
  stopRecorder();
  $('settings-overlay').hidden = true;
  closeModal($('settings-overlay'));
}

function markLanguageSwitch() {
  const choice = languageChoice();
  for (const el of document.querySelectorAll('#lang-seg [data-lang]')) {
    el.classList.toggle('on', el.dataset.lang === choice);
  }
}

function markThemeSwitch(mode) {
  for (const el of document.querySelectorAll('#theme-seg [data-mode]')) {
    el.classList.toggle('on', el.dataset.mode === mode);
  }
}

// The status line keeps its key, so a language switch redraws it.
function showLockStatus(isSet) {
  const el = $('lock-status');
  el.dataset.i18n = isSet === true ? 'lock.statusSet' : 'lock.statusNone';
  el.textContent = lookupText(el.dataset.i18n);
}

function fillExportScopes() {
  $('export-scope').innerHTML =
    '<option value="all">' + tx('export.all') + '</option>' +
    '<option value="unfiled">' + tx('export.unfiled') + '</option>' +
    assetList
      .map((a) => '<option value="' + Number(a.id) + '">' + escapeHtml(a.name) + '（' + Number(a.count) + '）</option>')
      .join('');
  $('export-scope').selectedIndex = 0;
}

// ----- storage -----

async function changeLocation() {
  const btn = $('set-changeloc');
  let label = null;
  try {
    const picked = await invoke('pick_folder');
    if (!picked) return;
    // The question names the folder that the move creates, with the
    // separator that the picked path uses.
    const question = lookupText('confirm.changeLoc', { path: picked })
      .split(picked + '\\Ferrowyn')
      .join(picked + separatorOf(picked) + 'Ferrowyn');
    if (!window.confirm(question)) return;
    label = btn.innerHTML;
    btn.disabled = true;
    btn.textContent = lookupText('btn.moving');
    const moved = await invoke('change_location', { newParent: picked });
    dataFolder = moved;
    $('set-dbpath').textContent = moved;
    appBarFolderText();
    await refreshAll();
    btn.textContent = lookupText('btn.moved');
    setTimeout(() => {
      btn.innerHTML = label;
      applyTexts(btn);
      btn.disabled = false;
    }, MOVED_MS);
  } catch (e) {
    if (label !== null) {
      btn.innerHTML = label;
      applyTexts(btn);
    }
    btn.disabled = false;
    showToast(lookupText('toast.changeLocFail', { e: errorText(e) }), 'error');
  }
}

async function openDataFolder(sub) {
  try {
    const root = String(await invoke('data_root'));
    await invoke('open_path', { path: sub ? root + separatorOf(root) + sub : root });
  } catch (e) {
    logFailure('opening the folder failed', e);
  }
}

// ----- data -----

async function exportFromSettings() {
  const btn = $('set-export');
  const text = btn.textContent;
  btn.disabled = true;
  try {
    const folder = await invoke('export_data', { scope: $('export-scope').value, format: $('export-format').value });
    await invoke('open_path', { path: folder });
    btn.textContent = lookupText('btn.exported');
  } catch (e) {
    logFailure('export failed', e);
    btn.textContent = lookupText('btn.exportFailShort');
  }
  setTimeout(() => {
    btn.textContent = text;
    applyTexts(btn);
    btn.disabled = false;
  }, MOVED_MS);
}

// ----- appearance -----

function switchLanguage(choice) {
  setLanguageChoice(choice);
  applyTexts();
  markLanguageSwitch();
  $('set-hotkey').textContent = recording ? lookupText('hotkey.press') : hotkeyDisplayText(activeHotkey);
  fillExportScopes();
  appBarFolderText();
  refreshAll().catch(ignoreFailure('refresh failed'));
}

// ----- AI -----

function chosenProvider() {
  const picked = document.querySelector('input[name="aimode"]:checked');
  return picked ? picked.value : null;
}

function setAiSwitch(on) {
  $('ai-enabled').classList.toggle('on', on);
  $('ai-enabled').setAttribute('aria-checked', on ? 'true' : 'false');
}

export function fillAiForm(config) {
  const c = config || {};
  setAiSwitch(c.enabled === true);
  for (const r of document.querySelectorAll('input[name="aimode"]')) r.checked = r.value === c.provider;
  const text = (v) => (typeof v === 'string' ? v : '');
  $('ai-ds-key').value = text(c.deepseek_api_key);
  $('ai-ds-model').value = text(c.deepseek_model);
  $('ai-local-base').value = text(c.local_base_url);
  $('ai-local-model').value = text(c.local_model);
  showProviderFields();
}

export function readAiForm() {
  return {
    enabled: $('ai-enabled').classList.contains('on'),
    provider: chosenProvider() || 'deepseek',
    deepseek_api_key: trimText($('ai-ds-key').value),
    deepseek_model: trimText($('ai-ds-model').value) || 'deepseek-chat',
    local_base_url: trimText($('ai-local-base').value) || DEFAULT_LOCAL_BASE_URL,
    local_model: trimText($('ai-local-model').value) || 'deepseek-r1:1.5b',
  };
}

function showProviderFields() {
  const mode = chosenProvider() || 'deepseek';
  for (const el of document.querySelectorAll('.ai-fields')) el.classList.toggle('show', el.dataset.mode === mode);
}

async function testAi() {
  const status = $('ai-status');
  status.className = 'ai-status';
  status.textContent = lookupText('ai.testing');
  try {
    const reply = await invoke('test_ai', { config: readAiForm() });
    status.textContent = lookupText('ai.testOk', { r: reply });
    status.className = 'ai-status ok';
  } catch (e) {
    status.textContent = errorText(e);
    status.className = 'ai-status err';
  }
}

async function saveAi() {
  const config = readAiForm();
  try {
    await invoke('set_ai_config', { config });
  } catch (e) {
    showToast(errorText(e), 'error');
    return;
  }
  aiConfig = config;
  renderAssetHead();
  renderList();
  showToast(lookupText('toast.aiSaved'));
}

// ----- password lock -----

async function setLockPassword() {
  try {
    let current = null;
    if ((await invoke('lock_has_password')) === true) {
      current = await askPassword(lookupText('lock.curPw'), 'card.save');
      if (current === null) return;
    }
    const next = await askPassword(lookupText('lock.newPw'), 'card.save');
    if (next === null || trimText(next) === '') return;
    await invoke('set_lock_password', { new: next, current });
    showLockStatus(true);
    showToast(lookupText('toast.lockSet'));
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

async function resetLock() {
  if (!window.confirm(lookupText('lock.resetConfirm'))) return;
  try {
    await invoke('reset_lock');
    unlockedAssetIds = new Set();
    showLockStatus(false);
    await refreshAll();
    showToast(lookupText('toast.lockReset'));
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

// ----- shortcut -----

export function hotkeyDisplayText(accel) {
  if (!accel) return lookupText('settings.hotkeyNone');
  return String(accel).replace('CmdOrCtrl', 'Ctrl').replace('Super', 'Win').split('+').join(' + ');
}

// A key press as an accelerator text, by the physical key: modifiers
// (CmdOrCtrl, Alt, Shift, in that order) and one key of the accepted set.
export function accelFromKeyEvent(e) {
  const mods = [];
  if (e.ctrlKey || e.metaKey) mods.push('CmdOrCtrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  const code = String(e.code || '');
  let key = null;
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (/^F([1-9]|1[0-2])$/.test(code)) key = code;
  else if (code === 'Space' || code === 'Enter') key = code;
  if (key === null || mods.length === 0) return null;
  return [...mods, key].join('+');
}

function onRecorderKey(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.key === 'Escape') {
    stopRecorder();
    return;
  }
  const accel = accelFromKeyEvent(e);
  if (accel === null) return;
  stopRecorder();
  applyHotkey(accel);
}

function startRecorder() {
  if (recording) return;
  recording = true;
  $('set-hotkey').textContent = lookupText('hotkey.press');
  document.addEventListener('keydown', onRecorderKey, true);
}

function stopRecorder() {
  if (!recording) return;
  recording = false;
  document.removeEventListener('keydown', onRecorderKey, true);
  $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
}

async function applyHotkey(accel) {
  try {
    await invoke('set_hotkey', { accel });
  } catch (e) {
    $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
    showToast(errorText(e), 'error');
    return;
  }
  activeHotkey = accel;
  $('set-hotkey').textContent = hotkeyDisplayText(accel);
  showToast(lookupText('toast.hotkeySet'));
}

function wireSettingsFrame() {
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-overlay').addEventListener('click', (e) => {
    if (e.target === $('settings-overlay')) closeSettings();
  });
  $('set-changeloc').addEventListener('click', () => changeLocation());
  $('set-openfolder').addEventListener('click', () => openDataFolder(null));
  $('set-opensnap').addEventListener('click', () => openDataFolder('.snapshots'));
  $('set-export').addEventListener('click', () => exportFromSettings());
  for (const el of document.querySelectorAll('#theme-seg [data-mode]')) {
    el.addEventListener('click', () => applyTheme(el.dataset.mode));
  }
  for (const el of document.querySelectorAll('#lang-seg [data-lang]')) {
    el.addEventListener('click', () => switchLanguage(el.dataset.lang));
  }
  $('ai-enabled').addEventListener('click', () => setAiSwitch(!$('ai-enabled').classList.contains('on')));
  for (const r of document.querySelectorAll('input[name="aimode"]')) r.addEventListener('change', showProviderFields);
  $('ai-test').addEventListener('click', () => testAi());
  $('ai-save').addEventListener('click', () => saveAi());
  $('lock-setpw').addEventListener('click', () => setLockPassword());
  $('lock-reset').addEventListener('click', () => resetLock());
  $('hotkey-record').addEventListener('click', () => startRecorder());
}

// ===== end of settings panel =====

// ---------- capture area ----------

function setLinkRowOpen(open) {
  linkRowOpen = open;
  $('capture-link-row').hidden = !open;
  $('link-btn').classList.toggle('on', open);
  if (open) $('capture-link').focus();
}

function insertAtCursor(box, text) {
  const len = box.value.length;
  const start = typeof box.selectionStart === 'number' ? box.selectionStart : len;
  const end = typeof box.selectionEnd === 'number' ? box.selectionEnd : start;
  box.setRangeText(text, start, end, 'end');
  box.focus();
  box.dispatchEvent(new Event('input'));
}

function currentAssetFilterId() {
  return currentFilter.startsWith('asset:') ? Number(currentFilter.slice(6)) : null;
}

async function saveCapture() {
  const input = $('capture-input');
  const content = trimText(input.value);
  const link = trimText($('capture-link').value);
  const images = pendingAttachments.slice();
  if (!content && images.length === 0) return;
  const args = { content, tags: extractTags(content), assetId: currentAssetFilterId() };
  if (images.length > 0) args.attachments = images.map((a) => a.path);
  if (link) {
    args.sourceUrl = link;
    args.sourceType = linkSourceType(link);
  }
  try {
    await invoke('add_fragment', args);
  } catch (e) {
    showToast(errorText(e), 'error');
    return;
  }
  input.value = '';
  input.style.height = '';
  $('capture-link').value = '';
  pendingAttachments = [];
  renderPendingAttachments();
  setLinkRowOpen(false);
  await refreshAll().catch((e) => logFailure('refresh failed', e));
}

async function addImage(file) {
  if (!file || !String(file.type).startsWith('image/')) return;
  try {
    const dataUrl = await readAsDataUrl(file);
    const data = dataUrl.slice(dataUrl.indexOf(',') + 1);
    const path = await invoke('save_attachment', { data, ext: extensionOfType(file.type) });
    pendingAttachments.push({ path, dataUrl });
    renderPendingAttachments();
  } catch (e) {
    console.error('save image failed', e);
  }
}

async function addImages(files) {
  for (const f of files) await addImage(f);
}

function renderPendingAttachments() {
  const box = $('capture-atts');
  if (pendingAttachments.length === 0) {
    box.hidden = true;
    box.innerHTML = '';
    return;
  }
  box.innerHTML = pendingAttachments
    .map(
      (a, i) =>
        '<div class="att-thumb"><img src="' + escapeHtml(a.dataUrl) + '" alt="">' +
        '<button class="att-del" type="button" aria-label="x" data-i="' + i + '"><i class="ti ti-x"></i></button></div>',
    )
    .join('');
  box.hidden = false;
  for (const btn of box.querySelectorAll('.att-del')) {
    btn.onclick = () => {
      pendingAttachments.splice(Number(btn.dataset.i), 1);
      renderPendingAttachments();
    };
  }
}

function wireCapture() {
  const input = $('capture-input');
  input.addEventListener('input', () => fitHeight(input));
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || composing(e)) return;
    e.preventDefault();
    saveCapture();
  });
  $('save-btn').addEventListener('click', () => saveCapture());
  $('link-btn').addEventListener('click', () => setLinkRowOpen(!linkRowOpen));
  $('capture-link').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      setLinkRowOpen(false);
    } else if (e.key === 'Enter' && !composing(e)) {
      e.preventDefault();
      saveCapture();
    }
  });
  $('tag-btn').addEventListener('click', () => insertAtCursor(input, '#'));
  $('photo-btn').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', async (e) => {
    const files = [...e.target.files];
    await addImages(files);
    e.target.value = '';
  });
  input.addEventListener('paste', (e) => {
    const items = e.clipboardData ? [...e.clipboardData.items] : [];
    const images = items.filter((it) => it.kind === 'file' && String(it.type).startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    addImages(images.map((it) => it.getAsFile()));
  });
  const capture = $('capture');
  capture.addEventListener('dragover', (e) => {
    e.preventDefault();
    capture.classList.add('drag');
  });
  capture.addEventListener('dragleave', (e) => {
    if (!capture.contains(e.relatedTarget)) capture.classList.remove('drag');
  });
  capture.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    capture.classList.remove('drag');
    addImages([...(e.dataTransfer ? e.dataTransfer.files : [])]);
  });
  // A file dropped beside the capture area must not replace the page.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
}

// ---------- cards ----------

const SOURCE_ICONS = { article: 'ti-article', video: 'ti-player-play', image: 'ti-photo' };

function renderCard(f) {
  const id = Number(f.id);
  if (f.id === editingId) {
    return (
      '<div class="card card-edit" data-id="' + id + '" tabindex="-1"><textarea class="edit-area"></textarea>' +
      '<div class="edit-bar"><button type="button" data-act="cancel">' + tx('card.cancel') + '</button>' +
      '<button type="button" class="primary" data-act="save">' + tx('card.save') + '</button></div></div>'
    );
  }
  if (f.asset_id !== null && isHiddenAsset(f.asset_id)) {
    return (
      '<div class="card locked-card" data-id="' + id + '" tabindex="-1"><div class="locked-row"><i class="ti ti-lock"></i>' +
      '<span>' + tx('lock.hidden') + '</span>' +
      '<button type="button" class="unlock-btn" data-asset="' + Number(f.asset_id) + '">' + tx('lock.unlock') + '</button></div></div>'
    );
  }
  const atts = f.attachments.length
    ? '<div class="card-atts">' + f.attachments.map((p) => '<img data-rel="' + escapeHtml(p) + '" alt="" tabindex="0" role="button">').join('') + '</div>'
    : '';
  const assetChip =
    f.asset_name !== null
      ? '<span class="chip asset" title="' + escapeHtml(f.asset_name) + '"><i class="ti ti-bulb"></i><span>' + escapeHtml(f.asset_name) + '</span></span>'
      : '<span class="chip"><i class="ti ti-circle-dashed"></i><span>' + tx('card.unfiled') + '</span></span>';
  const srcChip = f.source_url
    ? '<span class="chip src" data-url="' + escapeHtml(f.source_url) + '" title="' + escapeHtml(f.source_url) + '" tabindex="0" role="link">' +
      '<i class="ti ' + (SOURCE_ICONS[f.source_type] || 'ti-link') + '"></i><span>' + escapeHtml(linkHost(f.source_url)) + '</span></span>'
    : '';
  const tags = f.tags.map((tag) => '<span class="pill" title="#' + escapeHtml(tag) + '">#' + escapeHtml(tag) + '</span>').join(' ');
  const aiBtn =
    aiConfig && aiConfig.enabled === true
      ? '<button type="button" class="icon-btn ai-btn" title="' + tx('card.aiSuggest') + '" aria-label="' + tx('card.aiSuggest') + '"><i class="ti ti-sparkles"></i></button>'
      : '';
  const options =
    '<option value="">' + tx('card.unfiled') + '</option>' +
    assetList
      .map((a) => '<option value="' + Number(a.id) + '"' + (a.id === f.asset_id ? ' selected' : '') + '>' + escapeHtml(a.name) + '</option>')
      .join('');
  return (
    '<div class="card" data-id="' + id + '" tabindex="-1">' +
    '<div class="content-wrap collapsed"><div class="content clamp">' + highlightMatches(f.content) + '</div>' +
    '<button type="button" class="more-btn" hidden>' + tx('card.expand') + '</button></div>' +
    atts +
    '<div class="card-meta">' + assetChip + srcChip +
    '<div class="meta-right"><span class="tags">' + tags + '</span><span class="card-ctrls">' + aiBtn +
    '<select class="asset-select" title="' + tx('card.fileInto') + '" aria-label="' + tx('card.fileInto') + '">' + options + '</select>' +
    '<button type="button" class="icon-btn edit-btn" title="' + tx('card.edit') + '" aria-label="' + tx('card.edit') + '"><i class="ti ti-pencil"></i></button>' +
    '<button type="button" class="icon-btn del-btn" title="' + tx('card.delete') + '" aria-label="' + tx('card.delete') + '"><i class="ti ti-trash"></i></button>' +
    '<span class="chip time"><i class="ti ti-clock"></i><span>' + escapeHtml(relativeTime(f.created_at)) + '</span></span>' +
    '</span></div></div></div>'
  );
}

// What the user has typed into the edit form of `editingId`, as it stands
// now, so that a redraw of the list (a refresh after a quick capture) gives
// the form back unchanged: text, selection, scroll, height and focus.
function editDraft() {
  const area = $('list').querySelector('.card-edit .edit-area');
  if (!area || editingId === null || Number(area.closest('.card').dataset.id) !== Number(editingId)) return null;
  return {
    id: Number(editingId),
    value: area.value,
    start: area.selectionStart,
    end: area.selectionEnd,
    direction: area.selectionDirection,
    scrollTop: area.scrollTop,
    height: area.style.height,
    focused: document.activeElement === area,
  };
}

function ignoreFailure(what) {
  return (e) => logFailure(what, e);
}

function wireCards(drawn, draft = null) {
  const byId = new Map(drawn.map((f) => [Number(f.id), f]));
  for (const card of $('list').querySelectorAll('.card')) {
    const f = byId.get(Number(card.dataset.id));
    if (!f) continue;
    if (card.classList.contains('locked-card')) {
      const btn = card.querySelector('.unlock-btn');
      btn.onclick = () => unlockFromCard(Number(btn.dataset.asset), Number(f.id));
      continue;
    }
    if (card.classList.contains('card-edit')) {
      wireEditForm(card, f, draft && draft.id === Number(f.id) ? draft : null);
      continue;
    }
    wireNormalCard(card, f);
  }
}

// The tallest the edit box grows to: the whole form stays inside the list.
function editAreaBound(card, area) {
  return Math.max(60, $('list').clientHeight - (card.offsetHeight - area.offsetHeight) - 4);
}

function wireEditForm(card, f, draft) {
  const area = card.querySelector('.edit-area');
  area.addEventListener('input', () => fitHeight(area, editAreaBound(card, area), true));
  if (draft) {
    area.value = draft.value;
    if (draft.height) area.style.height = draft.height;
    // Focus stays where the user has it (the capture area, for one).
    if (draft.focused) area.focus();
    area.setSelectionRange(draft.start, draft.end, draft.direction);
    area.scrollTop = draft.scrollTop;
  } else {
    area.value = f.content;
    fitHeight(area, editAreaBound(card, area));
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }
  card.querySelector('[data-act="cancel"]').onclick = () => {
    editingId = null;
    renderList({ card: f.id });
  };
  card.querySelector('[data-act="save"]').onclick = async () => {
    const content = trimText(area.value);
    if (!content) return;
    try {
      await invoke('update_fragment', { id: f.id, content, tags: extractTags(content) });
    } catch (e) {
      logFailure('update failed', e);
      return;
    }
    editingId = null;
    await refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
}

function wireNormalCard(card, f) {
  const wrap = card.querySelector('.content-wrap');
  const content = card.querySelector('.content');
  const more = card.querySelector('.more-btn');
  if (content.scrollHeight - content.clientHeight > 2) {
    more.hidden = false;
    more.onclick = () => {
      const collapsed = wrap.classList.toggle('collapsed');
      content.classList.toggle('clamp', collapsed);
      more.textContent = lookupText(collapsed ? 'card.expand' : 'card.collapse');
    };
  } else {
    content.classList.remove('clamp');
    wrap.classList.remove('collapsed');
  }

  card.querySelector('.asset-select').onchange = async (e) => {
    const v = e.target.value;
    try {
      await invoke('set_fragment_asset', { id: f.id, assetId: v === '' ? null : Number(v) });
    } catch (err) {
      logFailure('filing failed', err);
      return;
    }
    await refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
  card.querySelector('.edit-btn').onclick = () => {
    editingId = f.id;
    renderList({ card: f.id });
  };
  card.querySelector('.del-btn').onclick = async () => {
    try {
      await invoke('delete_fragment', { id: f.id });
    } catch (e) {
      logFailure('delete failed', e);
      return;
    }
    await refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
  const ai = card.querySelector('.ai-btn');
  if (ai) {
    ai.onclick = () => {
      const current = fragmentList.find((x) => x.id === f.id);
      if (current) showAiSuggestion(card, current);
    };
  }
  const src = card.querySelector('.chip.src');
  if (src) src.onclick = () => invoke('open_path', { path: f.source_url }).catch(ignoreFailure('open failed'));
  for (const img of card.querySelectorAll('.card-atts img')) {
    const rel = img.dataset.rel;
    invoke('read_attachment', { rel })
      .then((url) => {
        img.src = url;
      })
      .catch(ignoreFailure('read image failed'));
    img.onclick = () => openAttachment(rel);
  }
}

async function openAttachment(rel) {
  try {
    const root = await invoke('data_root');
    const sep = separatorOf(root);
    await invoke('open_path', { path: root + sep + rel.split('/').join(sep) });
  } catch (e) {
    logFailure('open failed', e);
  }
}

async function unlockFromCard(assetId, cardId) {
  const pw = await askPassword(lookupText('lock.enterPw'));
  if (pw === null) return;
  let ok;
  try {
    ok = await invoke('verify_lock', { pw });
  } catch (e) {
    logFailure('verify failed', e);
    return;
  }
  if (ok === true) {
    unlockedAssetIds.add(assetId);
    await refreshAll({ card: cardId }).catch(ignoreFailure('refresh failed'));
  } else {
    showToast(lookupText('lock.wrong'), 'error');
  }
}

function showAiSuggestion(card, f) {
  let box = card.querySelector('.ai-suggest');
  if (!box) {
    box = document.createElement('div');
    box.className = 'ai-suggest';
    card.querySelector('.content-wrap').after(box);
  }
  box.innerHTML = '<div class="thinking"><i class="ti ti-loader"></i><span>' + tx('ai.thinking') + '</span></div>';
  invoke('ai_suggest', { content: f.content, assets: assetList.map((a) => a.name) }).then(
    (sg) => fillSuggestion(box, f, sg),
    (e) => {
      box.innerHTML =
        '<div class="ai-sg-row err"><i class="ti ti-alert-triangle"></i><span>' + escapeHtml(errorText(e)) + '</span></div>' +
        '<div class="ai-sg-row"><div class="ai-sg-actions"><button type="button" data-close>' + tx('ai.close') + '</button></div></div>';
      box.querySelector('[data-close]').onclick = () => box.remove();
    },
  );
}

function fillSuggestion(box, f, sg) {
  const tags = Array.isArray(sg.tags) ? sg.tags : [];
  const asset = typeof sg.asset === 'string' ? sg.asset : null;
  const tagMarkup = tags.length
    ? tags.map((tag) => '<span class="pill-ai" title="' + escapeHtml(tag) + '"><i class="ti ti-sparkles"></i><span>' + escapeHtml(tag) + '</span></span>').join(' ')
    : '<span class="muted">' + tx('ai.noTags') + '</span>';
  const assetMarkup = asset !== null
    ? '<span class="ai-sg-asset" title="' + escapeHtml(asset) + '"><i class="ti ti-bulb"></i><span>' + tx('ai.fileInto', { a: asset }) + '</span></span>'
    : '<span class="muted">' + tx('ai.noAsset') + '</span>';
  box.innerHTML =
    '<div class="ai-sg-row">' + tagMarkup + ' ' + assetMarkup + '</div>' +
    '<div class="ai-sg-row"><span class="muted">' + tx('ai.pending') + '</span><div class="ai-sg-actions">' +
    '<button type="button" class="primary" data-acc>' + tx('ai.accept') + '</button>' +
    '<button type="button" data-ign>' + tx('ai.ignore') + '</button></div></div>';
  box.querySelector('[data-ign]').onclick = () => box.remove();
  box.querySelector('[data-acc]').onclick = () => acceptSuggestion(f, tags, asset);
}

async function acceptSuggestion(f, tags, assetName) {
  try {
    const merged = [...new Set([...f.tags, ...tags])];
    await invoke('update_fragment', { id: f.id, content: f.content, tags: merged });
    if (assetName !== null) {
      let asset = assetList.find((a) => a.name === assetName);
      if (!asset) asset = await invoke('create_asset', { name: assetName });
      await invoke('set_fragment_asset', { id: f.id, assetId: asset.id });
    }
    await refreshAll({ card: f.id });
    showToast(lookupText('ai.accepted'));
  } catch (e) {
    logFailure('accept failed', e);
  }
}

// ---------- search ----------

function renderSearchBar() {
  const bar = $('search-bar');
  if (!searchText) {
    bar.hidden = true;
    bar.innerHTML = '';
    return;
  }
  const counts = { all: fragmentList.length, article: 0, image: 0, video: 0 };
  for (const f of fragmentList) {
    if (f.source_type === 'article' || f.source_type === 'image' || f.source_type === 'video') counts[f.source_type] += 1;
  }
  const chip = (src, key) =>
    '<button type="button" class="schip' + (sourceFilter === src ? ' on' : '') + '" data-src="' + src + '">' +
    tx(key) + ' ' + counts[src] + '</button>';
  bar.innerHTML =
    '<div class="schips">' + chip('all', 'search.all') + chip('article', 'search.article') + chip('image', 'search.image') +
    chip('video', 'search.video') + '</div>' +
    '<span class="scount">' + tx('search.count', { n: shownFragments().length }) + '</span>';
  bar.hidden = false;
  for (const el of bar.querySelectorAll('.schip')) {
    el.onclick = () => {
      sourceFilter = el.dataset.src;
      currentPage = 1;
      renderList('top');
    };
  }
}

function wireSearch() {
  $('search').addEventListener('input', () => {
    editingId = null;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      loadList().catch(ignoreFailure('search failed'));
    }, SEARCH_DELAY_MS);
  });
}

// ---------- asset head ----------

let summaryRunning = false;

function currentAssetId() {
  const n = Number($('asset-summary').dataset.assetId || '');
  return Number.isInteger(n) && n > 0 ? n : 0;
}

function renderAssetHead() {
  const head = $('asset-head');
  const summary = $('asset-summary');
  if (!currentFilter.startsWith('asset:')) {
    head.hidden = true;
    summary.dataset.assetId = '';
    return;
  }
  const id = Number(currentFilter.slice(6));
  const asset = assetList.find((a) => a.id === id);
  const hidden = isHiddenAsset(id);
  head.hidden = false;
  // A refresh while the user types into this asset's summary keeps the text.
  const typing = document.activeElement === summary && summary.dataset.assetId === String(id) && !summary.readOnly;
  summary.readOnly = hidden;
  // A read-only box invites no typing: no placeholder while the asset is hidden.
  summary.placeholder = hidden ? '' : lookupText('detail.summaryPh');
  if (!typing || hidden) summary.value = hidden ? '' : asset ? asset.summary : '';
  summary.dataset.assetId = String(id);
  const stats = lookupText('detail.stats', {
    n: asset ? asset.count : 0,
    t: asset ? relativeTime(asset.updated_at) : '—',
  });
  $('asset-stats').innerHTML = '<i class="ti ti-bulb"></i><span>' + escapeHtml(stats) + '</span>';
  $('asset-ai-summary').hidden = !(aiConfig && aiConfig.enabled === true && !hidden);
  holdButtonWidths();
  $('asset-rename').hidden = false;
  $('asset-delete').hidden = false;
  const lock = $('asset-lock');
  lock.hidden = !asset;
  if (asset) {
    lock.innerHTML = asset.locked
      ? '<i class="ti ti-lock-open-2"></i><span>' + tx('lock.unlockAsset') + '</span>'
      : '<i class="ti ti-lock"></i><span>' + tx('lock.lock') + '</span>';
  }
}

async function saveSummaryOnBlur() {
  const summary = $('asset-summary');
  const id = currentAssetId();
  if (id === 0 || summary.readOnly) return;
  const text = summary.value;
  try {
    await invoke('update_asset_summary', { id, summary: text });
  } catch (e) {
    logFailure('summary save failed', e);
    return;
  }
  keepSummary(id, text);
}

// The entries of a large reply come frozen (the bridge shares them between
// replies): the saved summary goes into a copy of the asset's entry.
function keepSummary(id, text) {
  assetList = assetList.map((a) => (a.id === id ? { ...a, summary: text } : a));
}

async function runAiSummary() {
  const id = currentAssetId();
  if (id === 0 || summaryRunning) return;
  const btn = $('asset-ai-summary');
  const label = btn.innerHTML;
  summaryRunning = true;
  btn.disabled = true;
  btn.innerHTML = '<i class="ti ti-loader"></i><span>' + tx('btn.generating') + '</span>';
  try {
    const text = await invoke('ai_summary', { assetId: id });
    const box = $('asset-summary');
    if (box.dataset.assetId === String(id) && !box.readOnly) box.value = text;
    await invoke('update_asset_summary', { id, summary: text });
    keepSummary(id, text);
    showToast(lookupText('toast.summaryOk'));
  } catch (e) {
    showToast(errorText(e), 'error');
  } finally {
    summaryRunning = false;
    btn.disabled = false;
    btn.innerHTML = label;
  }
}

async function exportAsset() {
  const id = currentAssetId();
  if (id === 0) return;
  try {
    const folder = await invoke('export_data', { scope: String(id), format: 'md' });
    await invoke('open_path', { path: folder });
  } catch (e) {
    showToast(lookupText('toast.exportFail', { e: errorText(e) }), 'error');
  }
}

async function toggleAssetLock() {
  const id = currentAssetId();
  if (id === 0) return;
  const asset = assetList.find((a) => a.id === id);
  try {
    if (asset && asset.locked) {
      const pw = await askPassword(lookupText('lock.enterPw'), 'lock.unlockAsset');
      if (pw === null) return;
      if ((await invoke('verify_lock', { pw })) !== true) {
        showToast(lookupText('lock.wrong'), 'error');
        return;
      }
      await invoke('set_asset_locked', { id, locked: false });
    } else {
      if ((await invoke('lock_has_password')) !== true) {
        showToast(lookupText('lock.needPw'), 'error');
        return;
      }
      await invoke('set_asset_locked', { id, locked: true });
    }
    unlockedAssetIds.delete(id);
    await refreshAll();
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

async function renameAsset() {
  const id = currentAssetId();
  if (id === 0) return;
  const asset = assetList.find((a) => a.id === id);
  const answer = window.prompt(lookupText('rename.title'), asset ? asset.name : '');
  if (answer === null) return;
  const name = trimText(answer);
  if (!name) return;
  try {
    await invoke('rename_asset', { id, name });
    await refreshAll();
    showToast(lookupText('toast.renameOk', { name }));
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

async function deleteAsset() {
  const id = currentAssetId();
  if (id === 0) return;
  const asset = assetList.find((a) => a.id === id);
  if (!window.confirm(lookupText('confirm.deleteAsset', { name: asset ? asset.name : '' }))) return;
  try {
    await invoke('delete_asset', { id });
    currentFilter = '__all';
    editingId = null;
    unlockedAssetIds = new Set();
    await refreshAll();
  } catch (e) {
    showToast(lookupText('toast.deleteFail', { e: errorText(e) }), 'error');
  }
}

function wireAssetHead() {
  $('asset-summary').addEventListener('blur', () => saveSummaryOnBlur());
  $('asset-ai-summary').addEventListener('click', () => runAiSummary());
  $('asset-export').addEventListener('click', () => exportAsset());
  $('asset-lock').addEventListener('click', () => toggleAssetLock());
  $('asset-rename').addEventListener('click', () => renameAsset());
  $('asset-delete').addEventListener('click', () => deleteAsset());
}

// ---------- start-up ----------

async function start() {
  wireModalKeys();
  wirePasswordDialog();
  wireSidebar();
  wireSettingsFrame();
  wireCapture();
  wireSearch();
  pressOnKeys($('list'), '.chip.src, .card-atts img');
  wireAssetHead();
  applyTheme(themeChoice());
  darkQuery.addEventListener('change', () => setThemeIcon(themeChoice()));
  listen('thoughts-changed', () => {
    refreshAll().catch(ignoreFailure('refresh failed'));
  });

  setupLanguage();
  applyTexts();
  try {
    const db = String(await invoke('db_location'));
    const cut = Math.max(db.lastIndexOf('\\'), db.lastIndexOf('/'));
    dataFolder = cut >= 0 ? db.slice(0, cut) : db;
  } catch (e) {
    dataFolder = '';
  }
  appBarFolderText();
  try {
    aiConfig = await invoke('get_ai_config');
  } catch (e) {
    aiConfig = { enabled: false };
  }
  markLanguageSwitch();
  await refreshAll().catch(ignoreFailure('refresh failed'));
}

start();
