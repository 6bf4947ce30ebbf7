#!/usr/bin/env python3
"""Screenshots of the real program's main window (WebKitGTK) at 820x560 and
1060x720: an asset view with AI on in English and Chinese, a locked asset, the
inbox holding a 100-character tag, a 200-character asset name and a
2,000-character fragment, that asset's own view, the password dialog, the
settings panel and a long error toast; then the inbox scrolled down and
captured into, the settings panel with the keyboard's focus on its last
control, the dark settings panel, and every form of the cards' time chips in
both languages at 820x560.

Run through scripts/webkit-screenshots.sh, which gives it an Xvfb display,
a fresh HOME and a D-Bus session with a keyring:
    scripts/webkit-screenshots.sh [build folder] [output folder]
"""
import json
import os
import sqlite3
import subprocess
import sys
import time

APP = sys.argv[1]
OUT = sys.argv[2]
SIZES = [(820, 560), (1060, 720)]
SETTLE_S = 1.5  # the web view draws into its window a moment after a change


class Program:
    def __init__(self):
        # UTC, so that the creation times written below read the same everywhere.
        self.proc = subprocess.Popen([APP], env=dict(os.environ, TZ='UTC'), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(OUT, 'program.log'), 'a'), text=True, bufsize=1)
        self.next_id = 0

    def eval(self, js, timeout=30):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({'id': self.next_id, 'window': 'main', 'js': js}) + '\n')
        self.proc.stdin.flush()
        end = time.time() + timeout
        while time.time() < end:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError('the program ended')
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if reply.get('id') == self.next_id:
                if not reply.get('ok'):
                    raise RuntimeError('page: %s -> %s' % (js, reply.get('value')))
                return reply.get('value')
        raise RuntimeError('no reply to ' + js)

    def call(self, cmd, args=None):
        return self.eval('return await window.__FERROWYN_IPC__.invoke(%s, %s);' % (json.dumps(cmd), json.dumps(args or {})))

    def wait_ready(self):
        for _ in range(300):
            try:
                if self.eval("return document.readyState === 'complete' && "
                             "document.getElementById('count-all').textContent !== '';", timeout=5):
                    time.sleep(0.5)
                    return
            except RuntimeError:
                pass
            time.sleep(0.1)
        raise RuntimeError('the main page did not start')

    def window(self):
        for _ in range(300):
            out = subprocess.run(['xdotool', 'search', '--onlyvisible', '--pid', str(self.proc.pid), '--name', '^Ferrowyn$'],
                                 capture_output=True, text=True).stdout.split()
            if out:
                return out[0]
            time.sleep(0.1)
        raise RuntimeError('no main window')

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def shoot(p, win, name, sizes=SIZES, prepare=None):
    """`prepare`, a script, runs in the page after each resize."""
    for w, h in sizes:
        subprocess.run(['xdotool', 'windowsize', win, str(w), str(h)], check=True)
        time.sleep(SETTLE_S)
        if prepare:
            p.eval(prepare)
            time.sleep(0.5)
        got = p.eval('return [window.innerWidth, window.innerHeight];')
        path = os.path.join(OUT, '%s-%dx%d.png' % (name, w, h))
        subprocess.run(['import', '-window', win, path], check=True)
        print('%s (page %dx%d)' % (path, got[0], got[1]))


def navigate(p, filter_):
    p.eval("document.querySelector('.nav-item[data-filter=\"%s\"]').click(); "
           "await new Promise((r) => setTimeout(r, 400));" % filter_)


def keys(win, *names):
    """Real key presses through the X server's test extension, into the main
    window (given the input focus first: there is no window manager)."""
    subprocess.run(['xdotool', 'windowfocus', '--sync', win], check=True)
    for k in names:
        subprocess.run(['xdotool', 'key', '--clearmodifiers', k], check=True)
        time.sleep(0.15)


FOCUSED = ("const el = document.activeElement; "
           "return el === document.body ? 'body' : (el.id ? '#' + el.id : el.tagName + '.' + el.className);")


def language(p, lang):
    p.eval("localStorage.setItem('fw-lang', %s); setTimeout(() => location.reload(), 50);" % json.dumps(lang))
    time.sleep(0.5)
    p.wait_ready()


