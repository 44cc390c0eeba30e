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


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    base = tempfile.mkdtemp(prefix="quilo-web-browser-")
    root = os.path.join(base, "tftproot")
    os.makedirs(root)
    with open(os.path.join(root, "hello.bin"), "wb") as f:
        f.write(os.urandom(300000))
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
