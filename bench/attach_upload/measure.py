"""Drives bench/attach_upload/run: starts both servers, uploads the same
file to each in alternating rounds while sampling the server's resident
memory, and prints the best time and the largest growth of each."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = int(os.environ.get("ATTACH_UPLOAD_ROUNDS", "3"))
SIZE = 100 * 1024 * 1024
THREADS = os.environ.get("ATTACH_UPLOAD_THREADS", "2")


def start(prog, mode, lines):
    proc = subprocess.Popen([prog, mode, THREADS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    got = [proc.stdout.readline().strip() for _ in range(lines)]
    if not all(got):
        sys.exit(f"attach_upload: the {mode} server did not start")
    return proc, got


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def upload(pid, url, token, path):
    """One curl upload; its time in seconds, the server's peak growth in KiB
    over its resident size before, and the answer's body."""
    before = rss_kib(pid)
    peak = before
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss_kib(pid))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "300", "--header",
                          f"authorization: Bearer {token}", "-F", f"file=@{path}", "--write-out",
                          "\n%{http_code} %{time_total}", url], capture_output=True, text=True)
    done.set()
    sampler.join()
    peak = max(peak, rss_kib(pid))
    body, _, tail = out.stdout.rpartition("\n")
    status, seconds = tail.split()
    if out.returncode != 0 or status != "200":
        sys.exit(f"attach_upload: {url} answered {status}: {body} {out.stderr}")
    return float(seconds), peak - before, body


def main():
    prog = sys.argv[1]
    work = tempfile.mkdtemp(prefix="veltrani-upload-", dir=os.environ.get("VELTRANI_BENCH_TMP", "/var/tmp"))
    path = os.path.join(work, "upload.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(SIZE))
    core, (core_port, token) = start(prog, "core", 2)
    bare, (bare_port,) = start(prog, "bare", 1)
    try:
        base = f"http://127.0.0.1:{core_port}"
        made = subprocess.run(["curl", "--silent", "--header", f"authorization: Bearer {token}", "--header",
                               "content-type: application/json", "--data-binary", "{}", base + "/api/chats"],
                              capture_output=True, text=True, check=True)
        chat = json.loads(made.stdout)["id"]
        ours, anchor = [], []
        for _ in range(ROUNDS):
            anchor.append(upload(bare.pid, f"http://127.0.0.1:{bare_port}/drop", "bench", path)[:2])
            seconds, grew, body = upload(core.pid, f"{base}/api/chats/{chat}/attachments", token, path)
            ours.append((seconds, grew))
            # Taken off again, so that every round stores the file anew.
            aid = json.loads(body)["attachments"][0]["id"]
            subprocess.run(["curl", "--silent", "--request", "DELETE", "--header", f"authorization: Bearer {token}",
                            f"{base}/api/chats/{chat}/attachments/{aid}"], check=True)
    finally:
        for proc in (core, bare):
            proc.stdin.close()
            proc.wait(timeout=30)
        os.remove(path)
        os.rmdir(work)

    best_ours, best_anchor = min(s for s, _ in ours), min(s for s, _ in anchor)
    grew_ours, grew_anchor = max(g for _, g in ours), max(g for _, g in anchor)
    print(f"(best time and largest memory growth of {ROUNDS} alternating rounds; servers on {THREADS} threads; "
          f"load average {open('/proc/loadavg').read().split()[0]})")
    print(f"{'one 100 MiB file, curl -F':<28}{'time s':>9}{'RSS growth MiB':>16}")
    print(f"{'  attachment route':<28}{best_ours:>9.3f}{grew_ours / 1024:>16.1f}")
    print(f"{'  bare read-and-drop route':<28}{best_anchor:>9.3f}{grew_anchor / 1024:>16.1f}")
    print(f"ratio {best_ours / best_anchor:.2f}x (target 1.5x); route growth {grew_ours / 1024:.1f} MiB (target < 16 MiB)")


main()