def main():
    os.makedirs(OUT, exist_ok=True)
    open(os.path.join(OUT, 'program.log'), 'w').close()
    p = Program()
    try:
        p.wait_ready()
        win = p.window()
        p.call('set_ai_config', {'config': {
            'enabled': True, 'provider': 'local', 'deepseek_api_key': '', 'deepseek_model': 'deepseek-chat',
            'local_base_url': 'http://127.0.0.1:9/v1', 'local_model': 'test-model'}})
        diary = p.call('create_asset', {'name': 'Diary'})
        p.call('add_fragment', {'content': 'a private thought', 'tags': [], 'assetId': diary['id']})
        long_name = 'A reading list about cities, streets, markets, harbours and the people who live in them ' * 3
        long_asset = p.call('create_asset', {'name': long_name[:200]})
        reading = p.call('create_asset', {'name': 'Reading notes'})
        for i in range(6):
            p.call('add_fragment', {
                'content': 'A thought about streets and markets, and how a city changes when nobody is looking '
                           'at it for a while. Note %d #walking' % i,
                'tags': [['walking', '城市', 'notes%d' % i], ['walking'], []][i % 3],
                'sourceUrl': 'https://www.example.com/articles/%d' % i if i % 2 else '',
                'sourceType': 'article' if i % 2 else 'none',
                'assetId': reading['id']})
        p.call('add_fragment', {'content': ('Two thousand characters of one long thought, ' * 50)[:2000],
                                'tags': ['t' * 100, 'short'], 'assetId': long_asset['id']})
        p.call('add_fragment', {'content': 'An unfiled note with a long tag', 'tags': ['tag-' + 'x' * 96]})
        p.call('set_lock_password', {'new': 'pw', 'current': None})
        p.call('set_asset_locked', {'id': diary['id'], 'locked': True})

        for lang in ('en', 'zh'):
            language(p, lang)
            navigate(p, 'asset:%d' % reading['id'])
            shoot(p, win, 'asset-ai-%s' % lang)
            # Further down the list: a card with three tags.
            p.eval("document.querySelectorAll('#list .card')[2].scrollIntoView();")
            shoot(p, win, 'asset-ai-cards-%s' % lang)
            navigate(p, 'asset:%d' % diary['id'])
            shoot(p, win, 'locked-%s' % lang)
            p.eval("document.querySelector('.locked-card .unlock-btn').click();")
            shoot(p, win, 'password-%s' % lang)
            p.eval("document.getElementById('pw-cancel').click();")
            navigate(p, '__all')
            shoot(p, win, 'inbox-long-%s' % lang)
            # A search with its marks, then its long card expanded.
            p.eval("const s = document.getElementById('search'); s.value = 'thought'; "
                   "s.dispatchEvent(new Event('input', { bubbles: true })); await new Promise((r) => setTimeout(r, 600));")
            shoot(p, win, 'search-%s' % lang)
            p.eval("document.querySelector('#list .more-btn:not([hidden])').click();")
            shoot(p, win, 'search-expanded-%s' % lang)
            navigate(p, 'asset:%d' % long_asset['id'])
            shoot(p, win, 'asset-long-name-%s' % lang)
            p.eval("document.getElementById('settings-btn').click(); await new Promise((r) => setTimeout(r, 400));")
            shoot(p, win, 'settings-%s' % lang)
            p.eval("document.getElementById('settings-close').click();")
            # A long error, kept on screen while the pictures are taken.
            navigate(p, 'asset:%d' % reading['id'])
            p.eval("const m = await import('/assets/main.js'); const text = %s; m.showToast(text, 'error'); "
                   "window.__keepToast = setInterval(() => m.showToast(text, 'error'), 1000);" % json.dumps(
                       'Export failed: the folder could not be written because the disk is full or the path is '
                       'read-only; free some space or choose another folder in Settings and try again. ' * 2))
            shoot(p, win, 'toast-%s' % lang)
            p.eval("clearInterval(window.__keepToast);")

        # The inbox scrolled to its end, then a capture: the list starts at its top.
        for i in range(12):
            p.call('add_fragment', {'content': 'Short note %d' % i, 'tags': []})
        language(p, 'en')
        navigate(p, '__all')
        p.eval("const l = document.getElementById('list'); l.scrollTop = l.scrollHeight; "
               "await new Promise((r) => setTimeout(r, 200));")
        print('scrolled to', p.eval("return document.getElementById('list').scrollTop;"))
        p.eval("const i = document.getElementById('capture-input'); i.focus(); i.value = 'Captured while scrolled down'; "
               "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); "
               "await new Promise((r) => setTimeout(r, 600));")
        print('after the capture', p.eval("return document.getElementById('list').scrollTop;"))
        shoot(p, win, 'inbox-captured-scrolled-en')

        # The settings panel by keyboard: Enter on its entry opens it, Shift+Tab
        # from the panel goes to its last control, Tab goes round inside.
        keys(win)
        time.sleep(0.5)
        p.eval("document.getElementById('settings-btn').focus();")
        keys(win, 'Return')
        time.sleep(0.6)
        p.eval("document.addEventListener('keydown', (e) => (window.__lastKey = [e.key, e.code, e.keyCode, e.shiftKey].join(' ')), true);")
        keys(win, 'shift+Tab')
        print('Shift+Tab from the panel:', p.eval(FOCUSED), '(the key as the page saw it: %s)' % p.eval("return window.__lastKey;"))
        shoot(p, win, 'settings-last-control-en', prepare="document.activeElement.scrollIntoView({block: 'nearest'});")
        seen = []
        for _ in range(30):
            keys(win, 'Tab')
            seen.append(p.eval(FOCUSED))
        print('30 Tabs:', ' '.join(seen))
        p.eval("document.querySelector('#theme-seg [data-mode=\"dark\"]').click();")
        keys(win, 'shift+Tab')
        shoot(p, win, 'settings-dark-en')
        # Its native controls further down: the radio buttons, the fields.
        p.eval("document.querySelector('.ai-modes').scrollIntoView({block: 'center'});")
        shoot(p, win, 'settings-dark-ai-en')
        keys(win, 'Escape')
        print('after Escape:', p.eval(FOCUSED), 'panel hidden:', p.eval("return document.getElementById('settings-overlay').hidden;"))
        language(p, 'zh')
        p.eval("document.getElementById('settings-btn').click(); await new Promise((r) => setTimeout(r, 400));")
        shoot(p, win, 'settings-dark-zh')
        p.eval("document.querySelector('#theme-seg [data-mode=\"system\"]').click(); "
               "document.getElementById('settings-close').click();")
        p.stop()

        # Every form of the time chips: the creation times are written into the
        # database while the program is stopped, and the page's clock stands at NOW.
        db = sqlite3.connect(os.path.join(os.environ['HOME'], 'Ferrowyn', 'ferrowyn.db'))
        times = [('2026-03-10T23:57:50Z', 'just now'), ('2026-03-10T23:56:30Z', '1 min'),
                 ('2026-03-10T23:39:55Z', '18 min'), ('2026-03-10T22:58:30Z', '59 min'),
                 ('2026-03-10T09:41:00Z', 'today 09:41'), ('2026-03-10T22:48:00Z', 'today 22:48'),
                 ('2026-03-09T12:00:00Z', 'yesterday'), ('2025-12-28T10:00:00Z', '12/28')]
        # The rest go back to last summer, so the eight stand on top of the inbox.
        db.execute("UPDATE fragments SET created_at = '2025-06-01T08:00:00Z'")
        ids = [r[0] for r in db.execute('SELECT id FROM fragments ORDER BY id DESC LIMIT %d' % len(times))]
        for fid, (at, _) in zip(ids, times):
            db.execute('UPDATE fragments SET created_at = ? WHERE id = ?', (at, fid))
        db.commit()
        print('creation times written:', db.execute('SELECT id, created_at FROM fragments ORDER BY id DESC LIMIT 3').fetchall())
        db.close()
        p = Program()
        p.wait_ready()
        win = p.window()
        for lang in ('en', 'zh'):
            language(p, lang)
            p.eval("const now = new Date('2026-03-10T23:58:00Z').getTime(); const Real = Date; "
                   "window.Date = class extends Real { constructor(...a) { if (a.length) super(...a); else super(now); } "
                   "static now() { return now; } };")
            navigate(p, '__all')
            print('page clock:', p.eval("return new Date().toISOString();"),
                  'first card:', p.eval("return document.querySelector('#list .card').dataset.id;"))
            print('time chips (%s):' % lang, p.eval(
                "return [...document.querySelectorAll('#list .chip.time')].map((c) => c.textContent + "
                "(c.scrollWidth > c.clientWidth || c.lastChild.scrollWidth > c.lastChild.clientWidth ? ' (cut)' : '')).join(' | ');"))
            shoot(p, win, 'time-chips-%s' % lang, sizes=[(820, 560)])
            shoot(p, win, 'time-chips-lower-%s' % lang, sizes=[(820, 560)],
                  prepare="document.querySelectorAll('#list .card')[4].scrollIntoView({block: 'start'});")
    finally:
        p.stop()


if __name__ == '__main__':
    main()
