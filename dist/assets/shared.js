// Shared by both pages: the texts in Chinese and English, the language and
// theme choices kept in local storage, the two services of the desktop
// bridge (command calls and event subscriptions) that the pages use, the
// text and file helpers of both capture boxes, and the markup, time and
// folder helpers that the main page's modules have in common.

// Every text of the interface, by key. Chinese is the first and fallback
// language; both tables hold the same keys.
const zh = {
  "appbar.theme": "切换深浅色",
  "appbar.local": "本地",
  "nav.inbox": "收集箱",
  "nav.unfiled": "未归类",
  "nav.ideas": "想法资产",
  "nav.settings": "设置",
  "sidebar.newAsset": "新建想法资产",
  "sidebar.newAssetPh": "资产名，回车新建",
  "search.ph": "搜索想法…",
  "capture.ph": "此刻闪过什么想法… 打字记下，#后面跟词即可打标签（Enter 保存，Shift+Enter 换行）",
  "capture.linkPh": "来源链接（可选，看文章/视频时贴上）",
  "capture.addLink": "加来源链接",
  "capture.addPhoto": "加图片附件",
  "capture.insertTag": "插入标签",
  "capture.manual": "#手动",
  "capture.aiHint": "AI 建议·B",
  "capture.save": "记下",
  "capture.dropLimit": "{n} 张图片没有加入：一次拖放最多 {max} 张、共 {mb} MB",
  "detail.export": "导出本主题",
  "detail.rename": "重命名",
  "detail.delete": "删除主题",
  "detail.aiSummary": "AI 生成摘要",
  "detail.summaryPh": "给这个想法资产写一句话摘要：它目前长成了什么样…（自动保存）",
  "detail.stats": "{n} 条想法 · 最近更新 {t}",
  "card.unfiled": "未归类",
  "card.fileInto": "归入想法资产",
  "card.edit": "编辑",
  "card.delete": "删除",
  "card.aiSuggest": "AI 建议标签与归类",
  "card.expand": "展开",
  "card.collapse": "收起",
  "card.save": "保存",
  "card.cancel": "取消",
  "search.all": "全部",
  "search.article": "文章",
  "search.image": "图片",
  "search.video": "视频",
  "search.count": "命中 {n} 条",
  "search.noHit": "没有命中「{q}」的想法",
  "list.empty": "还没有想法。上面写一条，回车记下。",
  "pager.info": "第 {p} / {n} 页 · 共 {c} 条",
  "pager.prev": "上一页",
  "pager.next": "下一页",
  "time.now": "刚刚",
  "time.minAgo": "{n} 分钟前",
  "time.today": "今天 {t}",
  "time.yesterday": "昨天",
  "time.date": "{m}月{d}日",
  "ai.thinking": "AI 思考中…",
  "ai.pending": "AI 建议 · 待确认",
  "ai.accept": "采纳",
  "ai.ignore": "忽略",
  "ai.noTags": "暂无标签建议",
  "ai.noAsset": "暂无归类建议",
  "ai.fileInto": "归入：{a}",
  "ai.accepted": "已采纳 AI 建议",
  "ai.close": "关闭",
  "settings.title": "设置",
  "settings.close": "关闭",
  "settings.storage": "存储",
  "settings.folderLoc": "Ferrowyn 文件夹位置",
  "settings.folderNote": "数据库、附件、导出、备份都在这一个文件夹下——改一个，全跟着走。",
  "settings.change": "更改",
  "settings.open": "打开",
  "settings.backup": "自动备份",
  "settings.backupSub": "每次启动检查，每天保留最近 7 份数据库快照（.snapshots/）",
  "settings.viewBackup": "查看备份",
  "settings.data": "数据",
  "settings.exportMd": "导出为 Markdown",
  "settings.exportSub": "选择导出范围，按想法资产分文件，落在 exports/ 下",
  "settings.exportBtn": "导出",
  "settings.appearance": "外观",
  "settings.theme": "主题",
  "settings.themeSub": "跟随系统 / 浅色 / 深色",
  "settings.system": "跟随系统",
  "settings.light": "浅色",
  "settings.dark": "深色",
  "settings.lang": "语言 / Language",
  "settings.langSub": "切换后整个界面立即生效",
  "settings.ai": "智能归集",
  "settings.aiEnable": "启用 AI 智能归集",
  "settings.aiEnableSub": "开启后可让 AI 建议标签 / 归类、生成主题摘要",
  "settings.aiDeepseek": "调用 API（DeepSeek 云端）",
  "settings.aiDeepseekSub": "效果好，归集 / 摘要时把相关碎片发送到云端",
  "settings.aiKeyPh": "DeepSeek API Key（sk-…）",
  "settings.aiModelPh": "模型，默认 deepseek-chat",
  "settings.aiLocal": "本地模型（Ollama）",
  "settings.aiLocalSub": "纯本地、隐私好，需本机已运行 Ollama",
  "settings.aiBasePh": "API 基础地址，默认 http://localhost:11434/v1",
  "settings.aiLocalModelPh": "模型，默认 deepseek-r1:1.5b",
  "settings.aiTest": "测试连接",
  "settings.aiSave": "保存",
  "settings.shortcut": "快捷",
  "settings.hotkey": "全局快速记录热键",
  "settings.hotkeySub": "任何界面下按一下，唤出捕捉小窗",
  "settings.hotkeyNone": "未启用（热键被占用）",
  "hotkey.record": "更改",
  "hotkey.press": "按下快捷键…（Esc 取消）",
  "toast.hotkeySet": "全局热键已更新",
  "quick.title": "快速记录",
  "quick.hint": "Enter 保存 · Esc 关闭",
  "quick.ph": "此刻闪过什么想法…（#后面跟词即可打标签）",
  "toast.exportFail": "导出失败：{e}",
  "toast.renameOk": "已重命名为「{name}」",
  "toast.deleteFail": "删除失败：{e}",
  "toast.changeLocFail": "更改位置失败：{e}",
  "toast.aiSaved": "AI 设置已保存",
  "toast.summaryOk": "已生成主题摘要",
  "ai.testing": "测试中…",
  "ai.testOk": "连接成功：{r}",
  "rename.title": "重命名想法资产",
  "confirm.deleteAsset": "删除想法资产「{name}」？\n\n其下的想法不会被删除，会回到「未归类」。",
  "confirm.changeLoc": "将把整个 Ferrowyn 数据（数据库 + 附件 + 导出 + 备份）移动到：\n\n{path}\\Ferrowyn\n\n确定移动吗？",
  "export.all": "全部想法",
  "export.unfiled": "仅未归类",
  "btn.moving": "移动中…",
  "btn.moved": "已移动 ✓",
  "btn.exported": "已导出 ✓",
  "btn.exportFailShort": "导出失败",
  "btn.generating": "生成中…",
  "lock.section": "密码锁",
  "lock.status": "主密码",
  "lock.statusSet": "已设置",
  "lock.statusNone": "未设置",
  "lock.setPw": "设置 / 修改密码",
  "lock.reset": "重置",
  "lock.newPw": "设置新密码",
  "lock.curPw": "请输入当前密码",
  "lock.resetConfirm": "重置将清除主密码并解锁所有已加锁资产（不会删除任何内容）。确定吗？",
  "lock.note": "仅隐藏：加锁资产的内容需输入主密码才显示；主密码只存本地，可随时重置。",
  "lock.lock": "加锁",
  "lock.unlockAsset": "取消锁定",
  "lock.hidden": "已锁定 · 输入密码查看",
  "lock.unlock": "解锁查看",
  "lock.enterPw": "输入主密码查看此资产",
  "lock.wrong": "密码不正确",
  "lock.needPw": "请先在设置里设置主密码",
  "toast.lockSet": "密码已保存",
  "toast.lockReset": "已重置密码锁",
  "paste.tooLarge": "粘贴的内容太大（超过 {n} MB），没有加入",
};

