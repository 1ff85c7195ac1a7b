"""Full sync cycles of tw-sync-once against tw-serve-space on loopback, beside
peers measured in the same run (median of 3 rounds, alternating):

- first pull of 10,000 pages of 2 KB into an empty folder (with a state
  folder, so merge bases are kept as the desktop keeps them), against one
  curl process fetching the same 10,000 URLs over one keep-alive connection;
- a cycle with nothing to do on the pulled pair, against one curl of the
  remote listing plus `find -printf` of the local folder: the whole
  tw-sync-once process (which first reads the baseline file, as the sync
  thread does once when it starts) and the cycle alone (its own figure);
- `rsync -a` between local folders for both, when rsync is installed.

The first pull is measured twice: in the temporary folder (on disk; the
sync flushes every page and every merge base to stable storage, curl
flushes nothing) and, when /dev/shm exists, on that memory file system.

Usage: sync_full.py BUILD [--pages N] [--rounds 3]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_space import TOKEN, serve_space  # noqa: E402


def page_name(i):
    return "f%03d/page-%05d.md" % (i // 100, i)


def write_pages(root, count):
    for i in range(count):
        path = os.path.join(root, page_name(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        line = ("page %d: some words of a note, " % i) * 64
        with open(path, "w") as f:
            f.write(("# Page %d\n\n" % i + line)[:2048])


def timed(command, **kwargs):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   **kwargs)
    return time.monotonic() - started


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


SHM = "/dev/shm"


def measure_pull(sync, fetch_all, local, state, peer, rounds):
    """Times of the first pull into an empty folder and of curl's fetch of
    the same pages, alternating which goes first."""
    pull, fetch = [], []
    for round_ in range(rounds):
        def ours():
            fresh(local)
            shutil.rmtree(state, ignore_errors=True)
            pull.append(timed(sync))

        def theirs():
            fresh(peer)
            fetch.append(timed(fetch_all))

        for step in ((ours, theirs) if round_ % 2 == 0 else (theirs, ours)):
            step()
    return pull, fetch


def ratio_line(label, ours, peer, peer_name):
    print("%-34s %9.3f s   %-28s %9.3f s   ratio %.2fx" % (label, ours, peer_name, peer, ours / peer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pages", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sync_once = os.path.join(args.build, "tools", "tw-sync-once")
    server = os.path.join(args.build, "tools", "tw-serve-space")

    with tempfile.TemporaryDirectory(prefix="tw-sync-bench-") as tmp:
        remote = os.path.join(tmp, "remote")
        local = os.path.join(tmp, "local")
        state = os.path.join(tmp, "state")
        peer = os.path.join(tmp, "peer")
        os.makedirs(remote)
        write_pages(remote, args.pages)

        with serve_space(server, remote) as (_, port):
            base = "http://127.0.0.1:%d" % port
            sync = [sync_once, local, base, "--token", TOKEN, "--state", state]
            auth = ["-H", "Authorization: Bearer " + TOKEN]
            config = os.path.join(tmp, "curl.cfg")
            with open(config, "w") as f:
                for i in range(args.pages):
                    f.write('url = "%s/.fs/%s"\noutput = "%s/%s"\n' %
                            (base, page_name(i), peer, page_name(i)))
            fetch_all = ["curl", "-sf", "--create-dirs", *auth, "-K", config]
            listing = ["curl", "-sf", *auth, "-o", "/dev/null", base + "/.fs/"]
            find = ["find", local, "-type", "f", "-printf", "%P %s %T@\n"]

            pull, fetch = measure_pull(sync, fetch_all, local, state, peer, args.rounds)
            memory_pull = None
            if os.path.isdir(SHM):
                # The same on a memory file system, where flushing to disk
                # costs nothing: what remains is the sync itself.
                shm = tempfile.mkdtemp(prefix="tw-sync-bench-", dir=SHM)
                try:
                    shm_sync = [sync_once, os.path.join(shm, "local"), base, "--token", TOKEN,
                                "--state", os.path.join(shm, "state")]
                    shm_config = os.path.join(shm, "curl.cfg")
                    with open(config) as f, open(shm_config, "w") as g:
                        g.write(f.read().replace(peer, os.path.join(shm, "peer")))
                    memory_pull = measure_pull(
                        shm_sync, ["curl", "-sf", "--create-dirs", *auth, "-K", shm_config],
                        shm_sync[1], shm_sync[-1], os.path.join(shm, "peer"), args.rounds)
                finally:
                    shutil.rmtree(shm, ignore_errors=True)
            idle, cycle_only, list_find = [], [], []
            count = sum(len(files) for _, _, files in os.walk(local))
            if count != args.pages:
                raise SystemExit("the pull left %d pages, not %d" % (count, args.pages))
            for round_ in range(args.rounds):
                def ours_idle():
                    started = time.monotonic()
                    out = subprocess.run(sync + ["--timing"], check=True, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
                    idle.append(time.monotonic() - started)
                    lines = out.stdout.splitlines()
                    if lines[0] != "operations 0":
                        raise SystemExit("a cycle with nothing to do answered %r" % out.stdout)
                    cycle_only.append(float(lines[1].split()[1]))

                def theirs_idle():
                    started = time.monotonic()
                    subprocess.run(listing, check=True)
                    subprocess.run(find, check=True, stdout=subprocess.DEVNULL)
                    list_find.append(time.monotonic() - started)

                for step in ((ours_idle, theirs_idle) if round_ % 2 == 0
                             else (theirs_idle, ours_idle)):
                    step()

        print("full sync cycle, %d pages of 2 KB, median of %d (load average %.1f)" %
              (args.pages, args.rounds, os.getloadavg()[0]))
        ratio_line("first pull (tw-sync-once)", statistics.median(pull),
                   statistics.median(fetch), "keep-alive curl")
        if memory_pull:
            ratio_line("first pull, folders in " + SHM, statistics.median(memory_pull[0]),
                       statistics.median(memory_pull[1]), "keep-alive curl")
        ratio_line("no-change run (tw-sync-once)", statistics.median(idle),
                   statistics.median(list_find), "curl listing + find")
        ratio_line("  its cycle alone", statistics.median(cycle_only),
                   statistics.median(list_find), "curl listing + find")
        if shutil.which("rsync"):
            copy = os.path.join(tmp, "rsync")
            first, again = [], []
            for _ in range(args.rounds):
                fresh(copy)
                first.append(timed(["rsync", "-a", remote + "/", copy + "/"]))
                again.append(timed(["rsync", "-a", remote + "/", copy + "/"]))
            print("%-34s %9.3f s   (local folders)" % ("rsync -a, first copy", statistics.median(first)))
            print("%-34s %9.3f s   (local folders)" % ("rsync -a, nothing to do", statistics.median(again)))
        else:
            print("rsync -a: not installed, not measured")


if __name__ == "__main__":
    main()
