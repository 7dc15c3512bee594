#!/usr/bin/python3
"""The desktop demo (tumo-desktop.exe) under wine as a person uses it: Qt's "windows" platform plugin
in a real wine window on a virtual X display (Xvfb), pointer and keyboard through the X server
(xdotool), screenshots of the screen (ImageMagick's import), and what the window shows read back
through the demo's --test-hook. The demo talks to a development account server of its own on this
machine, named "localhost" (Schannel with a CA file matches DNS names only), and reads the codes it
"sends" through scripts/lib/sms-code.sh.

At 1x: start -> login dialog with the QR code -> phone sign-in with the code from /dev/sms ->
user-centre panel -> restart -> panel (the session resumed from the registry) -> sign out -> restart
-> login dialog. At 2x (wine's LogPixels 192): start -> phone sign-in -> panel, the window twice the
size. Each view's screenshot goes to --shots.

Prints one "PASS: what" or "FAIL: what" line per check on stdout, details on stderr; exit code 0
when every check passed.
"""

import argparse
import json
import os
import re
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

START_S = 60  # the first start of a prefix loads Qt from Z: and makes the user's registry keys
SIGN_IN_S = 30
COUNTRY = "86"
WINE_FONTS = "/usr/share/wine/fonts"  # Debian's fonts-wine
SMS_CODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sms-code.sh")


