"""Signs in by phone through the desktop demo's window, as a person would: the pointer and the
keyboard through the X server (xdotool), the demo's --test-hook telling where its widgets are and
which view it shows, the code read from the development server's /dev/sms (scripts/lib/sms-code.sh).

    windows-demo-signin.py ORIGIN CA_FILE PHONE -- COMMAND...

COMMAND starts the demo with --test-hook (under wine, in the display of DISPLAY). Prints the
states it saw on stderr and the last one on stdout; exit code 0 once the user-centre panel shows
the number.
"""
import json, os, subprocess, sys, time

origin, ca_file, phone = sys.argv[1:4]
command = sys.argv[sys.argv.index("--") + 1:]
COUNTRY = "86"


def log(*parts):
    print("demo:", *parts, file=sys.stderr, flush=True)


demo = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)


def ask(command, timeout=10):
    """One command of the hook and its answer; None when the demo does not answer."""
    if demo.poll() is not None:
        return None
    demo.stdin.write(command + "\n")
    demo.stdin.flush()
    import selectors
    with selectors.DefaultSelector() as sel:
        sel.register(demo.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            return None
    line = demo.stdout.readline()
    try:
        return json.loads(line)
    except ValueError:
        log("not an answer:", line.strip())
        return None


def wait_for(holds, timeout):
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline and demo.poll() is None:
        state = ask("state")
        if state and holds(state):
            return state
        time.sleep(0.2)
    log("gave up waiting; last state:", json.dumps(state))
    return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], timeout=30).returncode == 0


def click_on(name, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and demo.poll() is None:
        place = ask("locate " + name)
        if place and place.get("found"):
            return xdotool("mousemove", "--sync", str(place["x"]), str(place["y"]), "click", "1")
        time.sleep(0.2)
    log("no visible widget named", repr(name))
    return False


def sms_code(timeout=20):
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sms-code.sh")
    found = subprocess.run([helper, origin, ca_file, COUNTRY, phone, str(timeout)], stdout=subprocess.PIPE,
                           text=True)
    return found.stdout.strip() if found.returncode == 0 else ""


def run():
    state = wait_for(lambda s: s.get("view") == "login" and s.get("page"), 90)
    if not state:
        return 1
    log("started:", json.dumps(state))
    if not click_on("Mobile phone quick login") or \
            not wait_for(lambda s: s.get("page") == "pageLoginPhone", 10):
        return 1
    if not click_on("Phone number") or not xdotool("type", "--delay", "15", phone):
        return 1
    if not click_on("Get verification code"):
        return 1
    code = sms_code()
    if not code:
        log("no code in /dev/sms")
        return 1
    if not click_on("Verification code") or not xdotool("type", "--delay", "15", code) or \
            not xdotool("key", "Return"):
        return 1
    state = wait_for(lambda s: s.get("view") == "usercenter" and s.get("userName") == phone, 60)
    if not state:
        return 1
    print(json.dumps(state), flush=True)
    return 0


try:
    status = run()
finally:
    if demo.poll() is None:
        demo.kill()
    demo.wait()
sys.exit(status)
