#!/usr/bin/env python3
"""Screenshots of the real program's main window (WebKitGTK) at 820x560 and
1060x720: an asset view with AI on in English and Chinese, a locked asset, the
inbox holding a 100-character tag, a 200-character asset name and a
2,000-character fragment, that asset's own view, the password dialog, the
settings panel and a long error toast.

Run through tests/e2e/webkit-screenshots.sh, which gives it an Xvfb display,
a fresh HOME and a D-Bus session with a keyring:
    tests/e2e/webkit-screenshots.sh [build folder] [output folder]
"""
import json
import os
import subprocess
import sys
import time

APP = sys.argv[1]
OUT = sys.argv[2]
SIZES = [(820, 560), (1060, 720)]
SETTLE_S = 1.5  # the web view draws into its window a moment after a change


class Program:
    def __init__(self):
        self.proc = subprocess.Popen([APP], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(OUT, 'program.log'), 'w'), text=True, bufsize=1)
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


def shoot(p, win, name):
    for w, h in SIZES:
        subprocess.run(['xdotool', 'windowsize', win, str(w), str(h)], check=True)
        time.sleep(SETTLE_S)
        got = p.eval('return [window.innerWidth, window.innerHeight];')
        path = os.path.join(OUT, '%s-%dx%d.png' % (name, w, h))
        subprocess.run(['import', '-window', win, path], check=True)
        print('%s (page %dx%d)' % (path, got[0], got[1]))


def navigate(p, filter_):
    p.eval("document.querySelector('.nav-item[data-filter=\"%s\"]').click(); "
           "await new Promise((r) => setTimeout(r, 400));" % filter_)


def language(p, lang):
    p.eval("localStorage.setItem('fw-lang', %s); setTimeout(() => location.reload(), 50);" % json.dumps(lang))
    time.sleep(0.5)
    p.wait_ready()


def main():
    os.makedirs(OUT, exist_ok=True)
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
    finally:
        p.stop()


if __name__ == '__main__':
    main()
