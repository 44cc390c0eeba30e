"""The quilo program's FTP service against the clients users have: curl,
lftp, wget and Python's ftplib. Runs inside a network namespace of its own
(the test starts it under `unshare -n`), so the service takes port 21 and the
clients talk to 127.0.0.1 there only.

Usage: ftp_real_clients.py <quilo binary>; exit status 0 when every check
passed. Each check prints one line; a failure prints what was seen."""
import filecmp
import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
HOST = "127.0.0.1"
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + str(detail)[:2000]), flush=True)
    if not condition:
        failures.append(name)


def run(*command, timeout=60):
    result = subprocess.run(command, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_trees(a, b):
    compare = filecmp.dircmp(a, b)
    if compare.left_only or compare.right_only or compare.diff_files or compare.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, compare.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_trees(os.path.join(a, d), os.path.join(b, d)) for d in compare.common_dirs)


def wait_for_port(port, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=1) as s:
                if s.recv(100).startswith(b"220"):
                    return True
        except OSError:
            time.sleep(0.2)
    return False


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    base = tempfile.mkdtemp(prefix="quilo-ftp-clients-")
    pub, reg, work = (os.path.join(base, n) for n in ("pub", "reg", "work"))
    for d in (pub, reg, work):
        os.makedirs(d)
    blob = os.urandom(3 * 1024 * 1024 + 17)
    write(os.path.join(pub, "hello.txt"), b"hello world\n")
    write(os.path.join(pub, "blob.bin"), blob)
    write(os.path.join(pub, "boot", "marker.txt"), b"marker\n")
    # The tree mirrored both ways: nested folders, binary and empty files,
    # names with spaces.
    tree = os.path.join(work, "tree")
    write(os.path.join(tree, "top.txt"), b"top\n")
    write(os.path.join(tree, "empty file"), b"")
    write(os.path.join(tree, "a dir", "b", "deep.bin"), os.urandom(200000))
    write(os.path.join(tree, "a dir", "b", "c", "zero"), b"")
    write(os.path.join(tree, "a dir", "name with  spaces.txt"), b"spaces\n")
    with open(os.path.join(base, "Quilo.ini"), "w") as ini:
        ini.write(f"""[QUILO]
QUILO_Services=64
QUILO_LogFile={base}/quilo.log
[FTP]
FTP_Anonymous=1
FTP_AnonymousRootDirectory={pub}
FTP_RegiteredRootDirectory={reg}
FTP_Usr1Name=bob
FTP_Usr1Pass=s3cret-pw
FTP_LowestDataPort=30000
FTP_HighestDataPort=30100
""")
    env = dict(os.environ, QUILO_RUNTIME_DIR=base, QUILO_TRACE=os.path.join(base, "trace.txt"))
    server = subprocess.Popen([BINARY, "-i", os.path.join(base, "Quilo.ini"), "-l", "15"], env=env,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(base, "stderr.txt"), "w"))
    try:
        check("service listens on port 21", wait_for_port(21))
        console = subprocess.Popen([os.path.join(os.path.dirname(BINARY), "quilo-console"), "follow"], env=env,
                                   stdout=open(os.path.join(base, "console.txt"), "w"), stderr=subprocess.STDOUT)
        time.sleep(1)
        console_checks(base, console)
        curl_checks(base, pub, reg, work, blob)
        lftp_checks(reg, work, tree)
        wget_checks(work)
        ftplib_checks(reg, blob)
        boot_loader_fetch()
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
    log = read(os.path.join(base, "quilo.log")).decode(errors="replace")
    check("passwords never reach the log", "s3cret-pw" not in log and "PASS ********" in log)
    check("log shows the service lines", "FTP  Inf: Server started OK at [INADDR_ANY]" in log, log[-500:])
    errors = read(os.path.join(base, "stderr.txt")).decode(errors="replace")
    check("no sanitizer report", "Sanitizer" not in errors and "runtime error" not in errors, errors[-2000:])
    check("the program ends cleanly", server.returncode == 0, server.returncode)
    trace = read(os.path.join(base, "trace.txt")).decode(errors="replace")
    check("the service thread ends", "Thread Inf: FTP thread ends here" in trace, trace[-500:])
    if failures:
        print("log kept in", base)
        return 1
    shutil.rmtree(base)
    return 0


