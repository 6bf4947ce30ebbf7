#!/usr/bin/env python3
"""Paste figures of the real program next to its floor, in one run.

    bench/bench-paste.py [build folder, default build] [rounds, default 5]

On an X display of its own (tests/e2e/with-xvfb.sh, unless DISPLAY is set) it
makes a 10 MB screenshot-sized PNG (2560 x 1400 pixels of noise, which does
not compress), puts it on the clipboard with xclip and times Ctrl+V (a real
key through xdotool) to the thumbnail drawn:

  - in the floor, ferrowyn-paste-floor (bench/paste): a plain GTK program that
    reads the image from the clipboard, writes the file, decodes the image and
    shows a 64 x 64 thumbnail; the time is when its thumbnail was drawn;
  - in the real program (ferrowyn-e2e-app, the program with its page driver),
    pasting into the main window's capture box; the time is the second
    animation frame after the thumbnail's picture was decoded, i.e. once it
    was drawn.

Each round pastes the image five times in a row into each (so the program's
fifth paste has four images pending already) and then, in the program, stores
the capture with Enter; the programs take turns round by round. It prints the
median of the first paste and of all pastes, the ratio to the floor, the
memory (proportional set size, PSS, of the program with its web helper
processes) with the five images pending and 3 s after their capture is stored
and drawn, and the load average before and after.

FERROWYN_BENCH_APP=<another build's ferrowyn-e2e-app> measures that program
too, in the same run (before/after).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wall_ms():
    return time.time_ns() // 1_000_000


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def load_average():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def descendants(pid):
    kids = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        except (OSError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_mb(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f'/proc/{p}/smaps_rollup') as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def xclip_image(png):
    subprocess.run(['xclip', '-selection', 'clipboard', '-t', 'image/png', '-i', png], check=True)
    time.sleep(0.2)


def find_window(name, pid=None):
    args = ['xdotool', 'search', '--sync', '--onlyvisible']
    if pid:
        args += ['--pid', str(pid)]
    args += ['--name', name]
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout.split()
    return out[0]


class Floor:
    def __init__(self, exe, folder):
        self.proc = subprocess.Popen([exe, folder], stdout=subprocess.PIPE, text=True)
        self.window = find_window('^paste floor$', self.proc.pid)

    def paste(self, png):
        run('xdotool', 'windowfocus', '--sync', self.window)
        xclip_image(png)
        t0 = wall_ms()
        run('xdotool', 'key', 'ctrl+v')
        line = self.proc.stdout.readline().split()
        if not line or line[0] != 'pasted':
            raise RuntimeError('the floor failed: %r' % line)
        return int(line[2]) - t0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Program:
    def __init__(self, exe, home):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith('XDG_') or k.startswith('LC_'):
                del env[k]
        env.update(HOME=f'{home}/home', XDG_CONFIG_HOME=f'{home}/config', XDG_DATA_HOME=f'{home}/data',
                   XDG_CACHE_HOME=f'{home}/cache', LANG='C.UTF-8')
        for d in ('home', 'config', 'data', 'cache'):
            os.makedirs(f'{home}/{d}', exist_ok=True)
        self.home = home
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.next_id = 0
        while json.loads(self.proc.stdout.readline()).get('started') is not True:
            pass
        self.wait("return document.getElementById('count-all').textContent !== ''")
        self.window = find_window('^Ferrowyn$', self.proc.pid)

    def eval(self, js, window='main'):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({'id': self.next_id, 'window': window, 'js': js}) + '\n')
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get('id') == self.next_id:
                return reply.get('value') if reply.get('ok') else None

    def wait(self, js, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            v = self.eval(js)
            if v not in (None, False):
                return v
            time.sleep(0.02)
        raise RuntimeError('timed out: ' + js)

    def paste(self, png):
        run('xdotool', 'windowfocus', '--sync', self.window)
        self.wait("document.getElementById('capture-input').focus(); return document.hasFocus()")
        # The thumbnail counts as shown on the second animation frame after its
        # picture was decoded: the first frame with it has been drawn then.
        self.eval("""
            window.__pasteDrawn = null;
            const box = document.getElementById('capture-atts');
            const before = box.querySelectorAll('img').length;
            const watch = new MutationObserver(() => {
              const imgs = box.querySelectorAll('img');
              if (imgs.length <= before) return;
              watch.disconnect();
              const img = imgs[imgs.length - 1];
              const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => {
                window.__pasteDrawn = Date.now();
              }));
              img.decode().then(drawn, drawn);
            });
            watch.observe(box, { childList: true, subtree: true });
            return 1""")
        xclip_image(png)
        t0 = wall_ms()
        run('xdotool', 'key', 'ctrl+v')
        return self.wait('return window.__pasteDrawn') - t0

    def capture(self):
        stored = self.eval("return document.querySelectorAll('#list .card').length")
        run('xdotool', 'windowfocus', '--sync', self.window)
        run('xdotool', 'key', 'Return')
        self.wait("return document.querySelectorAll('#capture-atts img').length === 0 && "
                  "document.querySelectorAll('#list .card').length > %d && "
                  "[...document.querySelectorAll('#list .card img')].every((i) => i.complete)" % stored)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build'))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not os.environ.get('DISPLAY'):
        os.execvp(os.path.join(ROOT, 'tests/e2e/with-xvfb.sh'),
                  [os.path.join(ROOT, 'tests/e2e/with-xvfb.sh'), sys.executable, os.path.abspath(__file__),
                   build, str(rounds)])
    run('cmake', '--build', build, '--target', 'ferrowyn-e2e-app', 'ferrowyn-paste-floor',
        stdout=subprocess.DEVNULL)
    programs = [('floor', os.path.join(build, 'bench/paste/ferrowyn-paste-floor'))]
    before = os.environ.get('FERROWYN_BENCH_APP')
    if before:
        programs.append(('before', before))
    programs.append(('program', os.path.join(build, 'tests/ferrowyn-e2e-app')))

    work = tempfile.mkdtemp()
    try:
        png = os.path.join(work, 'screenshot.png')
        run('convert', '-size', '2560x1400', 'xc:', '+noise', 'Random', '-depth', '8', png)
        size_mb = os.path.getsize(png) / 1e6
        load_start = load_average()
        first = {name: [] for name, _ in programs}
        every = {name: [] for name, _ in programs}
        pending_mem = {name: [] for name, _ in programs}
        after_mem = {name: [] for name, _ in programs}
        for r in range(rounds):
            for name, exe in programs:
                folder = os.path.join(work, f'{name}-{r}')
                os.makedirs(folder)
                app = Floor(exe, folder) if name == 'floor' else Program(exe, folder)
                try:
                    times = [app.paste(png) for _ in range(5)]
                    if name != 'floor':
                        pending_mem[name].append(pss_mb(app.proc.pid))
                        app.capture()
                        time.sleep(3)
                        after_mem[name].append(pss_mb(app.proc.pid))
                finally:
                    app.stop()
                first[name].append(times[0])
                every[name].extend(times)
                print(f'round {r + 1} {name}: ' + ' '.join(f'{t} ms' for t in times), flush=True)
        load_end = load_average()

        floor_first = statistics.median(first['floor'])
        floor_all = statistics.median(every['floor'])
        print()
        print(f'Ctrl+V to the thumbnail drawn, a {size_mb:.1f} MB PNG, median of {rounds} rounds '
              f'(first paste) and of {5 * rounds} pastes (five in a row)')
        for name, _ in programs:
            f = statistics.median(first[name])
            a = statistics.median(every[name])
            line = f'  {name:8} first {f:7.0f} ms ({f / floor_first:4.1f}x floor)   all {a:7.0f} ms ' \
                   f'({a / floor_all:4.1f}x floor)   fifth {statistics.median(every[name][4::5]):7.0f} ms'
            print(line)
        print('Memory (PSS of the program and its web helpers), median')
        for name, _ in programs:
            if name == 'floor':
                continue
            print(f'  {name:8} five images pending {statistics.median(pending_mem[name]):7.1f} MB   '
                  f'3 s after their capture {statistics.median(after_mem[name]):7.1f} MB')
        print(f'load average: {load_start} at the start, {load_end} at the end')
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
