// The cards of the main window's list: the markup of each (normal, locked,
// or the edit form), the draft an open edit form keeps across a redraw, and
// the controls of a drawn card (filing, editing, deleting, its source link
// and images, unlocking its asset and the AI suggestion box).
import {
  escapeHtml,
  extractTags,
  fitHeight,
  ignoreFailure,
  invoke,
  logFailure,
  lookupText,
  relativeTime,
  separatorOf,
  trimText,
  tx,
} from './shared.js';
import { showAiSuggestion } from './suggestion.js';

const $ = (id) => document.getElementById(id);

// The page that holds the cards (main.js): its state and views.
let page = null;

export function connectCards(p) {
  page = p;
  document.addEventListener('keydown', fillSelectsBeforeTab, true);
}

function linkHost(link) {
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

// Where the case-insensitive literal occurrences of the search text lie in
// the content, as [start, end] pairs of the content's own offsets, in order.
// Both are compared lower-cased code point by code point; a lower-cased
// letter may be longer than the original ("İ" gives two), so the folded text
// keeps, for each of its units, where its code point starts in the content,
// and a match counts only when it begins and ends on whole code points.
function matchRanges(text, query) {
  const needle = query ? foldCase(query) : '';
  if (!needle) return [];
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
  const out = [];
  let at = folded.indexOf(needle);
  while (at >= 0) {
    const end = at + needle.length;
    if (starts[at] >= 0 && starts[end] >= 0) {
      out.push([starts[at], starts[end]]);
      at = folded.indexOf(needle, end);
    } else {
      at = folded.indexOf(needle, at + 1);
    }
  }
  return out;
}

// `text` escaped, each range wrapped in a mark; each piece is escaped on its own.
function markRanges(text, ranges) {
  let out = '';
  let from = 0;
  for (const [start, end] of ranges) {
    out += escapeHtml(text.slice(from, start)) + '<mark class="hl">' + escapeHtml(text.slice(start, end)) + '</mark>';
    from = end;
  }
  return out + escapeHtml(text.slice(from));
}

// The content escaped, with every case-insensitive literal occurrence of the
// search text wrapped in a mark.
export function highlightMatches(content, query = page.state.searchText) {
  const text = String(content);
  return markRanges(text, matchRanges(text, query));
}

// A card lays out at most this much of its text: its first CARD_TEXT_UNITS
// UTF-16 units, and at most CARD_TEXT_LINES lines of them. That is more than
// its two clamped lines show, about a screenful expanded, and little enough
// that the engine lays it out at once whatever the text: breaking one long
// run without spaces costs it far more than its length. The fragment keeps
// its whole text, for the edit form, the AI and export.
export const CARD_TEXT_UNITS = 4000;
export const CARD_TEXT_LINES = 80;

// Where a card's text is cut: its length when it fits.
function cardTextEnd(text) {
  let end = Math.min(text.length, CARD_TEXT_UNITS);
  const head = text.slice(0, end);
  let lines = 1;
  for (let i = head.indexOf('\n'); i >= 0; i = head.indexOf('\n', i + 1)) {
    if (++lines > CARD_TEXT_LINES) {
      end = i;
      break;
    }
  }
  // Never between the two halves of a character.
  const unit = text.charCodeAt(end - 1);
  if (end < text.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
  return end;
}

// The markup of a card's text: the content as highlightMatches gives it, or,
// for a text beyond the card's bound, the part that the card lays out with an
// ellipsis after it. A match that begins in that part is drawn whole; the
// matches are looked for only in the part and a little beyond it.
export function cardTextMarkup(content, query = page.state.searchText) {
  const text = String(content);
  let end = cardTextEnd(text);
  if (end === text.length) return highlightMatches(text, query);
  const reach = query ? 2 * foldCase(query).length + 2 : 0;
  const seen = text.slice(0, Math.min(text.length, end + reach));
  const ranges = matchRanges(seen, query).filter(([start]) => start < end);
  if (ranges.length > 0) end = Math.max(end, ranges[ranges.length - 1][1]);
  if (end === text.length) return markRanges(text, ranges);
  return markRanges(text.slice(0, end), ranges) + '…';
}

// ---------- cards ----------

const SOURCE_ICONS = { article: 'ti-article', video: 'ti-player-play', image: 'ti-photo' };

export function renderCard(f) {
  const id = Number(f.id);
  if (f.id === page.state.editingId) {
    return (
      '<div class="card card-edit" data-id="' + id + '" tabindex="-1"><textarea class="edit-area"></textarea>' +
      '<div class="edit-bar"><button type="button" data-act="cancel">' + tx('card.cancel') + '</button>' +
      '<button type="button" class="primary" data-act="save">' + tx('card.save') + '</button></div></div>'
    );
  }
  if (f.asset_id !== null && page.isHiddenAsset(f.asset_id)) {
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
    page.state.aiConfig && page.state.aiConfig.enabled === true
      ? '<button type="button" class="icon-btn ai-btn" title="' + tx('card.aiSuggest') + '" aria-label="' + tx('card.aiSuggest') + '"><i class="ti ti-sparkles"></i></button>'
      : '';
  const options = shownAssetOption(f.asset_id);
  return (
    '<div class="card" data-id="' + id + '" tabindex="-1">' +
    '<div class="content-wrap collapsed"><div class="content clamp">' + cardTextMarkup(f.content) + '</div>' +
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

// What the user has typed into the edit form of `page.state.editingId`, as it stands
// now, so that a redraw of the list (a refresh after a quick capture) gives
// the form back unchanged: text, selection, scroll, height and focus.
export function editDraft() {
  const area = $('list').querySelector('.card-edit .edit-area');
  if (!area || page.state.editingId === null || Number(area.closest('.card').dataset.id) !== Number(page.state.editingId)) return null;
  return {
    id: Number(page.state.editingId),
    value: area.value,
    start: area.selectionStart,
    end: area.selectionEnd,
    direction: area.selectionDirection,
    scrollTop: area.scrollTop,
    height: area.style.height,
    focused: document.activeElement === area,
  };
}

// Whether the two-line clamp cuts the content of each drawn normal card, by
// card. Every card is read before any is changed, so that the engine lays the
// list out once for all of them rather than once per card.
export function measureCards() {
  const overflows = new Map();
  for (const card of $('list').querySelectorAll(':scope > .card:not(.locked-card):not(.card-edit)')) {
    const content = card.querySelector('.content');
    overflows.set(card, content.scrollHeight - content.clientHeight > 2);
  }
  return overflows;
}

// `overflows` is what measureCards read after the cards were drawn.
export function wireCards(drawn, draft = null, overflows = measureCards()) {
  const byId = new Map(drawn.map((f) => [Number(f.id), f]));
  const edits = [];
  for (const card of $('list').querySelectorAll('.card')) {
    const f = byId.get(Number(card.dataset.id));
    if (!f) continue;
    if (card.classList.contains('locked-card')) {
      const btn = card.querySelector('.unlock-btn');
      btn.onclick = () => unlockFromCard(Number(btn.dataset.asset), Number(f.id));
    } else if (card.classList.contains('card-edit')) {
      edits.push([card, f]);
    } else {
      wireNormalCard(card, f, overflows.get(card) === true);
    }
  }
  // An edit form measures itself once the cards around it are wired.
  for (const [card, f] of edits) wireEditForm(card, f, draft && draft.id === Number(f.id) ? draft : null);
}

// ---------- the asset select ----------
// A card's select holds only the option that it shows until the user first
// focuses, presses or keys it; then it gets every option. Filing moves the
// chosen asset to the top of list_assets, so the select that has the focus
// keeps the order of its options through the redraws its filings cause (the
// arrow keys then step through every asset), and takes the list's order
// again once it loses the focus.
//
// The engine notes which option a closed select shows when it takes the
// focus and fires `change` for a key only when the option differs from that
// one; a select filled after it took the focus would make the engine compare
// against the lone option it held before (the first), and a key that goes to
// "Unfiled" would change nothing. So every select is filled before it can
// take the focus: on the press of the mouse, before Tab moves the focus, and
// before a redraw gives it back; and a key that leaves the select showing
// another asset than the stored one files it all the same.

// What a select shows: the option of the card's asset, or the first option.
function shownAssetOption(assetId) {
  const chosen = assetId === null ? null : page.state.assetList.find((a) => a.id === assetId);
  return chosen
    ? '<option value="' + Number(chosen.id) + '" selected>' + escapeHtml(chosen.name) + '</option>'
    : '<option value="">' + tx('card.unfiled') + '</option>';
}

function fillAssetOptions(select, assetId, assets) {
  select.innerHTML =
    '<option value="">' + tx('card.unfiled') + '</option>' +
    assets
      .map((a) => '<option value="' + Number(a.id) + '"' + (a.id === assetId ? ' selected' : '') + '>' + escapeHtml(a.name) + '</option>')
      .join('');
}

// The option order (option values) that a redrawn select took over from the
// focused one it replaces, until it loses the focus.
const keptOrders = new WeakMap();
// How each drawn select gets all its options: select -> fill(order).
const fillers = new WeakMap();

// Fills `select` (a card's asset select) before it takes the focus, in the
// option order `values` when given: a redrawn select keeps the order of the
// focused one it replaces.
export function fillBeforeFocus(select, values = null) {
  const fill = fillers.get(select);
  if (fill) fill(values);
}

// Tab and Shift+Tab may move the focus onto any card's select: all are
// filled before the engine moves it.
function fillSelectsBeforeTab(e) {
  if (e.key !== 'Tab' && e.code !== 'Tab') return;
  for (const select of document.querySelectorAll('#list .asset-select')) fillBeforeFocus(select);
}

// The assets in the order of `values`, then those it lacks in the list's order.
function assetsInOrder(values) {
  const rest = new Map(page.state.assetList.map((a) => [String(a.id), a]));
  const out = [];
  for (const value of values) {
    const a = rest.get(value);
    if (!a) continue;
    out.push(a);
    rest.delete(value);
  }
  return out.concat([...rest.values()]);
}

function wireAssetSelect(select, f) {
  const stored = f.asset_id === null ? '' : String(f.asset_id);
  let filled = false;
  const fill = (values) => {
    if (filled) return;
    filled = true;
    if (values) keptOrders.set(select, values);
    fillAssetOptions(select, f.asset_id, values ? assetsInOrder(values) : page.state.assetList);
  };
  fillers.set(select, fill);
  for (const type of ['focus', 'mousedown', 'pointerdown', 'touchstart', 'keydown']) select.addEventListener(type, () => fill(null));
  select.addEventListener('blur', () => {
    if (!keptOrders.delete(select)) return;
    const v = select.value;
    fillAssetOptions(select, v === '' ? null : Number(v), page.state.assetList);
  });
  // The value filed last (or being filed): each choice is sent once.
  let filing = stored;
  const fileInto = async (v) => {
    if (v === filing) return;
    filing = v;
    try {
      await invoke('set_fragment_asset', { id: f.id, assetId: v === '' ? null : Number(v) });
    } catch (err) {
      logFailure('filing failed', err);
      // The select shows what is stored.
      filing = stored;
      if (select.isConnected) select.value = stored;
      return;
    }
    await page.refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
  select.onchange = () => fileInto(select.value);
  // A key's own action on the select has run once its events are handled.
  const afterKey = () => setTimeout(() => {
    if (select.isConnected && select.value !== filing) fileInto(select.value);
  }, 0);
  select.addEventListener('keydown', afterKey);
  select.addEventListener('keypress', afterKey);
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
    page.state.editingId = null;
    page.renderList({ card: f.id });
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
    page.state.editingId = null;
    await page.refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
}

function wireNormalCard(card, f, overflows) {
  const wrap = card.querySelector('.content-wrap');
  const content = card.querySelector('.content');
  const more = card.querySelector('.more-btn');
  if (overflows) {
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

  wireAssetSelect(card.querySelector('.asset-select'), f);
  card.querySelector('.edit-btn').onclick = () => {
    page.state.editingId = f.id;
    page.renderList({ card: f.id });
  };
  card.querySelector('.del-btn').onclick = async () => {
    try {
      await invoke('delete_fragment', { id: f.id });
    } catch (e) {
      logFailure('delete failed', e);
      return;
    }
    await page.refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
  const ai = card.querySelector('.ai-btn');
  if (ai) {
    ai.onclick = () => {
      const current = page.state.fragmentList.find((x) => x.id === f.id);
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
  const pw = await page.askPassword(lookupText('lock.enterPw'));
  if (pw === null) return;
  let ok;
  try {
    ok = await invoke('verify_lock', { pw });
  } catch (e) {
    logFailure('verify failed', e);
    return;
  }
  if (ok === true) {
    page.state.unlockedAssetIds.add(assetId);
    await page.refreshAll({ card: cardId }).catch(ignoreFailure('refresh failed'));
  } else {
    page.showToast(lookupText('lock.wrong'), 'error');
  }
}