def console_checks(base, console):
    """The console shows the FTP activity records of a session."""
    rc, out, err = run("curl", "-sS", "-u", "bob:s3cret-pw", f"ftp://{HOST}/")
    time.sleep(1)
    console.terminate()
    console.wait(10)
    shown = read(os.path.join(base, "console.txt")).decode(errors="replace")
    wanted = ["FTP 127.0.0.1 Rcv Command [(Not logged in)] USER bob",
              "FTP 127.0.0.1 Rcv Command [(Not logged in)] PASS ********",
              "FTP 127.0.0.1 Logged as [bob]",
              "FTP 127.0.0.1 Listing [bob] /",
              "FTP 127.0.0.1 Sent [bob] 226 Transfer complete.",
              "FTP 127.0.0.1 Client disconnected"]
    check("console shows the FTP records", rc == 0 and all(w in shown for w in wanted) and "s3cret" not in shown,
          shown[-3000:])


def curl_checks(base, pub, reg, work, blob):
    url = f"ftp://{HOST}"
    rc, out, err = run("curl", "-sS", url + "/")
    lines = out.splitlines()
    check("curl LIST", rc == 0 and len(lines) == 3 and lines[2].startswith(b"-rw") and lines[2].endswith(b" hello.txt")
          and lines[1].startswith(b"d"), (rc, out, err))
    rc, out, err = run("curl", "-sS", "--list-only", url + "/")
    check("curl NLST", rc == 0 and out.splitlines() == [b"blob.bin", b"boot", b"hello.txt"], (rc, out, err))
    for name, extra in (("EPSV", []), ("PASV", ["--disable-epsv"]), ("active PORT", ["-P", HOST, "--disable-eprt"])):
        rc, out, err = run("curl", "-sS", *extra, url + "/blob.bin")
        check("curl RETR over " + name, rc == 0 and out == blob, (rc, len(out), err))
    rc, out, err = run("curl", "-sS", "-I", url + "/hello.txt")
    check("curl -I", rc == 0 and b"Content-Length: 12" in out, (rc, out, err))
    rc, out, err = run("curl", "-sS", "-r", "6-10", url + "/hello.txt")
    check("curl -r", rc == 0 and out == b"world", (rc, out, err))
    partial = os.path.join(work, "partial.bin")
    write(partial, blob[:100000])
    rc, out, err = run("curl", "-sS", "-C", "-", "-o", partial, url + "/blob.bin")
    check("curl -C - resumes a download", rc == 0 and read(partial) == blob, (rc, err))
    rc, out, err = run("curl", "-sS", url + "/missing.txt")
    check("curl exit code 78 for a missing file", rc == 78, (rc, err))
    up = os.path.join(work, "up.bin")
    write(up, blob)
    rc, out, err = run("curl", "-sS", "-T", up, f"ftp://bob:s3cret-pw@{HOST}/up.bin")
    check("curl -T upload", rc == 0 and read(os.path.join(reg, "up.bin")) == blob, (rc, err))
    write(os.path.join(reg, "resume.bin"), blob[:123456])
    rc, out, err = run("curl", "-sS", "-C", "-", "-T", up, f"ftp://bob:s3cret-pw@{HOST}/resume.bin")
    check("curl upload resume by APPE", rc == 0 and read(os.path.join(reg, "resume.bin")) == blob, (rc, err))
    rc, out, err = run("curl", "-sS", "-Q", "DELE resume.bin", f"ftp://bob:s3cret-pw@{HOST}/")
    check("curl -Q DELE", rc == 0 and not os.path.exists(os.path.join(reg, "resume.bin")), (rc, err))
    rc, out, err = run("curl", "-sS", "-T", up, url + "/anon.bin")
    check("anonymous upload refused", rc != 0 and not os.path.exists(os.path.join(pub, "anon.bin")), (rc, err))


def lftp(*commands, timeout=120):
    script = "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; " + "; ".join(commands)
    return run("lftp", "-u", "bob,s3cret-pw", HOST, "-e", script + "; quit", timeout=timeout)