const en = {
  "appbar.theme": "Toggle theme",
  "appbar.local": "Local",
  "nav.inbox": "Inbox",
  "nav.unfiled": "Unfiled",
  "nav.ideas": "Idea assets",
  "nav.settings": "Settings",
  "sidebar.newAsset": "New idea asset",
  "sidebar.newAssetPh": "Name, Enter to create",
  "search.ph": "Search ideas…",
  "capture.ph": "What's on your mind… type to capture, #word to tag (Enter to save, Shift+Enter for newline)",
  "capture.linkPh": "Source link (optional)",
  "capture.addLink": "Add source link",
  "capture.addPhoto": "Add image",
  "capture.insertTag": "Insert tag",
  "capture.manual": "#manual",
  "capture.aiHint": "AI suggest·B",
  "capture.save": "Save",
  "capture.dropLimit": "{n} images left out: a drop takes at most {max} images, {mb} MB in all",
  "detail.export": "Export this asset",
  "detail.rename": "Rename",
  "detail.delete": "Delete asset",
  "detail.aiSummary": "AI summary",
  "detail.summaryPh": "A one-line summary of this idea asset… (auto-saved)",
  "detail.stats": "{n} ideas · updated {t}",
  "card.unfiled": "Unfiled",
  "card.fileInto": "File into asset",
  "card.edit": "Edit",
  "card.delete": "Delete",
  "card.aiSuggest": "AI suggest tags & asset",
  "card.expand": "More",
  "card.collapse": "Less",
  "card.save": "Save",
  "card.cancel": "Cancel",
  "search.all": "All",
  "search.article": "Article",
  "search.image": "Image",
  "search.video": "Video",
  "search.count": "{n} matches",
  "search.noHit": "No ideas match “{q}”",
  "list.empty": "No ideas yet. Write one above and press Enter.",
  "pager.info": "Page {p} / {n} · {c} total",
  "pager.prev": "Previous",
  "pager.next": "Next",
  "time.now": "just now",
  "time.minAgo": "{n} min ago",
  "time.today": "today {t}",
  "time.yesterday": "yesterday",
  "time.date": "{m}/{d}",
  "ai.thinking": "Thinking…",
  "ai.pending": "AI suggestion · confirm",
  "ai.accept": "Accept",
  "ai.ignore": "Ignore",
  "ai.noTags": "No tag suggestions",
  "ai.noAsset": "No asset suggestion",
  "ai.fileInto": "Into: {a}",
  "ai.accepted": "AI suggestion applied",
  "ai.close": "Close",
  "settings.title": "Settings",
  "settings.close": "Close",
  "settings.storage": "Storage",
  "settings.folderLoc": "Ferrowyn folder location",
  "settings.folderNote": "Database, attachments, exports and backups all live in this one folder.",
  "settings.change": "Change",
  "settings.open": "Open",
  "settings.backup": "Auto backup",
  "settings.backupSub": "Checked on each launch; keeps the latest 7 daily snapshots (.snapshots/).",
  "settings.viewBackup": "View backups",
  "settings.data": "Data",
  "settings.exportMd": "Export to Markdown",
  "settings.exportSub": "Choose a scope; one file per asset, saved under exports/.",
  "settings.exportBtn": "Export",
  "settings.appearance": "Appearance",
  "settings.theme": "Theme",
  "settings.themeSub": "System / Light / Dark",
  "settings.system": "System",
  "settings.light": "Light",
  "settings.dark": "Dark",
  "settings.lang": "Language / 语言",
  "settings.langSub": "Applies to the whole UI immediately",
  "settings.ai": "Smart sorting",
  "settings.aiEnable": "Enable AI smart sorting",
  "settings.aiEnableSub": "Let AI suggest tags / asset and generate summaries",
  "settings.aiDeepseek": "Use API (DeepSeek cloud)",
  "settings.aiDeepseekSub": "Better quality; sends relevant fragments to the cloud",
  "settings.aiKeyPh": "DeepSeek API Key (sk-…)",
  "settings.aiModelPh": "Model, default deepseek-chat",
  "settings.aiLocal": "Local model (Ollama)",
  "settings.aiLocalSub": "Fully local & private; requires Ollama running",
  "settings.aiBasePh": "API base URL, default http://localhost:11434/v1",
  "settings.aiLocalModelPh": "Model, default deepseek-r1:1.5b",
  "settings.aiTest": "Test",
  "settings.aiSave": "Save",
  "settings.shortcut": "Shortcut",
  "settings.hotkey": "Global quick-capture hotkey",
  "settings.hotkeySub": "Press anywhere to summon the capture window",
  "settings.hotkeyNone": "Disabled (hotkey taken)",
  "hotkey.record": "Change",
  "hotkey.press": "Press a shortcut… (Esc to cancel)",
  "toast.hotkeySet": "Global hotkey updated",
  "quick.title": "Quick capture",
  "quick.hint": "Enter to save · Esc to close",
  "quick.ph": "What's on your mind… (#word to tag)",
  "toast.exportFail": "Export failed: {e}",
  "toast.renameOk": "Renamed to “{name}”",
  "toast.deleteFail": "Delete failed: {e}",
  "toast.changeLocFail": "Change location failed: {e}",
  "toast.aiSaved": "AI settings saved",
  "toast.summaryOk": "Summary generated",
  "ai.testing": "Testing…",
  "ai.testOk": "Connected: {r}",
  "rename.title": "Rename idea asset",
  "confirm.deleteAsset": "Delete idea asset “{name}”?\n\nIts ideas won't be deleted — they'll return to Unfiled.",
  "confirm.changeLoc": "Move all Ferrowyn data (database + attachments + exports + backups) to:\n\n{path}\\Ferrowyn\n\nContinue?",
  "export.all": "All ideas",
  "export.unfiled": "Unfiled only",
  "btn.moving": "Moving…",
  "btn.moved": "Moved ✓",
  "btn.exported": "Exported ✓",
  "btn.exportFailShort": "Export failed",
  "btn.generating": "Generating…",
  "lock.section": "Password lock",
  "lock.status": "Master password",
  "lock.statusSet": "Set",
  "lock.statusNone": "Not set",
  "lock.setPw": "Set / change password",
  "lock.reset": "Reset",
  "lock.newPw": "Set a new password",
  "lock.curPw": "Enter current password",
  "lock.resetConfirm": "Reset clears the master password and unlocks all locked assets (no content is deleted). Continue?",
  "lock.note": "Hide only: locked assets need the master password to reveal. The password is stored locally and can be reset anytime.",
  "lock.lock": "Lock",
  "lock.unlockAsset": "Remove lock",
  "lock.hidden": "Locked · enter password to view",
  "lock.unlock": "Unlock",
  "lock.enterPw": "Enter master password to view this asset",
  "lock.wrong": "Wrong password",
  "lock.needPw": "Set a master password in Settings first",
  "toast.lockSet": "Password saved",
  "toast.lockReset": "Password lock reset",
  "paste.tooLarge": "Too large to paste (over {n} MB); nothing was added",
};

