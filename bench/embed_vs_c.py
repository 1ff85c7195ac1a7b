#!/usr/bin/python3
"""Embedding a passage: `Model::embed` (bench_embed, tokenizer included) beside
a tiny C program (bench/embed_peer.c) that runs the same token ids through the
same ONNX Runtime library with the same session settings. The model has the
compute of a small sentence encoder (12 layers of width 384, feed-forward
1536; tests/fixtures/semantic_search/embedding_models.py realistic) and the
fixture tokenizer. Alternating runs, median of 3:

- throughput (embeds per second, back to back) of both;
- resident size after the embeds with the model loaded, of both;
- CPU time of 20 embeds 50 ms apart, idle spinning off (the backend's
  setting) beside spinning on, both through Model::embed.

    bench/embed_vs_c.py BUILD [--runs 30] [--rounds 3]

BUILD is a RelWithDebInfo build with -DTW_BUILD_BENCH=ON (target bench_embed).
Runs under Debian's python3 (python3-onnx builds the model). Goals:
throughput >= 0.95x the peer; resident size <= 1.2x the peer. Exits with
status 1 when a goal is missed.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MODELS = os.path.join(SOURCE, "tests", "fixtures", "semantic_search", "embedding_models.py")
TOKENIZER = os.path.join(SOURCE, "tests", "fixtures", "tokenizer", "tiny.json")
PASSAGE = ("the search finds notes pages and passages written on this machine while the lazy cat "
           "sleeps and a quick brown fox jumps over the lazy dog ")


def run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    if os.environ.get("TW_BENCH_VERBOSE"):
        print(os.path.basename(command[0]), out.strip())
    return {key: float(value) for key, value in re.findall(r"(\w+)=(\S+)", out)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    ours = os.path.join(args.build, "bench", "bench_embed")
    library = os.path.join(args.build, "desktop-backend", "libonnxruntime.so.1")

    work = tempfile.mkdtemp(prefix="tw-bench-embed-")
    try:
        with open(TOKENIZER) as f:
            vocab = len(json.load(f)["model"]["vocab"])
        subprocess.run(["/usr/bin/python3", MODELS, "realistic", work, "--vocab", str(vocab)], check=True)
        shutil.copy(TOKENIZER, os.path.join(work, "tokenizer.json"))
        model = os.path.join(work, "onnx", "model_int8.onnx")
        text = os.path.join(work, "passage.txt")
        with open(text, "w") as f:
            f.write(PASSAGE * 4)
        ids = os.path.join(work, "ids.txt")
        subprocess.run([ours, work, text, "0", "--ids", ids], check=True, capture_output=True)
        with open(ids) as f:
            tokens = sum(len(line.split()) for line in f)
        peer = os.path.join(work, "embed_peer")
        subprocess.run(["cc", "-O2", "-o", peer, os.path.join(HERE, "embed_peer.c"), "-ldl", "-lm"], check=True)

        speed = {"ours": [], "peer": []}
        rss = {"ours": [], "peer": []}
        for _ in range(args.rounds):
            for name, command in (("ours", [ours, work, text, str(args.runs)]),
                                  ("peer", [peer, library, model, ids, str(args.runs)])):
                got = run(command)
                speed[name].append(got["embeds"] / got["seconds"])
                rss[name].append(got["rss_kib"] / 1024)
        cpu = {"off": [], "on": []}
        for _ in range(args.rounds):
            for name, flags in (("off", []), ("on", ["--spinning"])):
                got = run([ours, work, text, "20", "--gap-ms", "50", *flags])
                cpu[name].append(got["cpu_seconds"])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = {name: statistics.median(values) for name, values in speed.items()}
    mem = {name: statistics.median(values) for name, values in rss.items()}
    busy = {name: statistics.median(values) for name, values in cpu.items()}
    speed_ratio = med["ours"] / med["peer"]
    rss_ratio = mem["ours"] / mem["peer"]
    print(f"passage of {tokens} tokens, {args.runs} embeds per run, median of {args.rounds}")
    print(f"throughput: Model::embed {med['ours']:.2f}/s, C peer {med['peer']:.2f}/s: "
          f"{speed_ratio:.3f}x (goal >= 0.95x)")
    print(f"resident with the model loaded: Model::embed {mem['ours']:.1f} MiB, C peer {mem['peer']:.1f} MiB: "
          f"{rss_ratio:.3f}x (goal <= 1.2x) {rss}")
    print(f"CPU of 20 embeds 50 ms apart: spinning off {busy['off']:.3f} s, spinning on {busy['on']:.3f} s "
          f"({busy['off'] / busy['on']:.2f}x)")
    return 0 if speed_ratio >= 0.95 and rss_ratio <= 1.2 else 1


if __name__ == "__main__":
    sys.exit(main())