def note(text):
    print("  " + text, file=sys.stderr, flush=True)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Checks:
    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what, detail=""):
        print(("PASS: " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            self.failed += 1
            if detail:
                note(detail)
        return ok


class Display:
    """A virtual X display of its own, the number chosen by Xvfb."""

    def __init__(self, width, height):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten",
             "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while select.select([read], [], [], 30)[0]:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
            if number.endswith(b"\n"):
                break
        os.close(read)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb gave no display")
        self.name = ":" + number.decode().strip()

    def tool(self, *arguments, timeout=30):
        env = dict(os.environ, DISPLAY=self.name)
        return subprocess.run(arguments, env=env, capture_output=True, timeout=timeout).returncode == 0

    def click(self, x, y):
        return self.tool("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def type(self, text):
        return self.tool("xdotool", "type", "--delay", "40", text)

    def key(self, key):
        return self.tool("xdotool", "key", key)

    def screenshot(self, frame, path):
        """The window's part of the screen, as a person sees it."""
        crop = "%dx%d+%d+%d" % (frame["width"], frame["height"], frame["x"], frame["y"])
        return self.tool("import", "-window", "root", "-crop", crop, "+repage", path)

    def stop(self):
        self.process.kill()
        self.process.wait()


class Server:
    """The development account server, reached as localhost: its QR links name the host a client
    used, and Schannel with a CA file matches DNS names only."""

    def __init__(self, binary, data):
        self.data = data
        self.out = open(os.path.join(data, "server.out"), "w+")
        self.log = open(os.path.join(data, "server.log"), "w")
        self.process = subprocess.Popen(
            [binary, "--data", data, "--address", "127.0.0.1", "--port", "0"], stdout=self.out, stderr=self.log)
        self.origin = self.ca = None
        for _ in range(300):
            self.out.seek(0)
            text = self.out.read()
            origin = re.search(r"^listening (\S+)", text, re.M)
            ca = re.search(r"^ca (.+)$", text, re.M)
            if origin and ca:
                self.origin = origin.group(1).replace("127.0.0.1", "localhost")
                self.ca = ca.group(1)
                break
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        if not self.origin:
            self.stop()
            raise RuntimeError("the development server did not start: " +
                               open(os.path.join(data, "server.log")).read()[-2000:])

    def sms_code(self, number, timeout=15):
        found = subprocess.run([SMS_CODE, self.origin, self.ca, COUNTRY, number, str(timeout)],
                               stdout=subprocess.PIPE, text=True)
        if found.returncode == 0 and re.fullmatch(r"\d{6}", found.stdout.strip()):
            return found.stdout.strip()
        note("no code from /dev/sms within %d s" % timeout)
        return None

    def account(self, number):
        with sqlite3.connect(os.path.join(self.data, "accounts.sqlite")) as db:
            row = db.execute("SELECT id FROM accounts WHERE phone_country_code=? AND phone_number=?",
                             (COUNTRY, number)).fetchone()
        return row[0] if row else None

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.out.close()
        self.log.close()


class Demo:
    """One run of tumo-desktop.exe with its test hook on stdin and stdout."""

    def __init__(self, args, prefix, display, server):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "WINEQT_", "TUMO_")) and k not in ("WAYLAND_DISPLAY",)}
        sdk = args.sdk
        env.update({
            "WINEPREFIX": prefix, "DISPLAY": display.name, "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEPATH": "%s;%s" % (winpath(os.path.join(sdk, "bin")), winpath(args.bin)),
            # Wine hands Windows programs the WINEQT_* variables as QT_*.
            "WINEQT_PLUGIN_PATH": winpath(os.path.join(sdk, "plugins")),
            "WINEQT_QPA_PLATFORM": "windows",
            "WINEQT_FORCE_STDERR_LOGGING": "1",
        })
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["wine", os.path.join(args.bin, "tumo-desktop.exe"), "--test-hook", "--server", server.origin,
             "--ca", winpath(server.ca), "--product-name", "Desktop demo under wine"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, env=env)
        self.display = display
        self.last = {}
        self.pending = b""

    def ask(self, command, answers, timeout=10):
        """The hook's answer to command, or {} when none came in time. A late answer to an earlier
        command is read past: answers(reply) tells this command's own."""
        if self.process.poll() is not None:
            return {}
        try:
            self.process.stdin.write(command.encode() + b"\n")
            self.process.stdin.flush()
        except OSError:
            return {}
        # Read from the descriptor with a buffer of our own: a buffered reader may hold a line that
        # select() then does not see.
        fd = self.process.stdout.fileno()
        deadline = time.time() + timeout
        while True:
            while b"\n" not in self.pending:
                left = deadline - time.time()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    return {}
                chunk = os.read(fd, 65536)
                if not chunk:
                    return {}
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            if isinstance(reply, dict) and answers(reply):
                return reply

    def state(self):
        self.last = self.ask("state", lambda reply: "view" in reply)
        return self.last

    def wait_for(self, holds, timeout):
        deadline = time.time() + timeout
        while True:
            state = self.state()
            if state and holds(state):
                return True
            if time.time() > deadline or self.process.poll() is not None:
                return False
            time.sleep(0.2)

    def click_on(self, name):
        place = self.ask("locate " + name, lambda reply: reply.get("name") == name)
        return bool(place.get("found")) and self.display.click(place["x"], place["y"])

    def click_until(self, name, holds, timeout):
        """Clicks again, where the widget is now, until holds(state): a window that settles its
        place or size just after the first look takes the first click elsewhere."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.click_on(name) and self.wait_for(holds, 3):
                return True
        return False

    def screenshot(self, path):
        state = self.state()
        return bool(state.get("geometry")) and self.display.screenshot(state["geometry"], path)

    def quit(self):
        """Ctrl+Q, as a person leaves the program; the exit status, or None."""
        if not self.key_to_window("ctrl+q"):
            return None
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            return None

    def key_to_window(self, key):
        # There is no window manager: a click on the empty end of the menu bar gives it the keyboard.
        frame = self.state().get("geometry")
        return bool(frame) and self.display.click(frame["x"] + frame["width"] - 20, frame["y"] + 8) and \
            self.display.key(key)

    def describe(self):
        self.errors.seek(0)
        return json.dumps(self.last) + "\n" + self.errors.read().decode("utf-8", "replace")[-3000:]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def on_qr_code(state):
    return state.get("view") == "login" and state.get("page") == "pageQRCode" and state.get("qrCode")


def make_prefix(template, path, log_pixels):
    """A prefix made from the stage's template (system files hard-linked), with the screen's DPI."""
    os.makedirs(path)
    subprocess.run(["cp", "-al", os.path.join(template, "drive_c"), path], check=True)
    shutil.rmtree(os.path.join(path, "drive_c", "users"))
    shutil.copytree(os.path.join(template, "drive_c", "users"), os.path.join(path, "drive_c", "users"),
                    symlinks=True)
    subprocess.run(["cp", "-a", os.path.join(template, "dosdevices")] +
                   [os.path.join(template, f) for f in os.listdir(template) if f.endswith(".reg")] + [path],
                   check=True)
    # Debian's wine does not load the fonts of fonts-wine from its data folder by itself (Tahoma came
    # out as DejaVu Sans): they go where Windows keeps its fonts.
    fonts = os.path.join(path, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for name in os.listdir(WINE_FONTS):
        shutil.copy(os.path.join(WINE_FONTS, name), fonts)
    if log_pixels != 96:
        env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("DISPLAY", None)
        subprocess.run(["wine", "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                        "REG_DWORD", "/d", str(log_pixels), "/f"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, check=True)


def phone_sign_in(check, demo, server, number, shots, suffix):
    """From the QR page to the user-centre panel by phone; the account id, or None."""
    if not check(demo.click_until("Mobile phone quick login",
                                  lambda s: s.get("page") == "pageLoginPhone", 10),
                 "desktop%s: the link under the QR code opens the phone page" % suffix, demo.describe()):
        return None
    # The first step that did not work, for the check's message.
    steps = (("the phone number field was not found", lambda: demo.click_on("Phone number")),
             ("the number could not be typed", lambda: demo.display.type(number)),
             ("\"Get verification code\" was not found", lambda: demo.click_on("Get verification code")))
    failed = next((what for what, step in steps if not step()), None)
    code = server.sms_code(number) if failed is None else None
    if failed is None and not code:
        failed = "no code from /dev/sms"
    if failed is None and not (demo.click_on("Verification code") and demo.display.type(code)):
        failed = "the code could not be typed"
    if not check(failed is None,
                 "desktop%s: number typed, \"Get verification code\" sends the code (read from /dev/sms), code typed"
                 % suffix, "%s; %s" % (failed, demo.describe())):
        return None
    if not suffix:
        check(demo.screenshot(os.path.join(shots, "windows-phone.png")), "desktop: screenshot of the phone page")
    demo.display.key("Return")
    signed_in = demo.wait_for(lambda s: s.get("view") == "usercenter" and s.get("userName") == number, SIGN_IN_S)
    account = server.account(number)
    if not check(signed_in and account is not None and demo.last.get("userId") == "(ID:%d)" % account,
                 "desktop%s: Return signs in; the user-centre panel shows the number and the account id" % suffix,
                 "account %s; %s" % (account, demo.describe())):
        return None
    check(demo.screenshot(os.path.join(shots, "windows-usercenter%s.png" % suffix)),
          "desktop%s: screenshot of the user-centre panel" % suffix)
    return account


def run_1x(check, args, display, server, work):
    prefix = os.path.join(work, "prefix-desktop")
    make_prefix(args.template, prefix, 96)
    number = "13900139021"
    demo = Demo(args, prefix, display, server)
    try:
        if not check(demo.wait_for(on_qr_code, START_S) and demo.last.get("history") == ["login"] and
                     demo.last.get("guide") is True,
                     "desktop: tumo-desktop.exe starts in a wine window (windows platform plugin): the login "
                     "dialog with the QR code and the guide", demo.describe()):
            return
        frame = demo.last["geometry"]
        check(demo.screenshot(os.path.join(args.shots, "windows-signin.png")), "desktop: screenshot of the QR page")
        if phone_sign_in(check, demo, server, number, args.shots, "") is None:
            return
        check(demo.quit() == 0, "desktop: Ctrl+Q closes the window, exit status 0", demo.describe())
    finally:
        demo.kill()

    demo = Demo(args, prefix, display, server)
    try:
        account = server.account(number)
        if not check(demo.wait_for(lambda s: s.get("view") == "usercenter" and s.get("userName") == number, START_S)
                     and demo.last.get("history") == ["checking", "usercenter"] and
                     demo.last.get("userId") == "(ID:%d)" % account,
                     "desktop: a restart resumes the session from the registry: checking, then the panel, "
                     "never the dialog", demo.describe()):
            return
        signed_out = demo.click_until("Sign out", on_qr_code, SIGN_IN_S)
        check(signed_out and demo.last.get("history", [""])[-1] == "login" and
              "Signed out" in demo.last.get("notice", ""),
              "desktop: \"Sign out\" goes back to the login dialog with the QR code and says \"Signed out\"",
              demo.describe())
        if signed_out:
            check(demo.screenshot(os.path.join(args.shots, "windows-signedout.png")),
                  "desktop: screenshot after signing out")
        check(demo.quit() == 0, "desktop: Ctrl+Q after signing out, exit status 0", demo.describe())
    finally:
        demo.kill()

    demo = Demo(args, prefix, display, server)
    try:
        check(demo.wait_for(on_qr_code, START_S) and demo.last.get("history") == ["login"],
              "desktop: the start after signing out shows the login dialog at once", demo.describe())
        check(demo.quit() == 0, "desktop: Ctrl+Q, exit status 0", demo.describe())
    finally:
        demo.kill()
    return frame


def run_2x(check, args, display, server, work, frame_1x):
    prefix = os.path.join(work, "prefix-desktop-2x")
    make_prefix(args.template, prefix, 192)
    demo = Demo(args, prefix, display, server)
    try:
        if not check(demo.wait_for(on_qr_code, START_S),
                     "desktop@2x: the login dialog with the QR code at LogPixels 192", demo.describe()):
            return
        frame = demo.last["geometry"]
        # The window is laid out in the same units on a screen of twice the pixels (text metrics
        # differ a little between the two sizes of a font).
        if frame_1x:
            ratio = frame["width"] / frame_1x["width"], frame["height"] / frame_1x["height"]
            check(all(1.75 <= r <= 2.25 for r in ratio),
                  "desktop@2x: the window is twice as large as at 1x (%dx%d, 1x %dx%d)"
                  % (frame["width"], frame["height"], frame_1x["width"], frame_1x["height"]))
        check(demo.screenshot(os.path.join(work, "windows-signin@2x.png")), "desktop@2x: screenshot of the QR page")
        if phone_sign_in(check, demo, server, "13900139022", args.shots, "@2x") is None:
            return
        check(demo.quit() == 0, "desktop@2x: Ctrl+Q closes the window, exit status 0", demo.describe())
    finally:
        demo.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sdk", required=True, help="the Windows SDK folder (Qt, curl, runtime DLLs)")
    parser.add_argument("--bin", required=True, help="the folder of tumo-desktop.exe and tumouser.dll")
    parser.add_argument("--server", required=True, help="the native tumo-account-server")
    parser.add_argument("--template", required=True, help="a wine prefix made by wineboot, copied per run")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    parser.add_argument("--work", required=True, help="a scratch folder, for the prefixes and the server")
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    check = Checks()

    # Without Tahoma and wine's other fonts every text falls back to a serif font with lines too tall
    # for the forms.
    check(all(os.path.isfile(os.path.join(WINE_FONTS, f)) for f in ("tahoma.ttf", "tahomabd.ttf")),
          "desktop: wine's Tahoma (Debian's fonts-wine) is installed")
    data = os.path.join(args.work, "server-desktop")
    os.makedirs(data, exist_ok=True)
    server = display = None
    try:
        server = Server(args.server, data)
        display = Display(1920, 1080)
        frame = run_1x(check, args, display, server, args.work)
        display.stop()
        display = Display(3840, 2160)  # a 4K screen for the 2x run
        run_2x(check, args, display, server, args.work, frame)
    except Exception as error:
        check(False, "desktop: the run under wine", repr(error))
    finally:
        for prefix in ("prefix-desktop", "prefix-desktop-2x"):
            path = os.path.join(args.work, prefix)
            if os.path.isdir(path):
                subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=path),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if display:
            display.stop()
        if server:
            server.stop()
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
