"""The web console in a real browser: Debian's chromium through
chromium-driver and selenium, against a real quilo and `quilo-console web`.
Runs inside a network namespace of its own (the test starts it under
`unshare -n`), so the fixed ports below are this namespace's alone.

Usage: web_browser.py <quilo binary> <quilo-console binary>; exit status 0
when every check passed. Each check prints one line; a failure prints what
was seen."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import struct
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

QUILO, CONSOLE = sys.argv[1], sys.argv[2]
WEB = "http://127.0.0.1:8094"
TFTP_PORT = 6969
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + str(detail)[:2000]), flush=True)
    if not condition:
        failures.append(name)
    return condition


def wait(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # the page may be between renders
            pass
        time.sleep(0.2)
    return None


def http(method, path, body=None, headers=None):
    request = urllib.request.Request(WEB + path, method=method, data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def state():
    return json.loads(http("GET", "/api/state")[1])


def udp_port_taken(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def start_quilo(base, env):
    return subprocess.Popen([QUILO, "-i", os.path.join(base, "Quilo.ini"), "-l", "15"], env=env,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(base, "quilo-stderr.txt"), "a"))


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def text_of(driver, selector):
    # textContent, not .text: WebDriver's .text turns tabs into blanks.
    return [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def browser(base):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--user-data-dir=" + os.path.join(base, "chromium-profile")):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def request_checks():
    status, _ = http("POST", "/api/services/start", b"{}", {"Content-Type": "text/plain"})
    check("a POST without a JSON body type is refused", status == 415, status)
    status, _ = http("POST", "/api/services/start", b"{}",
                     {"Content-Type": "application/json", "Origin": "http://evil.example"})
    check("a POST from another origin is refused", status == 403, status)
    status, _ = http("GET", "/api/state", None, {"Host": "rebound.example:8094"})
    check("a foreign Host is refused", status == 403, status)
    status, _ = http("GET", "/api/state?x", None, {"X-Long": "a" * 20000})
    check("headers over 8 KB are refused", status in (431, 400) or status >= 400, status)
    status, body = http("GET", "/")
    check("the page is served", status == 200 and b"data-link" in body, status)


def tftp_get(name, target):
    return subprocess.run(["tftp", "127.0.0.1", str(TFTP_PORT), "-m", "binary", "-c", "get", name, target],
                          capture_output=True, timeout=30)


class SlowTftpClient(threading.Thread):
    """Reads a file by TFTP, acknowledging one block every 50 ms, until the
    server ends the transfer; keeps the ERROR it may receive."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name_ = name
        self.error = None
        self.blocks = 0

    def run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(10)
        s.sendto(b"\0\1" + self.name_.encode() + b"\0octet\0", ("127.0.0.1", TFTP_PORT))
        try:
            while True:
                data, peer = s.recvfrom(4096)
                opcode = struct.unpack("!H", data[:2])[0]
                if opcode == 5:
                    self.error = struct.unpack("!H", data[2:4])[0]
                    return
                if opcode != 3:
                    return
                self.blocks += 1
                time.sleep(0.05)
                s.sendto(b"\0\4" + data[2:4], peer)
                if len(data) < 516:
                    return
        except OSError:
            return


