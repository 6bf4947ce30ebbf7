// The quick-capture page: one text box, a strip of pending images, Enter to
// capture and Escape to hide. The page loads once per run and lives on while
// its window is hidden; each showing is announced by `quick-open`.
import {
  applyTexts,
  composing,
  errorText,
  extractTags,
  invoke,
  listen,
  saveImages,
  setThemeAttribute,
  setupLanguage,
  themeChoice,
  trimText,
} from './shared.js';

const $ = (id) => document.getElementById(id);

const ERR_MS = 1800;

// The images saved for the next capture, in the order added: the relative
// path that save_attachment replied and the picture as a data URL for its tile.
let quickImages = [];
let errTimer = null;

// Saves the image files one by one and adds each to the strip as it is saved.
function addQuickImages(files) {
  return saveImages(files, (image) => {
    quickImages.push(image);
    renderQuickImages();
  });
}

function renderQuickImages() {
  const strip = $('quick-atts');
  strip.replaceChildren();
  if (quickImages.length === 0) {
    strip.hidden = true;
    return;
  }
  quickImages.forEach((img, i) => {
    const tile = document.createElement('div');
    tile.className = 'qa';
    const pic = document.createElement('img');
    pic.alt = '';
    pic.src = img.dataUrl;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.setAttribute('aria-label', 'x');
    remove.dataset.i = String(i);
    remove.addEventListener('click', () => {
      quickImages.splice(Number(remove.dataset.i), 1);
      renderQuickImages();
    });
    tile.append(pic, remove);
    strip.append(tile);
  });
  strip.hidden = false;
}

function clearQuick() {
  $('quick-input').value = '';
  quickImages = [];
  renderQuickImages();
}

function hideQuick() {
  return invoke('hide_quick').catch((e) => console.error('hide_quick failed', e));
}

// Sends the capture, or only hides the window when there is nothing to send.
// The back end hides the window after a capture and tells every window.
async function submitQuick() {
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
    // The error stays as the placeholder until the page loads again.
    input.placeholder = errorText(e);
    input.classList.add('err');
    clearTimeout(errTimer);
    errTimer = setTimeout(() => input.classList.remove('err'), ERR_MS);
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
    addQuickImages([...(e.dataTransfer ? e.dataTransfer.files : [])]);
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
