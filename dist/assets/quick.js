// The quick-capture page: one text box, a strip of pending images, Enter to
// capture and Escape to hide. The page loads once per run and lives on while
// its window is hidden; each showing is announced by `quick-open`.
import {
  applyTexts,
  boundDrop,
  composing,
  dropLimitText,
  dropThumbnails,
  errorText,
  extractTags,
  imageSavesDone,
  invoke,
  listen,
  onPasteRefused,
  saveImages,
  setThemeAttribute,
  setupLanguage,
  themeChoice,
  thumbImage,
  trimText,
} from './shared.js';

const $ = (id) => document.getElementById(id);

const ERR_MS = 1800;

// The images saved for the next capture, in the order added: the relative
// path that save_attachment replied and an object URL of the file for its tile.
let quickImages = [];
let errTimer = null;
// Rises whenever the page is emptied (Escape, a capture, a showing): a save
// that was under way then adds its image to no later capture.
let generation = 0;
let captureWaiting = null;

// Saves the image files one by one and adds each to the strip as it is saved.
function addQuickImages(files) {
  const started = generation;
  return saveImages(files, (image) => {
    if (started !== generation) {
      dropThumbnails([image]);
      return;
    }
    quickImages.push(image);
    renderQuickImages();
  });
}

// Each image's tile, made once, so that redrawing decodes no picture again.
const tiles = new WeakMap();

function tileOf(image) {
  let tile = tiles.get(image);
  if (!tile) {
    tile = document.createElement('div');
    tile.className = 'qa';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.setAttribute('aria-label', 'x');
    remove.addEventListener('click', () => {
      const [gone] = quickImages.splice(Number(remove.dataset.i), 1);
      if (gone) dropThumbnails([gone]);
      renderQuickImages();
    });
    tile.append(thumbImage(image), remove);
    tiles.set(image, tile);
  }
  return tile;
}

export function renderQuickImages() {
  const strip = $('quick-atts');
  if (quickImages.length === 0) {
    strip.replaceChildren();
    strip.hidden = true;
    return;
  }
  strip.replaceChildren(
    ...quickImages.map((image, i) => {
      const tile = tileOf(image);
      tile.querySelector('button').dataset.i = String(i);
      return tile;
    }),
  );
  strip.hidden = false;
}

function clearQuick() {
  generation += 1;
  clearNote();
  $('quick-input').value = '';
  dropThumbnails(quickImages);
  quickImages = [];
  renderQuickImages();
}

// Shows a message of the page in place of the key hint, until the page is
// emptied (a capture, Escape, the next showing).
function showNote(text) {
  const hint = $('quick-esc');
  hint.textContent = text;
  hint.classList.add('err');
}

function clearNote() {
  const hint = $('quick-esc');
  if (!hint.classList.contains('err')) return;
  hint.classList.remove('err');
  applyTexts(hint);
}

function hideQuick() {
  return invoke('hide_quick').catch((e) => console.error('hide_quick failed', e));
}

// The page's message: it stays as the text box's placeholder until the page
// loads again, and the box is marked for a moment.
function showError(text) {
  const input = $('quick-input');
  input.placeholder = text;
  input.classList.add('err');
  clearTimeout(errTimer);
  errTimer = setTimeout(() => input.classList.remove('err'), ERR_MS);
}

// Sends the capture, or only hides the window when there is nothing to send.
// The back end hides the window after a capture and tells every window.
async function submitQuick() {
  // An image pasted or dropped right before Enter is still being saved: the
  // capture waits for it (and the window stays) and goes with the image.
  // A second Enter in that wait joins it rather than sending the capture twice.
  if (captureWaiting) return captureWaiting;
  const started = generation;
  captureWaiting = imageSavesDone();
  try {
    await captureWaiting;
  } finally {
    captureWaiting = null;
  }
  if (started !== generation) return;
  const input = $('quick-input');
  const content = trimText(input.value);
  const paths = quickImages.map((img) => img.path);
  if (!content && paths.length === 0) {
    await hideQuick();
    return;
  }
  const args = { content, tags: extractTags(content) };
  if (paths.length > 0) args.attachments = paths;
  try {
    await invoke('quick_capture', args);
  } catch (e) {
    showError(errorText(e));
    return;
  }
  clearQuick();
}

function wire() {
  const input = $('quick-input');
  input.addEventListener('keydown', (e) => {
    if (composing(e)) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submitQuick();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      clearQuick();
      hideQuick();
    }
  });
  input.addEventListener('paste', (e) => {
    const items = e.clipboardData ? [...e.clipboardData.items] : [];
    const images = items.filter((it) => String(it.type).startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    addQuickImages(images.map((it) => it.getAsFile()));
  });
  onPasteRefused(showNote);

  $('quick-photo').addEventListener('click', () => $('quick-file').click());
  $('quick-file').addEventListener('change', async (e) => {
    const chooser = e.target;
    await addQuickImages([...chooser.files]);
    chooser.value = '';
  });

  const frame = $('quick');
  frame.addEventListener('dragover', (e) => e.preventDefault());
  frame.addEventListener('drop', (e) => {
    e.preventDefault();
    const { files, leftOut } = boundDrop(e);
    if (leftOut > 0) showError(dropLimitText(leftOut));
    addQuickImages(files);
  });

  listen('quick-open', () => {
    clearQuick();
    input.focus();
  });
}

function start() {
  setupLanguage();
  applyTexts();
  // The theme is read once: a change in the main window applies at the next start.
  setThemeAttribute(themeChoice());
  wire();
  $('quick-input').focus();
}

start();
