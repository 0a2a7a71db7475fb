#!/usr/bin/env python3
"""Starts the real program on the X server of this run, over a project with audio, and reads its
window and the dialogs it opens through the desktop's accessibility bus, as a screen reader does:
every button, field, check box, list and the timeline must carry a name, in Portuguese. Prints
what it found, one control a line; exits 1 when a control is unnamed or named by Qt's English
defaults, 77 when the bus cannot be reached."""

import os
import subprocess
import sys
import tempfile
import time

SKIP = 77
WAIT = 20  # seconds for the program to show its window on the bus

try:
    import pyatspi
    from gi.repository import GLib
except ImportError as error:
    print(f"SKIP: pyatspi is missing ({error})")
    sys.exit(SKIP)

# Roles a beginner reaches with the keyboard, and the timeline (a plain widget to the bus).
CONTROLS = {
    pyatspi.ROLE_PUSH_BUTTON: "botão",
    pyatspi.ROLE_TOGGLE_BUTTON: "botão",
    pyatspi.ROLE_CHECK_BOX: "caixa de seleção",
    pyatspi.ROLE_RADIO_BUTTON: "opção",
    pyatspi.ROLE_COMBO_BOX: "lista de escolha",
    pyatspi.ROLE_SPIN_BUTTON: "campo numérico",
    pyatspi.ROLE_ENTRY: "campo de texto",
    pyatspi.ROLE_TEXT: "campo de texto",  # a line edit, as Qt presents it
    pyatspi.ROLE_PASSWORD_TEXT: "campo de texto",
    pyatspi.ROLE_LIST: "lista",
    pyatspi.ROLE_LIST_BOX: "lista",
    pyatspi.ROLE_TABLE: "tabela",
    pyatspi.ROLE_TREE: "árvore",
    pyatspi.ROLE_SLIDER: "controle deslizante",
    pyatspi.ROLE_PROGRESS_BAR: "medidor",
    pyatspi.ROLE_LEVEL_BAR: "medidor",
}
TIMELINE = "Linha do tempo"


def plain(name):
    """A name as it is read: the mnemonic's "&" is no part of it ("&&" stands for "&")."""
    return (name or "").replace("&&", "\0").replace("&", "").replace("\0", "&")


def shows(*names):
    """The press showed a control named each of `names`."""
    return lambda found, before: all(
        any(plain(c.name) == name and id_of(c) not in before for c in found) for name in names)


def hides(name):
    """The press took the control named `name` away (its dialog closed)."""
    return lambda found, before: not any(plain(c.name) == name for c in found)


def anything_new(found, before):
    return any(id_of(c) not in before for c in found)


# Pressed in order, each with what its result shows: the studio mode's settings, the export
# dialog (its cover and chapters in view without the technical section) and its technical section, the treatment dialog and its effects, the prompt naming a
# track, the silence review from the "Editar" menu, then the microphone test (without a
# microphone, the message saying so). Each dialog is cancelled before the next.
STEPS = [
    (pyatspi.ROLE_CHECK_BOX, "Modo estúdio", shows("Contagem antes de gravar")),
    (pyatspi.ROLE_PUSH_BUTTON, "Salvar áudio…",
     shows("Salvar áudio", "Escolher imagem da capa", "Remover a capa", "Capítulos (1 marcador)")),
    (pyatspi.ROLE_CHECK_BOX, "Ajustar configurações técnicas", anything_new),
    (pyatspi.ROLE_PUSH_BUTTON, "Cancelar", hides("Cancelar")),
    (pyatspi.ROLE_PUSH_BUTTON, "Melhorar minha voz", shows("Aplicar melhoria")),
    (pyatspi.ROLE_CHECK_BOX, "Quero ajustar os efeitos manualmente", anything_new),
    (pyatspi.ROLE_PUSH_BUTTON, "Cancelar", hides("Cancelar")),
    (pyatspi.ROLE_PUSH_BUTTON, "Renomear", shows("Cancelar")),
    (pyatspi.ROLE_PUSH_BUTTON, "Cancelar", hides("Cancelar")),
    (pyatspi.ROLE_MENU_ITEM, "Detectar e revisar silêncios…", shows("Remover as pausas inteiras")),
    (pyatspi.ROLE_PUSH_BUTTON, "Cancelar", hides("Remover as pausas inteiras")),
    (pyatspi.ROLE_PUSH_BUTTON, "Testar e ouvir minha voz", anything_new),
]
# Texts Qt puts on controls by itself where its Portuguese translations are missing; a beginner's
# screen reader would read them in English. ("OK" is the same word in Portuguese.)
ENGLISH = {"cancel", "yes", "no", "apply", "close", "save", "open", "reset", "help",
           "discard", "abort", "retry", "ignore", "restore defaults", "line up", "line down",
           "page up", "page down", "position", "scroll here"}


def find_program_window(pid, deadline):
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                pass  # an application leaving the bus while it is read
        time.sleep(0.2)
    return None


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(node, found, depth=0):
    if depth > 60:
        return
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        if child is None or not showing(child):
            continue
        try:
            role = child.getRole()
        except GLib.GError:
            continue  # gone between the listing and this read (a dialog that closed)
        # A scroll bar's own buttons and a combo's popup list are parts of one control.
        if role == pyatspi.ROLE_SCROLL_BAR:
            continue
        if role in CONTROLS or (child.name or "").startswith(TIMELINE):
            found.append(child)
        if role not in (pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON):
            walk(child, found, depth + 1)


