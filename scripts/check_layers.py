#!/usr/bin/env python3
"""Fails on an include that runs against the layers of src/.

The store is at the bottom, audio and updates above it, gui on top; inside gui:
style, jobs <- session, transport, widgets, update_ui <- dialogs <- commands <- window <- app.
A file may include its own folder and the folders below it, never a folder above it or
beside it. Usage: check_layers.py [root]  (root defaults to the repository)."""
import os
import re
import sys

LAYERS = {
    'project': 0, 'audio': 1, 'updates': 1,
    'gui/style': 2, 'gui/jobs': 3,
    'gui/session': 4, 'gui/transport': 4, 'gui/widgets': 4, 'gui/update_ui': 4,
    'gui/dialogs': 5, 'gui/commands': 6, 'gui/window': 7, 'gui/app': 8,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The layer folder of a header named as it is included (relative to src/ or src/gui/)."""
    head = path.split('/')[0]
    if head in ('project', 'audio', 'updates'):
        return head
    if 'gui/' + head in LAYERS:
        return 'gui/' + head
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    src = os.path.join(root, 'src')
    problems = []
    for d, _, files in os.walk(src):
        rel = os.path.relpath(d, src).replace(os.sep, '/')
        own = rel if rel in LAYERS else None
        for f in sorted(files):
            if not f.endswith(('.h', '.cpp')):
                continue
            text = open(os.path.join(d, f), encoding='utf-8').read()
            for name in INCLUDE.findall(text):
                where = f'src/{rel}/{f}'
                if '/' not in name:
                    if name != 'version.h' and not os.path.exists(os.path.join(d, name)):
                        problems.append(f'{where}: "{name}" does not name its folder')
                    continue
                target = folder_of(name)
                if target is None:
                    problems.append(f'{where}: "{name}" is not under a known folder')
                    continue
                if own is None or target == own:
                    continue
                if LAYERS[target] >= LAYERS[own]:
                    problems.append(f'{where}: includes "{name}", a layer above or beside it')
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} include(s) against the layers', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
