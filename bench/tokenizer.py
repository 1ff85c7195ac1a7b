#!/usr/bin/python3
"""Tokenising 1 MB of mixed text (Latin with accents, German, CJK, Korean,
emoji, runs of spaces, line feeds): `tw-search-probe tokenize --summary`
against Debian's python3-sentencepiece encoding the same text with the same
model (a tiny nmt_nfkc unigram model trained by
tests/fixtures/tokenizer/make_tokenizer.py, converted to tokenizer.json).

    bench/tokenizer.py BUILD/tools/tw-search-probe [--rounds 3] [--mib 1]

Each round times both, alternating; the figures are the medians. Only the
tokenisation is timed on both sides: the probe reports the time of
`Tokenizer::encode` (the ids of the framed windows, what the model reads),
without loading the definition; SentencePiece's `encode` gives ids too. The probe takes the text whole; SentencePiece is
given it line by line, its faster way (one `encode` call on the whole
megabyte takes it several times longer), so the peer is measured at its best.
Goal: speed >= 0.8x SentencePiece's."""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import sentencepiece

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAKE_TOKENIZER = os.path.join(ROOT, "tests", "fixtures", "tokenizer", "make_tokenizer.py")

SAMPLES = [
    "the search finds notes pages and passages written on this machine",
    "Les notes du jour sont écrites à la main; déjà vu, naïve café.",
    "Die Straße führt über die Brücke zum Mädchen und zur Größe.",
    "東京の天気は晴れです。今日は良い天気ですね。",
    "我们今天去公园散步，北京欢迎你。",
    "서울은 한국의 수도입니다. 안녕하세요!",
    "emoji 😀 🎉 👍 family 👨\u200d👩\u200d👧 flag 🇫🇷 and 🚀🚀 rockets",
    "Ｆｕｌｌ ｗｉｄｔｈ １２３ and ﬁne ligatures, e\u0301 combining",
    "runs   of    spaces\tand tabs\n\nand line feeds 3.14 42 2024",
]


def mixed_text(size):
    rng = random.Random(7)
    parts, length = [], 0
    while length < size:
        line = " ".join(rng.choice(SAMPLES) for _ in range(rng.randint(1, 4))) + "\n"
        parts.append(line)
        length += len(line.encode("utf-8"))
    return "".join(parts).encode("utf-8")[:size].decode("utf-8", "ignore")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=float, default=1.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["/usr/bin/python3", MAKE_TOKENIZER, tmp], check=True)
        text = mixed_text(int(args.mib * 1024 * 1024))
        text_file = os.path.join(tmp, "text.txt")
        with open(text_file, "w", encoding="utf-8") as f:
            f.write(text)
        sp = sentencepiece.SentencePieceProcessor(model_file=os.path.join(tmp, "spm.model"))

        ours, theirs = [], []
        for round_number in range(args.rounds):
            result = subprocess.run([args.probe, "tokenize", "--tokenizer", os.path.join(tmp, "tokenizer.json"),
                                     "--text-file", text_file, "--summary"],
                                    capture_output=True, text=True, check=True)
            summary = json.loads(result.stdout)
            ours.append(summary["seconds"])
            lines = text.split("\n")
            started = time.perf_counter()
            count = sum(len(sp.encode(line)) for line in lines)
            theirs.append(time.perf_counter() - started)
            print(f"round {round_number + 1}: probe {summary['seconds'] * 1000:.1f} ms "
                  f"({summary['tokens']} tokens in {summary['windows']} framed windows), sentencepiece {theirs[-1] * 1000:.1f} ms ({count} tokens)")

        mb = len(text.encode("utf-8")) / 1e6
        our_median, their_median = statistics.median(ours), statistics.median(theirs)
        print(f"text: {mb:.2f} MB")
        print(f"tw-search-probe tokenize: {our_median * 1000:.1f} ms ({mb / our_median:.1f} MB/s)")
        print(f"python3-sentencepiece:    {their_median * 1000:.1f} ms ({mb / their_median:.1f} MB/s)")
        ratio = their_median / our_median
        print(f"speed vs sentencepiece: {ratio:.2f}x (goal >= 0.8x)")
        return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
