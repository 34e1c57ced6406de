# The windowed program's restart into an installed update, driven as a user
# drives it: through the accessibility bus it signs in, waits for the update
# banner, presses "立即重启" and then looks at what runs afterwards.
#
# Run inside a display and a session bus of their own (the caller starts
# both); the program's environment comes from the caller. Prints one JSON
# object with what it saw, and the step it gave up at.
#
# Every wait is for a state of the window (an element, its focus, its text,
# the process's executable), bounded only by the one deadline the caller
# gives: a busy machine may take long over any single step.
#
#   window_restart.py <program> <email> <code> <seconds>
import json
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

program, email, code = sys.argv[1:4]
deadline = time.time() + float(sys.argv[4])
seen = {"steps": []}


def left():
    return max(0.0, deadline - time.time())


def step(name):
    seen["steps"].append(name)


def nodes(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from nodes(child, depth + 1)


def role_name(node):
    try:
        return node.get_role_name(), node.get_name() or ""
    except Exception:
        return "", ""


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def find(pid, role, name, enabled=False):
    while left() > 0:
        for node in nodes(app_of(pid)):
            r, n = role_name(node)
            # an entry's name is its label followed by what it holds
            if r != role or not (n == name or (role == "entry" and n.startswith(name))):
                continue
            if enabled and not node.get_state_set().contains(Atspi.StateType.ENABLED):
                continue
            return node
        time.sleep(0.3)
    return None


def press(node):
    return Atspi.Action.do_action(node, 0)


def focused(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.FOCUSED)
    except Exception:
        return False


def type_into(node, text):
    """Types `text` into the entry once it has the focus; typed again (the
    entry emptied first) when what arrived is not the text."""
    while left() > 0:
        Atspi.Component.grab_focus(node)
        while left() > 0 and not focused(node):
            time.sleep(0.1)
        if not focused(node):
            return False
        Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
        # the characters arrive one by one: wait while they are a beginning of the text
        last, still = None, 0
        while left() > 0:
            now = Atspi.Text.get_text(node, 0, -1)
            if now == text:
                return True
            still = still + 1 if now == last else 0
            last = now
            if not text.startswith(now) or still >= 50:
                break
            time.sleep(0.1)
        try:
            Atspi.EditableText.delete_text(node, 0, len(Atspi.Text.get_text(node, 0, -1)))
        except Exception:
            pass
    return False


def programs_in(folder):
    """The processes whose executable lies under `folder`."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{p}/exe")
        except OSError:
            continue
        if exe.startswith(folder + "/"):
            found.append(int(p))
    return sorted(found)


def give_up(proc, at):
    seen["gave up at"] = at
    finish(proc)


def finish(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            seen["exit"] = proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            seen["exit"] = "killed"
    print(json.dumps(seen, ensure_ascii=False))
    sys.exit(0)


proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=open(os.environ["HOME"] + "/window.err", "w"))
seen["pid"] = proc.pid

field = find(proc.pid, "entry", "邮箱")
if not field or not type_into(field, email):
    give_up(proc, "email")
step("email")
agree = find(proc.pid, "check box", "")
send = agree and press(agree) and find(proc.pid, "push button", "发送验证码", enabled=True)
if not send or not press(send):
    give_up(proc, "send code")
field = find(proc.pid, "entry", "验证码")
if not field or not type_into(field, code):
    give_up(proc, "code")
verify = find(proc.pid, "push button", "验证并登录", enabled=True)
if not verify or not press(verify):
    give_up(proc, "verify")
step("signed in")

restart = find(proc.pid, "push button", "立即重启", enabled=True)
if not restart:
    give_up(proc, "update ready")
step("ready")
seen["exe before"] = os.readlink(f"/proc/{proc.pid}/exe")
press(restart)

# The same process starts again and runs the new version as its child, with
# its window and its banner gone: nothing newer is offered to the version
# just installed.
def children_of(pid):
    """The children of process `pid`."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found.append(int(p))
    return found


trial_run = None
while left() > 0 and proc.poll() is None:
    for child in children_of(proc.pid):
        try:
            exe = os.readlink(f"/proc/{child}/exe")
        except OSError:
            continue
        if exe != seen["exe before"] and app_of(child) is not None:
            seen["exe after"] = exe
            trial_run = child
            break
    if trial_run is not None:
        break
    time.sleep(0.3)
if trial_run is None:
    give_up(proc, "restart")
seen["trial run"] = trial_run
step("restarted")
heading = None
while left() > 0 and heading is None:
    for node in nodes(app_of(trial_run)):
        r, n = role_name(node)
        if r == "heading" and n and n != "登录到工作台":
            heading = n
            break
    time.sleep(0.3)
seen["signed in after"] = heading is not None
# (once the new version has confirmed, these two are all that run)
folder = os.path.dirname(os.path.dirname(seen["exe after"]))
both = sorted([proc.pid, trial_run])
while left() > 0 and (programs_in(folder) != both or os.readlink(os.path.dirname(folder) + "/current") != "versions/" + os.path.basename(os.path.dirname(seen["exe after"]))):
    time.sleep(0.2)
seen["programs"] = programs_in(folder)

# A second launch finds the restarted program and hands its link over.
second = subprocess.run([program, "tidepost://inbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        timeout=max(1.0, left()))
seen["second launch"] = second.returncode
time.sleep(1)
seen["programs after second"] = programs_in(folder)
step("handed over")
finish(proc)
