// The settings panel of the main window: a modal layer over the page, filled
// anew from the back end at each opening: storage, data, appearance, AI,
// password lock and shortcut, then the version.
import {
  applyTexts,
  errorText,
  escapeHtml,
  ignoreFailure,
  invoke,
  languageChoice,
  logFailure,
  lookupText,
  separatorOf,
  setLanguageChoice,
  themeChoice,
  trimText,
  tx,
} from './shared.js';

const $ = (id) => document.getElementById(id);

// The page that holds the panel (main.js): its state and views.
let page = null;

export function connectSettings(p) {
  page = p;
}

const MOVED_MS = 1800;
const DEFAULT_LOCAL_BASE_URL = 'http://localhost:11434/v1';

let activeHotkey = null;
let recording = false;

// Reads the current settings, fills the panel and shows it. A failing read
// skips the reads after it; the panel opens all the same.
export async function openSettings() {
  try {
    page.state.assetList = await invoke('list_assets');
    page.state.dataFolder = await invoke('data_root');
    $('set-dbpath').textContent = page.state.dataFolder;
    activeHotkey = await invoke('active_hotkey');
    $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
    page.state.aiConfig = await invoke('get_ai_config');
    fillAiForm(page.state.aiConfig);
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
  page.openModal(overlay, $('settings-panel'), closeSettings);
  $('settings-panel').focus();
  page.holdButtonWidths();
}

// Hides the panel; nothing is saved. A running hotkey recorder ends.
function closeSettings() {
  stopRecorder();
  $('settings-overlay').hidden = true;
  page.closeModal($('settings-overlay'));
}

export function markLanguageSwitch() {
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
    page.state.assetList
      .map((a) => '<option value="' + Number(a.id) + '">' + escapeHtml(a.name) + '（' + Number(a.count) + '）</option>')
      .join('');
  $('export-scope').selectedIndex = 0;
}

// ----- storage -----

async function changeLocation() {
  const btn = $('set-changeloc');
  if (page.isBusy(btn)) return;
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
    page.setBusy(btn, true);
    btn.textContent = lookupText('btn.moving');
    const moved = await invoke('change_location', { newParent: picked });
    page.state.dataFolder = moved;
    $('set-dbpath').textContent = moved;
    page.appBarFolderText();
    await page.refreshAll();
    btn.textContent = lookupText('btn.moved');
    setTimeout(() => {
      btn.innerHTML = label;
      applyTexts(btn);
      page.setBusy(btn, false);
    }, MOVED_MS);
  } catch (e) {
    if (label !== null) {
      btn.innerHTML = label;
      applyTexts(btn);
    }
    page.setBusy(btn, false);
    page.showToast(lookupText('toast.changeLocFail', { e: errorText(e) }), 'error');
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
  if (page.isBusy(btn)) return;
  const text = btn.textContent;
  page.setBusy(btn, true);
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
    page.setBusy(btn, false);
  }, MOVED_MS);
}

// ----- appearance -----