def main():
    program, maker = sys.argv[1], sys.argv[2]
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no D-Bus session bus (run under dbus-run-session)")
        return SKIP
    try:
        pyatspi.Registry.getDesktop(0).childCount
    except Exception as error:
        print(f"SKIP: the accessibility bus cannot be reached ({error})")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="vesk-a11y-") as home:
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_ACCESSIBILITY": "1",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        project = os.path.join(home, "projeto.vesk")
        subprocess.run([maker, project], env=env, check=True)
        log = open(os.path.join(home, "program.log"), "w+")
        process = subprocess.Popen([program, project], env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
        try:
            app = find_program_window(process.pid, time.monotonic() + WAIT)
            if app is None:
                log.seek(0)
                print("The program's window did not appear on the accessibility bus.")
                print(log.read()[-3000:])
                return 1
            # The window is on the bus before its layout is: wait until the timeline shows.
            found = until(app, lambda found: any(is_timeline(c) for c in found))
            faults = report("janela principal", found)
            if not any(is_timeline(c) for c in found):
                faults.append("the timeline is not on the bus")
            # What the steps open is read too.
            for role, name, done in STEPS:
                # The newest of its name: a dialog's "Cancelar", not one behind it.
                matches = [c for c in found if c.getRole() == role and plain(c.name) == name]
                if role == pyatspi.ROLE_MENU_ITEM:  # in a menu that is not open
                    matches = menu_items(app, name)
                if not matches:
                    faults.append(f"no {pyatspi.Role(role)} '{name}' to press")
                    break
                before = {id_of(c) for c in found}
                press(matches[-1])
                found = until(app, lambda found: done(found, before))
                if not done(found, before):
                    faults.append(f"pressing '{name}' did not do what it should")
                    break
                faults += report(name, [c for c in found if id_of(c) not in before], False)
            for fault in faults:
                print("FAIL:", fault)
            print(f"{len(faults)} faults")
            return 1 if faults else 0
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()


def menu_items(node, name, depth=0):
    """The menu entries named `name` under `node`, shown or not."""
    if depth > 12:
        return []
    try:
        children = list(node)
    except Exception:
        return []
    found = []
    for child in children:
        if child is None:
            continue
        if child.getRole() == pyatspi.ROLE_MENU_ITEM and plain(child.name) == name:
            found.append(child)
        found += menu_items(child, name, depth + 1)
    return found


def is_timeline(control):
    return (control.name or "").startswith(TIMELINE)


def id_of(control):
    """Its path from the application: the same control read twice has the same one."""
    path = []
    node = control
    while node is not None and len(path) < 40:
        try:
            path.append(node.getIndexInParent())
            node = node.parent
        except Exception:
            break
    return tuple(path)


def until(app, done):
    """The showing controls, read again until `done` holds of them or the wait ends."""
    deadline = time.monotonic() + WAIT
    while True:
        found = []
        walk(app, found)
        if done(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.3)


def press(control):
    action = control.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("Press", "Toggle", "press", "toggle", "click"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    action.doAction(0)


def report(where, found, required=True):
    faults = []
    print(f"-- {where}")
    for control in found:
        # A control can go between the walk and this read (a progress dialog that closes): it
        # is no longer there to be named.
        try:
            role = control.getRole()
            name = (control.name or "").strip()
            label = labelled_by(control)
            role_name = control.getRoleName()
        except GLib.GError:
            continue
        kind = CONTROLS.get(role, "linha do tempo")
        shown = name or "(sem nome)"
        if label:
            shown += f"  [rótulo: {label}]"
        print(f"{role_name:<16} {kind:<20} {shown}")
        if role == pyatspi.ROLE_COMBO_BOX and not label:
            # Qt on this desktop gives a combo box its current item as its name, whatever
            # accessible name it was given: only a label tied to it says what it is for.
            print(f"WARN: combo box '{name}' ({where}) has no label; a screen reader hears only "
                  "its current item")
        if not name:
            faults.append(f"unnamed {control.getRoleName()} ({where}): {describe(control)}")
        elif plain(name).lower() in ENGLISH:
            faults.append(f"{control.getRoleName()} named in English ({where}): {name}")
        elif plain(name) != name.replace("&&", "&"):
            # Qt reads the text without its mnemonic's mark; one left in is read aloud.
            faults.append(f"{control.getRoleName()} named with its mnemonic mark ({where}): {name}")
    if required and not found:
        faults.append(f"no control found ({where})")
    return faults


def labelled_by(control):
    try:
        for relation in control.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                for i in range(relation.getNTargets()):
                    target = relation.getTarget(i)
                    if target is not None and (target.name or "").strip():
                        return target.name.strip()
    except Exception:
        pass
    return ""


def describe(control):
    """Where an unnamed control sits: its parents' roles and names, and its text if any."""
    path = []
    node = control.parent
    while node is not None and len(path) < 4:
        path.append(f"{node.getRoleName()} '{node.name}'")
        node = node.parent
    text = ""
    try:
        iface = control.queryText()
        text = iface.getText(0, min(iface.characterCount, 60))
    except Exception:
        pass
    return f"text '{text}' in " + " < ".join(path)


if __name__ == "__main__":
    sys.exit(main())
