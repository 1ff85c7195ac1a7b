#!/usr/bin/env python3
"""Ranking one query over a space's passages (Index::search,
bench/bench_search_scoring.cpp) against Python peers on the same data.

Vector half: 100,000 passages (50,000 pages of 2) with random unit vectors
and a few dozen planted near the query; a vector-only search, limit 20,
against Debian's /usr/bin/python3 with numpy's brute force: `M @ q` and a
stable argsort, then the same threshold and one passage per page.
Words: 20,000 passages of 1,200 characters of prose (10,000 pages of 2, some
accented words), a words-only search, limit 20, against a plain Python version
of the same scoring (regular-expression words, Counter, the same formulas in
Python floats).

Both sides time their search inside their own process (median of 3 after one
untimed search); the script alternates N rounds and reports the medians, and
checks that both sides return the same pages and positions in the same order.

    bench/search_scoring.py BUILD [--rounds 3]   (BUILD: a RelWithDebInfo build with benchmarks)
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

import numpy

PYTHON = "/usr/bin/python3"
DIM = 384
VECTOR_PASSAGES = 100_000
WORD_PAGES = 10_000
WORDS_QUERY = "Garden ideas for the meeting notes"

NUMPY_PEER = r"""
import sys, time, numpy
rows = numpy.fromfile(sys.argv[1], dtype="<f4").reshape(-1, 384)
q = numpy.fromfile(sys.argv[2], dtype="<f4")
per_page = int(sys.argv[3])

def search():
    scores = rows @ q
    order = numpy.argsort(-scores, kind="stable")
    best = scores[order[0]]
    threshold = max(best + numpy.float32(-0.04), numpy.float32(0.79))
    results, seen = [], set()
    for i in order:
        if scores[i] < threshold or len(results) == 20:
            break
        page = i // per_page
        if page not in seen:
            seen.add(page)
            results.append((page, (i % per_page) * 1200))
    return results

search()
times = []
for _ in range(3):
    start = time.perf_counter()
    results = search()
    times.append(time.perf_counter() - start)
print(sorted(times)[1])
for page, pos in results:
    print(f"notes/page {page:06}\t{pos}")
"""

WORDS_PEER = r"""
import json, re, sys, time
from collections import Counter
WORD = re.compile(r"[^\W_]+")
passages = json.load(open(sys.argv[1], encoding="utf-8"))
query = sys.argv[2]

def search():
    words = list(dict.fromkeys(w.lower() for w in WORD.findall(query)))
    hits, positions, pos, last = [], [], 0, None
    for number, (page, heading, text) in enumerate(passages):
        pos = 0 if page != last else pos + 1200
        last = page
        positions.append((page, pos))
        doc = (page + " " + heading + " " + text).lower()
        found = WORD.findall(doc)
        counts = Counter(found)
        raw = 0.0
        for w in words:
            tf = counts.get(w, 0)
            if tf:
                raw += tf / (tf + 1.2)
            elif w in doc:
                raw += 0.5
        if raw > 0:
            hits.append((raw / (len(found) / 600.0 + 1.0), number))
    hits.sort(key=lambda h: (-h[0], h[1]))
    fused = [(1.0 / (rank + 60.0 + 1.0), number) for rank, (_, number) in enumerate(hits)]
    results, seen = [], set()
    for _, number in fused:
        page, pos = positions[number]
        if page not in seen:
            seen.add(page)
            results.append((page, pos))
            if len(results) == 20:
                break
    return results

search()
times = []
for _ in range(3):
    start = time.perf_counter()
    results = search()
    times.append(time.perf_counter() - start)
print(sorted(times)[1])
for page, pos in results:
    print(f"{page}\t{pos}")
"""

VOCABULARY = ("the notes page search index passage heading café space links draft naïve idea "
              "ideas meeting todo garden plan review budget travel recipe forest notebook "
              "weekly summary project deadline Garden Meeting").split()


def prose(rng, chars):
    out = []
    length = 0
    while length < chars:
        word = rng.choice(VOCABULARY)
        sep = "\n" if rng.random() < 0.08 else " "
        out.append(sep + word)
        length += 1 + len(word)
    return ("A" + "".join(out))[:chars]


def write_data(folder):
    rng = numpy.random.default_rng(20261218)
    rows = rng.standard_normal((VECTOR_PASSAGES, DIM), dtype=numpy.float32)
    rows /= numpy.linalg.norm(rows, axis=1, keepdims=True)
    query = rng.standard_normal(DIM, dtype=numpy.float32)
    query /= numpy.linalg.norm(query)
    # A few dozen passages close to the query, at distinct similarities.
    for k, i in enumerate(rng.choice(VECTOR_PASSAGES, 40, replace=False)):
        mixed = (0.97 - 0.003 * k) * query + 0.3 * rows[i]
        rows[i] = mixed / numpy.linalg.norm(mixed)
    rows.astype("<f4").tofile(os.path.join(folder, "vectors.f32"))
    query.astype("<f4").tofile(os.path.join(folder, "query.f32"))

    text_rng = random.Random(7)
    passages = []
    for p in range(WORD_PAGES):
        name = f"notes/{text_rng.choice(VOCABULARY)} {p:05}"
        for c in range(2):
            passages.append([name, f"Section {c}", prose(text_rng, 1200)])
    with open(os.path.join(folder, "passages.json"), "w", encoding="utf-8") as f:
        json.dump(passages, f, ensure_ascii=False)


def measured(argv):
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
    return float(out[0]), out[1:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "bench_search_scoring")

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as tmp:
        write_data(tmp)
        vectors, query, passages = (os.path.join(tmp, name)
                                    for name in ("vectors.f32", "query.f32", "passages.json"))
        runs = {
            "vector": ([tool, "vector", vectors, query, "2"],
                       [PYTHON, "-c", NUMPY_PEER, vectors, query, "2"]),
            "words": ([tool, "words", passages, WORDS_QUERY],
                      [PYTHON, "-c", WORDS_PEER, passages, WORDS_QUERY]),
        }
        for name, (ours_argv, peer_argv) in runs.items():
            ours, peer = [], []
            same = True
            for _ in range(args.rounds):
                seconds, our_results = measured(ours_argv)
                ours.append(seconds)
                seconds, peer_results = measured(peer_argv)
                peer.append(seconds)
                same = same and our_results == peer_results and len(our_results) > 0
            a, b = statistics.median(ours), statistics.median(peer)
            print(f"{name}: ours {a * 1000:.1f} ms, peer {b * 1000:.1f} ms, ratio {a / b:.3f}, "
                  f"{len(our_results)} results, {'identical' if same else 'DIFFERENT'}")
            if not same:
                print("  ours:", our_results[:5], "\n  peer:", peer_results[:5])


if __name__ == "__main__":
    sys.exit(main())
