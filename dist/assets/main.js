// The main window's page: sidebar navigation, the capture area, the card list
// with search, and the asset head. Everything shown comes from commands;
// every change goes out as a command followed by a reload. The settings panel
// (settings.js), the cards (cards.js) and the AI suggestion box
// (suggestion.js) are modules of their own that work on this page's state.
import {
  applyTexts,
  boundDrop,
  composing,
  currentLanguage,
  darkQuery,
  dropLimitText,
  errorText,
  escapeHtml,
  extractTags,
  dropThumbnails,
  fitHeight,
  ignoreFailure,
  imageSavesDone,
  invoke,
  isDarkTheme,
  listen,
  logFailure,
  lookupText,
  onPasteRefused,
  relativeTime,
  saveImages,
  setThemeAttribute,
  setupLanguage,
  storeThemeChoice,
  themeChoice,
  thumbImage,
  trimText,
  tx,
} from './shared.js';
import { connectCards, editDraft, fillBeforeFocus, measureCards, renderCard, wireCards } from './cards.js';
import { connectSettings, markLanguageSwitch, openSettings, wireSettingsFrame } from './settings.js';
import { connectSuggestions } from './suggestion.js';

const $ = (id) => document.getElementById(id);

// ---------- page state ----------

const PAGE_SIZE = 15;
const SEARCH_DELAY_MS = 120;
const TOAST_MS = 2800;

// What the settings panel, the cards and the suggestion box read and change
// as well; the rest of the state is the page's own.
const state = {
  assetList: [],
  unlockedAssetIds: new Set(),
  fragmentList: [],
  searchText: '',
  editingId: null,
  aiConfig: null,
  dataFolder: '',
};

let currentFilter = '__all';
let lockedAssetIds = new Set();
let sourceFilter = 'all';
let currentPage = 1;
let linkRowOpen = false;
let pendingAttachments = [];

let toastTimer = null;
let searchTimer = null;

// The page as its modules see it: the shared state and the views and dialogs
// they redraw or open. Handed to each of them before anything is wired.
const page = {
  state,
  refreshAll,
  renderList,
  renderAssetHead,
  appBarFolderText,
  applyTheme,
  holdButtonWidths,
  setBusy,
  isBusy,
  isHiddenAsset,
  showToast,
  askPassword,
  openModal,
  closeModal,
};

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
      lookupText('time.date', { m: 12, d: 30 }, lang),
    );
  }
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

