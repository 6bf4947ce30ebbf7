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

// The content escaped, with every case-insensitive literal occurrence of the
// search text wrapped in a mark. Both are compared lower-cased code point by
// code point; a lower-cased letter may be longer than the original ("İ" gives
// two), so the folded text keeps, for each of its units, where its code point
// starts in the content, and a match counts only when it begins and ends on
// whole code points. Each piece is escaped on its own.
export function highlightMatches(content, query = page.state.searchText) {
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

// The option order (option values) that a redrawn select takes over from the
// focused one it replaces.
const keptOrders = new WeakMap();
const filledSelects = new WeakSet();

export function keepOptionOrder(select, values) {
  keptOrders.set(select, values);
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
  const fill = () => {
    if (filledSelects.has(select)) return;
    filledSelects.add(select);
    // Only the redrawn select that takes the focus keeps an order.
    const kept = document.activeElement === select ? keptOrders.get(select) : undefined;
    if (!kept) keptOrders.delete(select);
    fillAssetOptions(select, f.asset_id, kept ? assetsInOrder(kept) : page.state.assetList);
  };
  for (const type of ['focus', 'mousedown', 'pointerdown', 'touchstart', 'keydown']) select.addEventListener(type, fill);
  select.addEventListener('blur', () => {
    if (!keptOrders.delete(select)) return;
    const v = select.value;
    fillAssetOptions(select, v === '' ? null : Number(v), page.state.assetList);
  });
  select.onchange = async (e) => {
    const v = e.target.value;
    try {
      await invoke('set_fragment_asset', { id: f.id, assetId: v === '' ? null : Number(v) });
    } catch (err) {
      logFailure('filing failed', err);
      return;
    }
    await page.refreshAll({ card: f.id }).catch(ignoreFailure('refresh failed'));
  };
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
