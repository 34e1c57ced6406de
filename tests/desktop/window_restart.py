# The windowed program's restart into an installed update, driven as a user
# drives it: through the accessibility bus it signs in, waits for the update
# banner, presses "立即重启" and then looks at what runs afterwards.
#
# Run inside a display and a session bus of their own (the caller starts
# both); the program's environment comes from the caller. Prints one JSON
# object with what it saw.
#
#   window_restart.py <program> <email> <code>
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
seen = {"steps": []}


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


def find(pid, role, name, limit, enabled=False):
    end = time.time() + limit
    while time.time() < end:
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


def type_into(node, text):
    Atspi.Component.grab_focus(node)
    time.sleep(0.3)
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
    end = time.time() + 20
    while time.time() < end:
        if Atspi.Text.get_text(node, 0, -1) == text:
            return True
        time.sleep(0.2)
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

field = find(proc.pid, "entry", "邮箱", 90)
if not field or not type_into(field, email):
    finish(proc)
step("email")
agree = find(proc.pid, "check box", "", 10)
send = agree and press(agree) and find(proc.pid, "push button", "发送验证码", 10, enabled=True)
if not send or not press(send):
    finish(proc)
field = find(proc.pid, "entry", "验证码", 30)
if not field or not type_into(field, code):
    finish(proc)
verify = find(proc.pid, "push button", "验证并登录", 10, enabled=True)
if not verify or not press(verify):
    finish(proc)
step("signed in")

restart = find(proc.pid, "push button", "立即重启", 120, enabled=True)
if not restart:
    finish(proc)
step("ready")
seen["exe before"] = os.readlink(f"/proc/{proc.pid}/exe")
press(restart)

# The same process comes back as the new version's program, with its window
# and its banner gone: nothing newer is offered to the version just installed.
end = time.time() + 90
while time.time() < end:
    try:
        exe = os.readlink(f"/proc/{proc.pid}/exe")
    except OSError:
        break
    if exe != seen["exe before"] and app_of(proc.pid) is not None:
        seen["exe after"] = exe
        break
    time.sleep(0.3)
if "exe after" not in seen:
    finish(proc)
step("restarted")
heading = None
end = time.time() + 60
while time.time() < end and heading is None:
    for node in nodes(app_of(proc.pid)):
        r, n = role_name(node)
        if r == "heading" and n and n != "登录到工作台":
            heading = n
            break
    time.sleep(0.3)
seen["signed in after"] = heading is not None
seen["programs"] = programs_in(os.path.dirname(os.path.dirname(seen["exe after"])))

# A second launch finds the restarted program and hands its link over.
second = subprocess.run([program, "tidepost://inbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
seen["second launch"] = second.returncode
time.sleep(1)
seen["programs after second"] = programs_in(os.path.dirname(os.path.dirname(seen["exe after"])))
step("handed over")
finish(proc)
