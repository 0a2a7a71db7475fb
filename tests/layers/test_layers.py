#!/usr/bin/env python3
"""The include check over the real tree, and over copies of it with one planted fault each."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
SCRIPT = os.path.join(ROOT, 'scripts', 'check_layers.py')

# (file under src/, the include planted in it, whether the check must refuse it)
CASES = [
    ('gui/dialogs/export_dialog.cpp', '#include "commands/command_table.h"', True),   # up
    ('gui/session/session.cpp', '#include "transport/level.h"', True),               # beside
    ('project/state.cpp', '#include "audio/render.h"', True),                         # store up
    ('audio/render.cpp', '#include "updates/updates.h"', True),                       # beside
    ('audio/render.cpp', '#include "window/main_window.h"', True),                    # into gui
    ('project/state.cpp', '#include "render.h"', True),                               # no folder
    ('gui/commands/command_table.cpp', '#include "dialogs/export_dialog.h"', False),  # down
    ('gui/window/main_window.cpp', '#include "project/project.h"', False),            # down
]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


def main():
    failures = []
    clean = run(ROOT)
    if clean.returncode != 0:
        failures.append('the tree itself: ' + clean.stdout)
    for path, include, refused in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(os.path.join(ROOT, 'src'), os.path.join(scratch, 'src'))
            target = os.path.join(scratch, 'src', path)
            with open(target, encoding='utf-8') as f:
                text = f.read()
            with open(target, 'w', encoding='utf-8') as f:
                f.write(include + '\n' + text)
            result = run(scratch)
            if (result.returncode != 0) != refused or (refused and path not in result.stdout):
                failures.append(f'{path} with {include}: exit {result.returncode}, {result.stdout}')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
