#!/usr/bin/python3
"""Confirms a WeChat QR sign-in on the development server's confirm page, as the person holding the
phone would: Debian's chromium, headless, driven through chromedriver by python3-selenium.

The browser trusts the server's development CA through an NSS database of its own (the way a
person would install the CA), so the page is verified like any other HTTPS page. Nothing is
downloaded. Prints the confirmation page's text; exit status 0 once it says "Signed in".

Run it with /usr/bin/python3: another Python first on PATH may not see Debian's selenium.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_SECONDS = 20


def trust_ca(home, ca_file):
    """An NSS database in home/.pki/nssdb that trusts ca_file for web servers."""
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb, mode=0o700)
    database = "sql:" + nssdb
    subprocess.run(["certutil", "-d", database, "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", database, "-A", "-n", "tumo-development-ca", "-t", "C,,", "-i", ca_file],
                   check=True)


def browser(work, home):
    env = dict(os.environ, HOME=home)
    # No display and no session bus: nothing of the browser's may reach a desktop or a keyring.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--password-store=basic", "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox.
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--link", required=True, help="the confirm link read from the QR code")
    parser.add_argument("--ca", required=True, help="the development server's CA file")
    parser.add_argument("--country", default="86")
    parser.add_argument("--number", required=True, help="phone number of the account to confirm for")
    parser.add_argument("--name", required=True, help="WeChat display name to confirm with")
    parser.add_argument("--screenshot", help="save the confirmation page as this PNG")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        trust_ca(home, args.ca)
        driver = browser(work, home)
        try:
            driver.set_page_load_timeout(WAIT_SECONDS)
            driver.get(args.link)
            heading = driver.find_element(By.TAG_NAME, "h1").text
            if heading != "Sign in with WeChat":
                print("unexpected page: " + driver.find_element(By.TAG_NAME, "body").text, file=sys.stderr)
                return 1
            fields = {"phone_country_code": args.country, "phone_number": args.number, "name": args.name}
            for name, value in fields.items():
                field = driver.find_element(By.NAME, name)
                field.clear()
                field.send_keys(value)
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            WebDriverWait(driver, WAIT_SECONDS).until(
                expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Signed in"))
            print(driver.find_element(By.TAG_NAME, "body").text)
            if args.screenshot:
                driver.save_screenshot(args.screenshot)
            return 0
        except WebDriverException as error:
            print("browser: %s" % error.msg, file=sys.stderr)
            return 1
        finally:
            driver.quit()


if __name__ == "__main__":
    sys.exit(main())
