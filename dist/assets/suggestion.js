// The AI suggestion box of a card: tags and an asset proposed for its text,
// which the user accepts (the tags are merged, the card is filed, the asset
// made when it is new) or ignores.
import {
  errorText,
  escapeHtml,
  invoke,
  logFailure,
  lookupText,
  tx,
} from './shared.js';

// The page that holds the suggestion boxes (main.js): its state and views.
let page = null;

export function connectSuggestions(p) {
  page = p;
}

export function showAiSuggestion(card, f) {
  let box = card.querySelector('.ai-suggest');
  if (!box) {
    box = document.createElement('div');
    box.className = 'ai-suggest';
    card.querySelector('.content-wrap').after(box);
  }
  box.innerHTML = '<div class="thinking"><i class="ti ti-loader"></i><span>' + tx('ai.thinking') + '</span></div>';
  invoke('ai_suggest', { content: f.content, assets: page.state.assetList.map((a) => a.name) }).then(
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
      let asset = page.state.assetList.find((a) => a.name === assetName);
      if (!asset) asset = await invoke('create_asset', { name: assetName });
      await invoke('set_fragment_asset', { id: f.id, assetId: asset.id });
    }
    await page.refreshAll({ card: f.id });
    page.showToast(lookupText('ai.accepted'));
  } catch (e) {
    logFailure('accept failed', e);
  }
}