function switchLanguage(choice) {
  setLanguageChoice(choice);
  applyTexts();
  markLanguageSwitch();
  $('set-hotkey').textContent = recording ? lookupText('hotkey.press') : hotkeyDisplayText(activeHotkey);
  fillExportScopes();
  page.appBarFolderText();
  page.refreshAll().catch(ignoreFailure('refresh failed'));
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

function fillAiForm(config) {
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

function readAiForm() {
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
    page.showToast(errorText(e), 'error');
    return;
  }
  page.state.aiConfig = config;
  page.renderAssetHead();
  page.renderList();
  page.showToast(lookupText('toast.aiSaved'));
}

// ----- password lock -----

async function setLockPassword() {
  try {
    let current = null;
    if ((await invoke('lock_has_password')) === true) {
      current = await page.askPassword(lookupText('lock.curPw'), 'card.save');
      if (current === null) return;
    }
    const next = await page.askPassword(lookupText('lock.newPw'), 'card.save');
    if (next === null || trimText(next) === '') return;
    await invoke('set_lock_password', { new: next, current });
    showLockStatus(true);
    page.showToast(lookupText('toast.lockSet'));
  } catch (e) {
    page.showToast(errorText(e), 'error');
  }
}

async function resetLock() {
  if (!window.confirm(lookupText('lock.resetConfirm'))) return;
  try {
    await invoke('reset_lock');
    page.state.unlockedAssetIds = new Set();
    showLockStatus(false);
    await page.refreshAll();
    page.showToast(lookupText('toast.lockReset'));
  } catch (e) {
    page.showToast(errorText(e), 'error');
  }
}

// ----- shortcut -----

export function hotkeyDisplayText(accel) {
  if (!accel) return lookupText('settings.hotkeyNone');
  return String(accel).replace('CmdOrCtrl', 'Ctrl').replace('Super', 'Win').split('+').join(' + ');
}

// A key press as an accelerator text, by the physical key: modifiers
// (CmdOrCtrl, Alt, Shift, in that order) and one key of the accepted set.
// `systemKeyHeld` says whether the system key is down by the recorder's own
// count: WebKitGTK reports the Super key as a key of its own ("OSLeft") and
// then the letter without any modifier.
export function accelFromKeyEvent(e, systemKeyHeld = false) {
  const mods = [];
  if (e.ctrlKey || e.metaKey || systemKeyHeld || isSystemKeyHeld(e)) mods.push('CmdOrCtrl');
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

const SYSTEM_KEY_CODES = new Set(['OSLeft', 'OSRight', 'MetaLeft', 'MetaRight']);
const SYSTEM_KEY_NAMES = new Set(['Meta', 'OS', 'Super', 'Hyper']);

function isSystemKey(e) {
  return SYSTEM_KEY_CODES.has(e.code) || SYSTEM_KEY_NAMES.has(e.key);
}

function isSystemKeyHeld(e) {
  if (typeof e.getModifierState !== 'function') return false;
  return e.getModifierState('OS') || e.getModifierState('Super') || e.getModifierState('Meta');
}

// The system keys held down while the recorder runs, by their codes.
const systemKeysDown = new Set();

function onRecorderKeyUp(e) {
  if (isSystemKey(e)) systemKeysDown.delete(e.code || e.key);
}

function onRecorderKey(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.key === 'Escape') {
    stopRecorder();
    return;
  }
  if (isSystemKey(e)) {
    systemKeysDown.add(e.code || e.key);
    return;
  }
  const accel = accelFromKeyEvent(e, systemKeysDown.size > 0);
  if (accel === null) return;
  stopRecorder();
  applyHotkey(accel);
}

function startRecorder() {
  if (recording) return;
  recording = true;
  $('set-hotkey').textContent = lookupText('hotkey.press');
  systemKeysDown.clear();
  document.addEventListener('keydown', onRecorderKey, true);
  document.addEventListener('keyup', onRecorderKeyUp, true);
  window.addEventListener('blur', clearSystemKeys);
}

// A key released while the window had no keyboard is never reported.
function clearSystemKeys() {
  systemKeysDown.clear();
}

function stopRecorder() {
  if (!recording) return;
  recording = false;
  document.removeEventListener('keydown', onRecorderKey, true);
  document.removeEventListener('keyup', onRecorderKeyUp, true);
  window.removeEventListener('blur', clearSystemKeys);
  systemKeysDown.clear();
  $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
}

async function applyHotkey(accel) {
  try {
    await invoke('set_hotkey', { accel });
  } catch (e) {
    $('set-hotkey').textContent = hotkeyDisplayText(activeHotkey);
    page.showToast(errorText(e), 'error');
    return;
  }
  activeHotkey = accel;
  $('set-hotkey').textContent = hotkeyDisplayText(accel);
  page.showToast(lookupText('toast.hotkeySet'));
}

export function wireSettingsFrame() {
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-overlay').addEventListener('click', (e) => {
    if (e.target === $('settings-overlay')) closeSettings();
  });
  $('set-changeloc').addEventListener('click', () => changeLocation());
  $('set-openfolder').addEventListener('click', () => openDataFolder(null));
  $('set-opensnap').addEventListener('click', () => openDataFolder('.snapshots'));
  $('set-export').addEventListener('click', () => exportFromSettings());
  for (const el of document.querySelectorAll('#theme-seg [data-mode]')) {
    el.addEventListener('click', () => page.applyTheme(el.dataset.mode));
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