function isHiddenAsset(id) {
  return lockedAssetIds.has(id) && !state.unlockedAssetIds.has(id);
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

// Without a modal layer Tab goes round the page: from the last stop to the
// first and back, so that the focus never leaves the controls for the page's
// body on its way round.
function wrapPageTab(e) {
  const stops = tabStops(document.body);
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  if (e.shiftKey ? at !== 0 : at !== stops.length - 1) return;
  e.preventDefault();
  stops[e.shiftKey ? stops.length - 1 : 0].focus();
}

function wireModalKeys() {
  // Bubble phase: the hotkey recorder takes its keys before this sees them.
  // WebKitGTK names Shift+Tab "Unidentified" (its key is ISO_Left_Tab): the
  // physical key tells.
  document.addEventListener('keydown', (e) => {
    const m = topModal();
    if (composing(e)) return;
    if (!m) {
      if ((e.key === 'Tab' || e.code === 'Tab') && !e.defaultPrevented && !e.ctrlKey && !e.altKey && !e.metaKey) wrapPageTab(e);
      return;
    }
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
  $('db-path-text').textContent = lookupText('appbar.local') + (state.dataFolder ? ' · ' + state.dataFolder : '');
}

// ---------- sidebar and views ----------

// `place` says where the list stands once it is drawn again (see renderList):
// by default a new list starts at its top and an unchanged one keeps its place.
// The calls go out one after the other; what the sidebar, the title and the
// head show is written together with the list, once its reply is there, so
// that the refresh reaches the screen in one frame (or, should the list fail,
// without it).
async function refreshAll(place = 'auto') {
  const showSidebar = await refreshSidebar();
  await loadList(place, () => {
    showSidebar();
    renderViewTitle();
    renderAssetHead();
  });
}

// Reloads the assets and the counts; gives what draws them.
async function refreshSidebar() {
  state.assetList = await invoke('list_assets');
  lockedAssetIds = new Set(state.assetList.filter((a) => a.locked).map((a) => a.id));
  const all = await invoke('list_fragments', { filter: '__all' });
  let unfiled = 0;
  for (const f of all) if (f.asset_id === null) unfiled += 1;
  const assets = state.assetList;
  return () => drawSidebar(assets, all.length, unfiled);
}

// The markup of the asset entries as last written: a refresh that changes
// none of them (most captures) leaves them as they stand rather than
// building and laying them out again.
let drawnAssetEntries = null;

function drawSidebar(assets, count, unfiled) {
  $('count-all').textContent = String(count);
  $('count-unfiled').textContent = String(unfiled);
  // The entry that has the focus gets it back once the list is rebuilt.
  const focused = document.activeElement && document.activeElement.closest('#asset-list .nav-item');
  const focusedFilter = focused ? focused.dataset.filter : null;
  const entries = assets
    .map(
      (a) =>
        '<div class="nav-item asset" data-filter="asset:' + Number(a.id) + '" tabindex="0" role="button"><i class="ti ti-bulb"></i>' +
        '<span class="nav-text" title="' + escapeHtml(a.name) + '">' + escapeHtml(a.name) + '</span>' +
        (a.locked ? '<i class="ti ti-lock lock"></i>' : '') +
        '<span class="count">' + Number(a.count) + '</span></div>',
    )
    .join('');
  if (entries !== drawnAssetEntries) {
    $('asset-list').innerHTML = entries;
    drawnAssetEntries = entries;
  }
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
  state.editingId = null;
  currentPage = 1;
  $('search').value = '';
  clearTimeout(searchTimer);
  state.unlockedAssetIds = new Set();
  refreshAll('top').catch((e) => logFailure('refresh failed', e));
}

function renderViewTitle() {
  let title;
  if (currentFilter === '__all') title = lookupText('nav.inbox');
  else if (currentFilter === '__unfiled') title = lookupText('nav.unfiled');
  else {
    const asset = state.assetList.find((a) => 'asset:' + a.id === currentFilter);
    title = asset ? asset.name : lookupText('nav.ideas');
  }
  $('view-title').textContent = title;
  // An asset's name may be cut at the right; the title holds it whole.
  if (currentFilter.startsWith('asset:')) $('view-title').title = title;
  else $('view-title').removeAttribute('title');
}

// `before` writes what waits for the list, when its reply is there (or has
// failed).
async function loadList(place = 'auto', before = () => {}) {
  state.searchText = trimText($('search').value);
  try {
    state.fragmentList = state.searchText
      ? await invoke('search_fragments', { q: state.searchText })
      : await invoke('list_fragments', { filter: currentFilter });
  } finally {
    before();
  }
  if (!state.searchText) sourceFilter = 'all';
  currentPage = 1;
  renderList(place);
}

function shownFragments() {
  return sourceFilter === 'all' ? state.fragmentList : state.fragmentList.filter((f) => f.source_type === sourceFilter);
}

// What the drawn list is: the view, the search, the chip, the language, the
// page, and the card on top.
let drawnList = null;

function listSignature(drawn) {
  return {
    what: [currentFilter, state.searchText, sourceFilter, currentLanguage(), currentPage].join('\n'),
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
  // A focused asset select hands its option order on to the one redrawn in its place.
  const options = el.matches('.asset-select') ? [...el.options].map((o) => o.value) : null;
  return { order: neighbourOrder(card), control, options };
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
    if (target.matches('.asset-select')) fillBeforeFocus(target, snap.options);
    target.focus({ preventScroll: true });
    return;
  }
  $('capture-input').focus({ preventScroll: true });
}

// Draws the list from `state.fragmentList` and places it: `place` is 'top', 'keep'
// (the same scroll offset), 'auto' (autoPlace) or { card: id } (that card,
// or the one that takes its place, stays where it stands on screen).
function renderList(place = 'keep') {
  const shown = shownFragments();
  const list = $('list');
  const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  currentPage = Math.min(Math.max(currentPage, 1), pages);
  const start = (currentPage - 1) * PAGE_SIZE;
  const drawn = shown.slice(start, start + PAGE_SIZE);
  const next = listSignature(drawn);
  if (place === 'auto') place = autoPlace(next);
  // What the placement needs of the list as it stands is read before
  // anything is written; a list that starts at its top needs nothing.
  const anchor = place && typeof place === 'object' ? measureCard(place.card) : null;
  const focus = focusInList();
  const offset = place === 'keep' ? list.scrollTop : 0;
  drawnList = next;
  renderSearchBar();
  if (shown.length === 0) {
    const text = state.searchText ? tx('search.noHit', { q: state.searchText }) : tx('list.empty');
    list.innerHTML = '<div class="empty"><i class="ti ti-bulb"></i><div>' + text + '</div></div>';
    $('pager').hidden = true;
    $('pager').innerHTML = '';
    restoreFocus(focus);
    return;
  }
  const draft = editDraft();
  fitTimeChips();
  list.innerHTML = drawn.map(renderCard).join('');
  renderPager(pages, shown.length);
  // The cards are laid out once: their layout is read before anything is
  // changed, and the list is placed while that layout holds; an offset kept
  // beyond where that layout ends, and a card's place, are set again once
  // the cards are final.
  const overflows = measureCards();
  const wrapTags = tagRowsToWrap();
  let placeAgain = false;
  if (!anchor) {
    const want = place === 'keep' ? offset : 0;
    list.scrollTop = want;
    placeAgain = list.scrollTop !== want;
  }
  for (const meta of wrapTags) meta.classList.add('tags-below');
  wireCards(drawn, draft, overflows);
  if (anchor && !putBack(anchor)) list.scrollTop = 0;
  else if (placeAgain) list.scrollTop = offset;
  restoreFocus(focus);
}

// A card's meta row whose chips, whole tags and controls do not fit side by
// side puts its tags on a line of their own (the class tags-below); tags of
// up to twelve characters are never cut. Measured again when the list's
// width changes.
function fitTagRows() {
  const metas = $('list').querySelectorAll('.card-meta');
  for (const meta of metas) meta.classList.remove('tags-below');
  for (const meta of tagRowsToWrap()) meta.classList.add('tags-below');
}

// The meta rows, as laid out now, that must put their tags below; all read
// before any is changed. Tags that wrap onto a second line beside the
// controls would stand in a thin column there: they go below as well.
function tagRowsToWrap() {
  return [...$('list').querySelectorAll('.card-meta')].filter((meta) => {
    const pills = meta.querySelectorAll('.tags .pill');
    if (pills.length === 0) return false;
    if (meta.scrollWidth > meta.clientWidth + 1) return true;
    return pills[pills.length - 1].getBoundingClientRect().top > pills[0].getBoundingClientRect().top + 1;
  });
}

function watchTagRows() {
  if (typeof ResizeObserver !== 'function') return;
  let width = -1;
  new ResizeObserver(() => {
    const now = $('list').clientWidth;
    if (now === width) return;
    width = now;
    fitTagRows();
  }).observe($('list'));
}

function renderPager(pages, count) {
  const pager = $('pager');
  // The pager is drawn anew: a button of it that had the focus gets it back,
  // or the other one when it is now disabled.
  const had = pager.contains(document.activeElement) ? document.activeElement.id : null;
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
  if (had === 'pg-prev' || had === 'pg-next') {
    const same = $(had);
    const other = $(had === 'pg-prev' ? 'pg-next' : 'pg-prev');
    (same.disabled ? other : same).focus({ preventScroll: true });
  }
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

// A button at work for a moment (export, move, AI summary) is disabled to
// the eye, the mouse and the keyboard but stays focusable: a button that
// took the `disabled` attribute would hand the focus to the page's body, and
// the focus stays on the button instead.
function setBusy(btn, busy) {
  if (busy) btn.setAttribute('aria-disabled', 'true');
  else btn.removeAttribute('aria-disabled');
}

function isBusy(btn) {
  return btn.getAttribute('aria-disabled') === 'true';
}

function holdWidth(btn, labels) {
  // Only a shown button in its normal state can be measured.
  if (btn.disabled || isBusy(btn) || btn.getClientRects().length === 0) return;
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

// ---------- capture area ----------

function setLinkRowOpen(open) {
  const row = $('capture-link-row');
  // A row hidden while it holds the focus hands it to the text box, so the next keys are not lost.
  const hadFocus = !open && row.contains(document.activeElement);
  linkRowOpen = open;
  row.hidden = !open;
  $('link-btn').classList.toggle('on', open);
  if (open) $('capture-link').focus();
  else if (hadFocus) $('capture-input').focus();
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

// The wait of a capture for the image saves under way; a second Enter in it
// joins it rather than sending the same capture twice.
let captureWaiting = null;

async function saveCapture() {
  // An image pasted or dropped right before Enter is still being saved: the
  // capture waits for every save under way and goes with its image.
  if (captureWaiting) return captureWaiting;
  captureWaiting = imageSavesDone();
  try {
    await captureWaiting;
  } finally {
    captureWaiting = null;
  }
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
  pendingAttachments = pendingAttachments.filter((a) => !images.includes(a));
  dropThumbnails(images);
  renderPendingAttachments();
  setLinkRowOpen(false);
  await refreshAll().catch((e) => logFailure('refresh failed', e));
}

function addImages(files) {
  return saveImages(files, (image) => {
    pendingAttachments.push(image);
    renderPendingAttachments();
  });
}

// Each pending image's tile, made once (thumbImage decodes each picture once).
const attachmentTiles = new WeakMap();

function attachmentTile(image) {
  let tile = attachmentTiles.get(image);
  if (!tile) {
    tile = document.createElement('div');
    tile.className = 'att-thumb';
    const del = document.createElement('button');
    del.className = 'att-del';
    del.type = 'button';
    del.setAttribute('aria-label', 'x');
    del.innerHTML = '<i class="ti ti-x"></i>';
    del.onclick = () => {
      const [gone] = pendingAttachments.splice(Number(del.dataset.i), 1);
      if (gone) dropThumbnails([gone]);
      renderPendingAttachments();
    };
    tile.append(thumbImage(image), del);
    attachmentTiles.set(image, tile);
  }
  return tile;
}

function renderPendingAttachments() {
  const box = $('capture-atts');
  if (pendingAttachments.length === 0) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const tiles = pendingAttachments.map((a, i) => {
    const tile = attachmentTile(a);
    tile.querySelector('.att-del').dataset.i = String(i);
    return tile;
  });
  box.replaceChildren(...tiles);
  box.hidden = false;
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
  onPasteRefused((text) => showToast(text, 'error'));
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
    const { files, leftOut } = boundDrop(e);
    if (leftOut > 0) showToast(dropLimitText(leftOut), 'error');
    addImages(files);
  });
  // A file dropped beside the capture area must not replace the page.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
}

// ---------- search ----------

function renderSearchBar() {
  const bar = $('search-bar');
  if (!state.searchText) {
    bar.hidden = true;
    bar.innerHTML = '';
    return;
  }
  const counts = { all: state.fragmentList.length, article: 0, image: 0, video: 0 };
  for (const f of state.fragmentList) {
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
      // The bar is drawn anew: the chip that had the focus gets it back.
      const hadFocus = document.activeElement === el;
      sourceFilter = el.dataset.src;
      currentPage = 1;
      renderList('top');
      const again = bar.querySelector('.schip[data-src="' + sourceFilter + '"]');
      if (hadFocus && again) again.focus({ preventScroll: true });
    };
  }
}

function wireSearch() {
  $('search').addEventListener('input', () => {
    state.editingId = null;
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
  const asset = state.assetList.find((a) => a.id === id);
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
  $('asset-ai-summary').hidden = !(state.aiConfig && state.aiConfig.enabled === true && !hidden);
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
  state.assetList = state.assetList.map((a) => (a.id === id ? { ...a, summary: text } : a));
}

async function runAiSummary() {
  const id = currentAssetId();
  if (id === 0 || summaryRunning) return;
  const btn = $('asset-ai-summary');
  const label = btn.innerHTML;
  summaryRunning = true;
  setBusy(btn, true);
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
    setBusy(btn, false);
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
  const asset = state.assetList.find((a) => a.id === id);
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
    state.unlockedAssetIds.delete(id);
    await refreshAll();
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

async function renameAsset() {
  const id = currentAssetId();
  if (id === 0) return;
  const asset = state.assetList.find((a) => a.id === id);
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
  const asset = state.assetList.find((a) => a.id === id);
  if (!window.confirm(lookupText('confirm.deleteAsset', { name: asset ? asset.name : '' }))) return;
  try {
    await invoke('delete_asset', { id });
    currentFilter = '__all';
    state.editingId = null;
    state.unlockedAssetIds = new Set();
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
  connectSettings(page);
  connectCards(page);
  connectSuggestions(page);
  wireModalKeys();
  wirePasswordDialog();
  wireSidebar();
  wireSettingsFrame();
  wireCapture();
  wireSearch();
  watchTagRows();
  pressOnKeys($('list'), '.chip.src, .card-atts img');
  wireAssetHead();
  applyTheme(themeChoice());
  darkQuery.addEventListener('change', () => setThemeIcon(themeChoice()));
  listen('thoughts-changed', () => {
    refreshAll().catch(ignoreFailure('refresh failed'));
  });

  setupLanguage();
  applyTexts();
  const firstView = (async () => {
    try {
      const db = String(await invoke('db_location'));
      const cut = Math.max(db.lastIndexOf('\\'), db.lastIndexOf('/'));
      state.dataFolder = cut >= 0 ? db.slice(0, cut) : db;
    } catch (e) {
      state.dataFolder = '';
    }
    appBarFolderText();
    try {
      state.aiConfig = await invoke('get_ai_config');
    } catch (e) {
      state.aiConfig = { enabled: false };
    }
    markLanguageSwitch();
    await refreshAll().catch(ignoreFailure('refresh failed'));
  })();
  await showWhenReady(firstView);
  await firstView;
  // The start-up benchmark times the finished first view to the frame after this mark.
  document.fonts.ready.then(() => performance.mark('first-view'));
}

// ---------- the first view ----------
// The markup stands hidden (the class `starting` of the root element) until
// the page is in the user's language and theme with its icons, so that its
// own Chinese texts and a page without icons are never on screen; it is shown
// with the counts and the first cards when the first calls answer within
// FIRST_VIEW_WAIT_MS, else without them, which follow when they come.
const FIRST_VIEW_WAIT_MS = 1000;
// The icon font is waited for at most this long.
const ICONS_WAIT_MS = 3000;

function after(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function showWhenReady(firstView) {
  const waited = after(FIRST_VIEW_WAIT_MS);
  try {
    if (document.fonts && typeof document.fonts.load === 'function') {
      await Promise.race([document.fonts.load('16px "tabler-icons"'), after(ICONS_WAIT_MS)]);
    }
  } catch (e) {
    logFailure('the icon font did not load', e);
  }
  await Promise.race([firstView, waited]);
  document.documentElement.classList.remove('starting');
}

start();
