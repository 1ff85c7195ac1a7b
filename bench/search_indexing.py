#!/usr/bin/python3
"""Indexing a space: the search service's worker tick over a folder of pages
(listing, reading, hashing, cutting, embedding every passage and the page,
checkpoints of the index file) beside `Model::embed` called in a loop on the
same texts (bench_search_indexing, both modes). Alternating runs, median of 3:

- throughput: 1,000 pages with a model of the compute of a small sentence
  encoder (tests/fixtures/semantic_search/embedding_models.py realistic) and
  the fixture tokenizer; goal >= 0.9x the loop;
- memory: peak resident size while indexing 10,000 pages with the small
  gather model; goal <= the resident size with the model loaded + the index
  file's size + 64 MiB.

    bench/search_indexing.py BUILD [--pages 1000] [--rss-pages 10000] [--rounds 3]

BUILD is a RelWithDebInfo build with -DTW_BUILD_BENCH=ON (target
bench_search_indexing). Runs under Debian's python3 (python3-onnx builds the
models). Exits with status 1 when a goal is missed.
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
WORDS = ("the search finds notes pages and passages written on this machine while the lazy cat "
         "sleeps and a quick brown fox jumps over the lazy dog").split()


def write_pages(folder, count):
    """Pages of a heading and two paragraphs (about 600 characters)."""
    os.makedirs(folder)
    for i in range(count):
        words = [WORDS[(i * 7 + k) % len(WORDS)] for k in range(100)]
        with open(os.path.join(folder, "note %05d.md" % i), "w") as f:
            f.write("# Note %d\n\n%s\n\n%s\n" % (i, " ".join(words[:50]), " ".join(words[50:])))


def run(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    if os.environ.get("TW_BENCH_VERBOSE"):
        print(os.path.basename(command[0]), command[3], out.strip())
    return {key: float(value) for key, value in re.findall(r"(\w+)=(\S+)", out)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pages", type=int, default=1000)
    parser.add_argument("--rss-pages", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    ours = os.path.join(args.build, "bench", "bench_search_indexing")

    work = tempfile.mkdtemp(prefix="tw-bench-indexing-")
    try:
        with open(TOKENIZER) as f:
            vocab = len(json.load(f)["model"]["vocab"])
        realistic = os.path.join(work, "realistic")
        subprocess.run(["/usr/bin/python3", MODELS, "realistic", realistic, "--vocab", str(vocab)], check=True)
        shutil.copy(TOKENIZER, os.path.join(realistic, "tokenizer.json"))
        small = os.path.join(work, "small")
        subprocess.run(["/usr/bin/python3", MODELS, "models", small, "--vocab", str(vocab)], check=True)
        gather = os.path.join(small, "gather")
        shutil.copy(TOKENIZER, os.path.join(gather, "tokenizer.json"))
        pages = os.path.join(work, "pages")
        write_pages(pages, args.pages)
        many = os.path.join(work, "many")
        write_pages(many, args.rss_pages)

        speed = {"service": [], "loop": []}
        for round_ in range(args.rounds):
            data = os.path.join(work, "data-%d" % round_)
            got = run([ours, realistic, pages, "service", data])
            speed["service"].append(got["embeds"] / got["seconds"])
            got = run([ours, realistic, pages, "loop"])
            speed["loop"].append(got["embeds"] / got["seconds"])
        ratio = statistics.median(speed["service"]) / statistics.median(speed["loop"])
        print("throughput, %d pages: service %.1f embeds/s, loop %.1f embeds/s, %.3fx (goal >= 0.9x)"
              % (args.pages, statistics.median(speed["service"]), statistics.median(speed["loop"]), ratio))

        peaks, bounds = [], []
        for round_ in range(args.rounds):
            data = os.path.join(work, "rss-%d" % round_)
            got = run([ours, gather, many, "service", data])
            peaks.append(got["hwm_kib"] / 1024)
            bounds.append((got["loaded_kib"] + got["index_bytes"] / 1024) / 1024 + 64)
        peak, bound = statistics.median(peaks), statistics.median(bounds)
        print("memory, %d pages: peak %.1f MiB, bound %.1f MiB (model loaded + index file + 64 MiB)"
              % (args.rss_pages, peak, bound))
        return 0 if ratio >= 0.9 and peak <= bound else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