const TEXTS = { zh, en };

const LANG_KEY = 'fw-lang';
const THEME_KEY = 'fw-theme';

let current = 'zh';

function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    // Storage refused (private mode, quota): the choice lasts for this page only.
  }
}

// "zh" or "en" for a stored choice; anything but a language code follows the
// language that the web view reports.
function resolveLanguage(choice) {
  if (choice === 'zh' || choice === 'en') return choice;
  const system = String(navigator.language || 'zh').toLowerCase();
  return system.startsWith('zh') ? 'zh' : 'en';
}

export function languageChoice() {
  const stored = readStorage(LANG_KEY);
  return stored ? stored : 'system';
}

export function setLanguageChoice(choice) {
  writeStorage(LANG_KEY, choice);
  current = resolveLanguage(choice);
}

export function setupLanguage() {
  current = resolveLanguage(languageChoice());
}

export function currentLanguage() {
  return current;
}

// The text of `key` in the current language, or in `lang` when given (else
// Chinese, else the key), with every {name} of `values` filled in, names in
// the order given.
export function lookupText(key, values, lang = current) {
  const own = TEXTS[lang] && TEXTS[lang][key];
  let text = own ? own : zh[key] ? zh[key] : key;
  if (values) {
    for (const name of Object.keys(values)) {
      text = text.split('{' + name + '}').join(String(values[name]));
    }
  }
  return text;
}