def off_loopback_checks(base, env):
    """A web console on a non-loopback address: refused without an auth file,
    else every route but the page and the login wants the key."""
    subprocess.run(["ip", "link", "add", "web0", "type", "veth", "peer", "name", "web1"], check=True)
    subprocess.run(["ip", "link", "set", "web1", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "dev", "web0"], check=True)
    subprocess.run(["ip", "link", "set", "web0", "up"], check=True)
    refused = subprocess.run([CONSOLE, "web", "--listen", "10.77.0.1:8096"], env=env, capture_output=True,
                             timeout=10)
    check("off loopback without --auth-file it refuses to start", refused.returncode == 2, refused)
    key_file = os.path.join(base, "web.key")
    os.makedirs(os.path.join(base, "other"), exist_ok=True)
    other = subprocess.Popen([CONSOLE, "--port", "1", "web", "--listen", "10.77.0.1:8096", "--auth-file", key_file],
                             env=dict(env, QUILO_RUNTIME_DIR=os.path.join(base, "other")),
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(base, "other.txt"), "w"))
    os.makedirs(os.path.join(base, "other"), exist_ok=True)
    try:
        url = "http://10.77.0.1:8096"

        def get(path, headers=None):
            request = urllib.request.Request(url + path, headers=dict({"Host": "10.77.0.1:8096"}, **(headers or {})))
            try:
                with urllib.request.urlopen(request, timeout=5) as response:
                    return response.status
            except urllib.error.HTTPError as error:
                return error.code
            except OSError:
                return 0
        wait(lambda: get("/") == 200)
        check("the key file is created 0600", os.path.exists(key_file)
              and os.stat(key_file).st_mode & 0o777 == 0o600)
        key = open(key_file).read().strip()
        check("the page itself is served", get("/") == 200)
        for path in ("/api/state", "/events", "/api/ls"):
            check(f"{path} wants the key", get(path) == 401, get(path))
        check("the key opens /api/state", get("/api/state", {"Authorization": "Bearer " + key}) == 200)
        for _ in range(5):
            get("/api/state", {"Authorization": "Bearer wrong"})
        check("five wrong keys within a minute give 429",
              get("/api/state", {"Authorization": "Bearer " + key}) == 429)
    finally:
        stop(other)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    base = tempfile.mkdtemp(prefix="quilo-web-browser-")
    root = os.path.join(base, "tftproot")
    os.makedirs(root)
    with open(os.path.join(root, "hello.bin"), "wb") as f:
        f.write(os.urandom(300000))
    with open(os.path.join(root, "slow.bin"), "wb") as f:
        f.write(os.urandom(4 * 1024 * 1024))
    with open(os.path.join(base, "Quilo.ini"), "w") as ini:
        ini.write(f"""[QUILO]
QUILO_Services=1
QUILO_LogFile={base}/quilo.log
[TFTP]
TFTP_RootDirectory={root}
TFTP_Port={TFTP_PORT}
TFTP_SecurityLevel=3
""")
    env = dict(os.environ, QUILO_RUNTIME_DIR=base, QUILO_TRACE=os.path.join(base, "trace.txt"))
    quilo = start_quilo(base, env)
    web = subprocess.Popen([CONSOLE, "web", "--listen", "127.0.0.1:8094"], env=env,
                           stdout=open(os.path.join(base, "web-stdout.txt"), "w"), stderr=subprocess.STDOUT)
    driver = None
    try:
        check("the web console verifies its link", wait(lambda: state()["link"]["state"] == "verified"))
        check("the URL file is written", os.path.exists(os.path.join(base, "console.url")))
        request_checks()
        driver = browser(base)
        driver.get(WEB + "/#/logs/TFTP")
        check("the page shows the verified link",
              wait(lambda: driver.find_element(By.CSS_SELECTOR, "[data-link][data-state=verified]")))

        # A real client's transfer streams into the TFTP view.
        result = tftp_get("hello.bin", os.path.join(base, "hello.out"))
        check("tftp fetched the file", result.returncode == 0, result)
        check("the transfer's lines stream into the TFTP view",
              wait(lambda: any("hello.bin" in t for t in text_of(driver, "[data-log-view=TFTP] [data-seq]"))),
              text_of(driver, "[data-log-view=TFTP] [data-seq]")[-5:])
        # A file name holding markup shows as text and runs nothing.
        hostile = "<img src=x onerror=window.__pwned=1>"
        tftp_get(hostile, os.path.join(base, "hostile.out"))
        check("a hostile file name shows as text",
              wait(lambda: any(hostile in t for t in text_of(driver, "[data-log-view=TFTP] [data-seq]"))))
        check("the hostile name ran nothing", driver.execute_script("return window.__pwned === undefined")
              and not driver.find_elements(By.CSS_SELECTOR, "[data-log-view] img"))

        # A slow client's progress bar grows; cancel ends it with ERROR 99.
        driver.get(WEB + "/#/transfers")
        slow = SlowTftpClient("slow.bin")
        slow.start()
        bar = "[data-transfer]:has([data-action=cancel]) progress"  # the running one, not finished rows

        def progress():
            bars = driver.find_elements(By.CSS_SELECTOR, bar)
            return int(float(bars[0].get_attribute("value") or 0)) if bars else 0
        first = wait(progress)
        check("the slow transfer shows progress", first, first)
        check("its progress bar grows", wait(lambda: progress() > (first or 0)), (first, progress()))
        check("the bar's maximum is the file size", wait(lambda: driver.find_element(By.CSS_SELECTOR, bar)
                                                         .get_attribute("max") == str(4 * 1024 * 1024)))
        driver.find_element(By.CSS_SELECTOR, "[data-transfer] [data-action=cancel]").click()
        slow.join(15)
        check("cancel ends the transfer with ERROR 99", slow.error == 99, (slow.error, slow.blocks))
        check("the cancelled transfer leaves the running list", wait(lambda: not driver.find_elements(
            By.CSS_SELECTOR, "[data-action=cancel]")))

        # The command line goes through the web console while it holds the link.
        cli = subprocess.run([CONSOLE, "--wait", "0", "services"], env=env, capture_output=True, timeout=30)
        check("quilo-console services goes through the web console", cli.returncode == 0
              and b"TFTP" in cli.stdout, cli)
        cli = subprocess.run([CONSOLE, "--wait", "0", "--key", "wrong", "services"], env=env, capture_output=True,
                             timeout=30)
        check("a wrong key gets Bad Password through it too", cli.returncode == 4
              and b"Bad Password" in cli.stderr, cli)

        # Suspend and start change the running state and the UDP port.
        driver.get(WEB + "/#/services")
        check("TFTP shows running", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-service=TFTP][data-running='1']")))
        driver.find_element(By.CSS_SELECTOR, "[data-action=suspend]").click()
        check("suspend stops TFTP on the page", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-service=TFTP][data-running='0']")))
        check("suspend frees the UDP port", wait(lambda: not udp_port_taken(TFTP_PORT)))
        driver.find_element(By.CSS_SELECTOR, "[data-action=start]").click()
        check("start runs TFTP again on the page", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-service=TFTP][data-running='1']")))
        check("start binds the UDP port again", wait(lambda: udp_port_taken(TFTP_PORT)))
        check("the API agrees", state()["services"]["running"] & 1 == 1)

        # The page recovers after Quilo is stopped and started again.
        stop(quilo)
        check("the page shows the lost link", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-link][data-state=connecting]")))
        quilo = start_quilo(base, env)
        check("the page shows the link verified again", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-link][data-state=verified]"), 30))
        check("TFTP shows running after the restart", wait(lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-service=TFTP][data-running='1']"), 30))
        result = tftp_get("hello.bin", os.path.join(base, "hello2.out"))
        driver.get(WEB + "/#/logs/TFTP")
        check("transfers after the restart stream in",
              wait(lambda: sum("hello.bin" in t for t in text_of(driver, "[data-log-view=TFTP] [data-seq]")) >= 2))

        # A bind failure's message box appears with its caption.
        driver.get(WEB + "/#/services")
        driver.find_element(By.CSS_SELECTOR, "[data-action=suspend]").click()
        wait(lambda: not udp_port_taken(TFTP_PORT))
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", TFTP_PORT))
        driver.find_element(By.CSS_SELECTOR, "[data-action=start]").click()
        notice = wait(lambda: driver.find_element(By.CSS_SELECTOR, "[data-notice]"))
        check("a bind failure shows a message box", notice, state()["notices"])
        if notice:
            check("captioned with the program title",
                  state()["title"] in notice.get_attribute("textContent"), notice.get_attribute("textContent"))
        blocker.close()
        off_loopback_checks(base, env)
    finally:
        if driver:
            driver.quit()
        stop(web)
        stop(quilo)
    check("the web console ends cleanly", web.returncode == 0, web.returncode)
    check("the URL file goes with it", not os.path.exists(os.path.join(base, "console.url")))
    if failures:
        for name in ("web-stdout.txt", "quilo-stderr.txt"):
            path = os.path.join(base, name)
            if os.path.exists(path):
                print(f"--- {name}\n" + open(path, errors="replace").read()[-4000:])
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