def lftp_checks(reg, work, tree):
    rc, out, err = lftp("mirror -R " + tree + " tree")
    check("lftp mirror up", rc == 0 and same_trees(tree, os.path.join(reg, "tree")), (rc, err))
    down = os.path.join(work, "down")
    rc, out, err = lftp("mirror tree " + down)
    check("lftp mirror down, byte-exact", rc == 0 and same_trees(tree, down), (rc, err))
    big = os.urandom(5 * 1024 * 1024)
    write(os.path.join(reg, "big.bin"), big)
    got = os.path.join(work, "got.bin")
    write(got, big[:777777])
    rc, out, err = lftp("get -c big.bin -o " + got)
    check("lftp get -c", rc == 0 and read(got) == big, (rc, err))
    pg = os.path.join(work, "pget.bin")
    rc, out, err = lftp("pget -n 4 big.bin -o " + pg)
    check("lftp pget -n 4", rc == 0 and read(pg) == big, (rc, err))
    act = os.path.join(work, "active.bin")
    rc, out, err = lftp("set ftp:passive-mode off", "get big.bin -o " + act, "put " + act + " -o active-up.bin")
    check("lftp active get and put", rc == 0 and read(act) == big and read(os.path.join(reg, "active-up.bin")) == big,
          (rc, err))
    rc, out, err = lftp("chmod 755 tree/top.txt", "cls -l tree/top.txt")
    check("lftp chmod", rc == 0 and out.startswith(b"-rwxr-xr-x"), (rc, out, err))


def wget_checks(work):
    target = os.path.join(work, "wget.txt")
    rc, out, err = run("wget", "-q", "-O", target, f"ftp://{HOST}/hello.txt")
    check("wget RETR", rc == 0 and read(target) == b"hello world\n", (rc, err))


def ftplib_checks(reg, blob):
    for passive in (True, False):
        ftp = ftplib.FTP()
        ftp.connect(HOST, 21, timeout=20)
        ftp.login("bob", "s3cret-pw")
        ftp.set_pasv(passive)
        kind = "passive" if passive else "active"
        ftp.storbinary("STOR lib-" + kind + ".bin", io.BytesIO(blob))
        data = io.BytesIO()
        ftp.retrbinary("RETR lib-" + kind + ".bin", data.write)
        check("ftplib " + kind + " store and retrieve", data.getvalue() == blob)
        ftp.quit()
    # The command set of Windows-style clients.
    ftp = ftplib.FTP()
    ftp.connect(HOST, 21, timeout=20)
    ftp.login("bob", "s3cret-pw")
    table = [
        ("XMKD winds", "250 MKD command successful."),
        ("XCWD winds", "250 CWD command successful."),
        ("XPWD", '257 "/winds" is current directory.'),
        ("XCUP", "250 CDUP command successful."),
        ("XRMD winds", "250 Directory deleted successfully."),
        ("CLNT Windows Client", "200 Ok."),
        ("OPTS UTF8 ON", "501 Option not understood."),
        ("ALLO 1000", "200 NOOP Command Successful."),
        ("STRU F", "200 STRU Command Successful."),
        ("MODE S", "200 MODE set to S."),
        ("MODE Z", "502 MODE Z non-implemented."),
    ]
    for command, expected in table:
        try:
            reply = ftp.sendcmd(command)
        except ftplib.Error as error:
            reply = str(error)
        check("raw " + command, reply == expected, reply)
    conn = ftp.transfercmd("STOU")
    conn.sendall(b"unique")
    conn.close()
    reply = ftp.voidresp()
    names = [n for n in os.listdir(reg) if n.startswith("file.")]
    check("raw STOU", reply == "226 Transfer complete." and len(names) == 1, (reply, names))
    check("raw SITE CHMOD", ftp.sendcmd("SITE CHMOD 755 lib-active.bin") == "200 SITE CHMOD Successful.")
    lines = []
    ftp.retrlines("LIST lib-active.bin", lines.append)
    check("LIST after SITE CHMOD", len(lines) == 1 and lines[0].startswith("-rwxr-xr-x"), lines)
    ftp.quit()


def boot_loader_fetch():
    """What a network boot loader does: USER anonymous without PASS, TYPE I,
    PASV, RETR."""
    with socket.create_connection((HOST, 21), timeout=10) as control:
        reader = control.makefile("rb")

        def say(line):
            control.sendall(line.encode() + b"\r\n")
            return reader.readline().decode().strip()

        reader.readline()
        replies = [say("USER anonymous"), say("TYPE I")]
        pasv = say("PASV")
        numbers = [int(n) for n in pasv[pasv.index("(") + 1:pasv.index(")")].split(",")]
        data = socket.create_connection((HOST, numbers[4] * 256 + numbers[5]), timeout=10)
        control.sendall(b"RETR boot/marker.txt\r\n")
        replies.append(reader.readline().decode().strip())
        content = b""
        while chunk := data.recv(4096):
            content += chunk
        data.close()
        replies.append(reader.readline().decode().strip())
        check("boot loader style fetch", content == b"marker\n" and replies == [
            "230 User Logged In.", "200 Binary transfer mode active.", "150 Connection accepted.",
            "226 Transfer complete."], (replies, content))


if __name__ == "__main__":
    sys.exit(main())