function keyed(part, attr) {
  const found = [...part.querySelectorAll('[' + attr + ']')];
  if (part.nodeType === 1 && part.hasAttribute(attr)) found.unshift(part);
  return found;
}

// Writes the texts of the current language into `part` (the whole document
// when none is given) and sets the document's language.
export function applyTexts(part) {
  const root = part || document;
  for (const el of keyed(root, 'data-i18n')) el.textContent = lookupText(el.getAttribute('data-i18n'));
  for (const el of keyed(root, 'data-i18n-ph')) el.placeholder = lookupText(el.getAttribute('data-i18n-ph'));
  for (const el of keyed(root, 'data-i18n-title')) {
    const text = lookupText(el.getAttribute('data-i18n-title'));
    el.title = text;
    el.setAttribute('aria-label', text);
  }
  document.documentElement.lang = current === 'en' ? 'en' : 'zh-CN';
}

// The stored theme choice: "system", "light" or "dark" ("system" when none).
export function themeChoice() {
  const stored = readStorage(THEME_KEY);
  return stored ? stored : 'system';
}

export function storeThemeChoice(mode) {
  writeStorage(THEME_KEY, mode);
}

// Sets the root attribute that the style sheet selects the palette by:
// "system" leaves it off, so the system preference decides.
export function setThemeAttribute(mode) {
  if (mode === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', mode);
}

export const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

// Whether the dark palette is in effect for a mode at this moment.
export function isDarkTheme(mode) {
  if (mode === 'dark') return true;
  if (mode === 'light') return false;
  return darkQuery.matches;
}

// The desktop bridge. invoke resolves with the command's JSON reply and
// rejects with its error text; listen's handler gets {event, payload}.
export function invoke(cmd, args) {
  return window.__FERROWYN_IPC__.invoke(cmd, args === undefined ? {} : args);
}

export function listen(event, handler) {
  return window.__FERROWYN_IPC__.listen(event, handler);
}

// ---------- capture helpers of both pages ----------

// Every Unicode White_Space character, the ideographic space included.
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM_RE = new RegExp('^[' + WS + ']+|[' + WS + ']+$', 'g');
const TAG_RE = new RegExp('#([^#' + WS + ']+)', 'g');

export function trimText(s) {
  return String(s).replace(TRIM_RE, '');
}

// Tags of a text: each "#" followed by a run of characters that are neither
// white space nor "#"; each once, in the order of first occurrence.
export function extractTags(text) {
  const seen = new Set();
  for (const m of String(text).matchAll(TAG_RE)) seen.add(m[1]);
  return [...seen];
}

// "image/svg+xml" gives "svg"; a type with nothing after "/" gives "png".
export function extensionOfType(type) {
  const sub = String(type).split('/')[1] || '';
  return sub.split('+')[0] || 'png';
}

// The text of a failed command (its error value) or of a thrown error.
export function errorText(e) {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

// A key press that belongs to an input method still composing a text (an
// Enter that commits the composition, for one).
export function composing(e) {
  return e.isComposing || e.keyCode === 229;
}

// What one drop of files takes at most; the program's own reading of the
// files dropped from a file manager keeps the same bounds.
export const DROP_MAX_IMAGES = 50;
export const DROP_MAX_BYTES = 128 * 1024 * 1024;

// The image files of a drop that it takes, in order, while they fit its
// bounds, and how many images it leaves out: those past the bounds here, and
// those that the program's reading of the dropped files left out already
// (`ferrowynLeftOut` of the drop event it sends).
export function boundDrop(e) {
  const files = [];
  const before = Number(e.ferrowynLeftOut);
  let leftOut = Number.isSafeInteger(before) && before > 0 ? before : 0;
  let bytes = 0;
  for (const file of e.dataTransfer ? e.dataTransfer.files : []) {
    if (!String(file.type).startsWith('image/')) continue;
    if (files.length >= DROP_MAX_IMAGES || file.size > DROP_MAX_BYTES - bytes) {
      leftOut += 1;
      continue;
    }
    files.push(file);
    bytes += file.size;
  }
  return { files, leftOut };
}

// What the page says when a drop left `n` images out.
export function dropLimitText(n) {
  return lookupText('capture.dropLimit', { n, max: DROP_MAX_IMAGES, mb: DROP_MAX_BYTES / (1024 * 1024) });
}

// The image saves under way (each a promise that never rejects), so that a
// capture includes every image the user added before it.
const savesUnderWay = new Set();

// Saves image files one after another as attachments and hands each saved one
// to `add` as { path, thumbUrl }: the relative path that save_attachment
// replied and an object URL of the file for its thumbnail (thumbImage; freed
// by dropThumbnails). A file that is no image is skipped; one that fails to
// save is logged and adds nothing.
export function saveImages(files, add) {
  const run = (async () => {
    for (const file of files) {
      if (!file || !String(file.type).startsWith('image/')) continue;
      // The thumbnail's picture is decoded while the file is saved, so it
      // shows as soon as the save has replied.
      const image = { path: null, thumbUrl: URL.createObjectURL(file) };
      thumbImage(image).decode().catch(() => {});
      try {
        const dataUrl = await readAsDataUrl(file);
        const data = dataUrl.slice(dataUrl.indexOf(',') + 1);
        image.path = await invoke('save_attachment', { data, ext: extensionOfType(file.type) });
        add(image);
      } catch (e) {
        dropThumbnails([image]);
        console.error('saving an image failed', e);
      }
    }
  })();
  savesUnderWay.add(run);
  run.then(() => savesUnderWay.delete(run));
  return run;
}

// Resolves once no image save is under way, those started meanwhile included.
export async function imageSavesDone() {
  while (savesUnderWay.size > 0) await Promise.all([...savesUnderWay]);
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// Each pending image's thumbnail element, made once: redrawing the strip
// moves the elements, so no picture is decoded again.
const thumbnails = new WeakMap();

export function thumbImage(image) {
  let img = thumbnails.get(image);
  if (!img) {
    img = document.createElement('img');
    img.alt = '';
    img.decoding = 'async';
    img.src = image.thumbUrl;
    thumbnails.set(image, img);
  }
  return img;
}

// Frees the files behind the thumbnails of images no longer pending.
export function dropThumbnails(images) {
  for (const image of images) {
    if (image.thumbUrl) URL.revokeObjectURL(image.thumbUrl);
    thumbnails.delete(image);
  }
}

// Calls `show` with the page's message when the program left a paste out for
// its size.
export function onPasteRefused(show) {
  document.addEventListener('ferrowyn-paste-refused', (e) => {
    const limit = e.detail && Number(e.detail.limitMb);
    show(lookupText('paste.tooLarge', { n: Number.isFinite(limit) ? limit : '?' }));
  });
}

// ---------- markup, time and folder helpers of the main page ----------

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// A keyed text, filled and escaped, ready for markup.
export function tx(key, values) {
  return escapeHtml(lookupText(key, values));
}

// Sets a text box's height to that of its text, between its least height and
// `max` px (the style sheet's max-height bounds it too); beyond, it scrolls.
// With `growOnly` a box the user made taller keeps its height.
export function fitHeight(box, max = Infinity, growOnly = false) {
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

export function logFailure(what, e) {
  console.error(what, e);
}

// A rejection handler that logs the failure of `what`.
export function ignoreFailure(what) {
  return (e) => logFailure(what, e);
}

// The separator that a folder path of the back end uses.
export function separatorOf(path) {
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
  return lookupText('time.date', { m: when.getMonth() + 1, d: when.getDate() });
}
