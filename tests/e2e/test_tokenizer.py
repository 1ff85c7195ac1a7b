"""The tokenizer as the model sees it: `tw-search-probe tokenize` on a
tokenizer.json converted from a SentencePiece model trained here with the
"nmt_nfkc" character map, compared piece for piece and id for id with
Debian's python3-sentencepiece running that same model.

SentencePiece is the reference for the character map and the unigram model.
Around it the hub's tokenizer format adds its own steps, which the reference
below applies the way that format defines them: added tokens such as "<s>" and
"<mask>" are cut out of the raw text first (SentencePiece would read a literal
"<s>" as three characters), each stretch between them is tokenised alone, and
white space at the end of a stretch stays as a "▁" token (SentencePiece drops
it)."""

import json
import os
import subprocess
import tempfile
import unittest

from backend_paths import BUILD, SOURCE

import sentencepiece

PROBE = os.path.join(BUILD, "tools", "tw-search-probe")
MAKE_TOKENIZER = os.path.join(SOURCE, "tests", "fixtures", "tokenizer", "make_tokenizer.py")

TEXTS = {
    "latin": "the quick brown fox jumps over the lazy dog",
    "unknown capitals": "Hello World",
    "accents": "déjà vu, naïve café, où est l'hôtel",
    "combining marks": "de\u0301ja\u0300 vu, nai\u0308ve cafe\u0301",
    "german": "Die Straße führt über die Brücke",
    "japanese": "東京の天気は晴れです",
    "chinese": "我们今天去公园散步，北京欢迎你。",
    "korean": "서울은 한국의 수도입니다",
    "emoji": "emoji 😀 🎉 👍 and 🚀🚀 rockets",
    "emoji sequences": "family 👨\u200d👩\u200d👧 flag 🇫🇷 thumbs 👍🏽",
    "full width": "Ｈｅｌｌｏ １２３ ｆｏｘ",
    "ligature": "ﬁne ﬂowers",
    "no-break spaces": "a\u00a0b 東京\u3000の天気",
    "runs of spaces": "a   b    c  d",
    "leading spaces": "   the dog",
    "trailing spaces": "the dog   ",
    "only spaces": "     ",
    "tabs and line feeds": "notes\tpages\n\npassages\r\nsearch",
    "literal <s>": "before <s> after",
    "special tokens only": "<s></s>",
    "special tokens glued": "x</s>y<pad>z",
    "mask strips the space before it": "the lazy   <mask> dog",
    "literal <unk>": "<unk> cat",
    "empty": "",
    "numbers": "3.14 42 2024",
}


def run_probe(*args):
    return subprocess.run([PROBE, "tokenize", *args], capture_output=True, text=True, timeout=60)


class Reference:
    """SentencePiece with the hub format's steps around it (see above)."""

    def __init__(self, model_dir):
        self.sp = sentencepiece.SentencePieceProcessor(model_file=os.path.join(model_dir, "spm.model"))
        with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
            definition = json.load(f)
        self.added = [(t["content"], t["id"], t["lstrip"]) for t in definition["added_tokens"]]

    def token_id(self, spm_id):
        # The hub layout shifts SentencePiece's ids by one behind its four
        # leading tokens; SentencePiece's unknown becomes "<unk>" (3).
        return 3 if spm_id == self.sp.unk_id() else spm_id + 1

    def normalised(self, text):
        return "".join(self.sp.encode_as_pieces(text))

    def stretch(self, text):
        pieces = self.sp.encode_as_pieces(text)
        ids = self.sp.encode_as_ids(text)
        tokens = [(p, self.token_id(i)) for p, i in zip(pieces, ids)]
        space = ("\u2581", self.token_id(self.sp.piece_to_id("\u2581")))
        if not tokens:
            # Nothing but white space is one "▁"; nothing at all is nothing.
            return [space] if self.normalised("Z" + text + "Z") == "\u2581Z\u2581Z" else []
        if self.normalised(text + "Z").endswith("\u2581Z"):
            tokens.append(space)
        return tokens

    def tokens(self, text):
        out = []
        start = pos = 0
        while pos < len(text):
            matches = [(c, i, lstrip) for c, i, lstrip in self.added if text.startswith(c, pos)]
            if not matches:
                pos += 1
                continue
            content, token_id, lstrip = max(matches, key=lambda m: len(m[0]))
            cut = pos
            while lstrip and cut > start and text[cut - 1].isspace():
                cut -= 1
            if start < cut:
                out += self.stretch(text[start:cut])
            out.append((content, token_id))
            pos = start = pos + len(content)
        if start < len(text):
            out += self.stretch(text[start:])
        return out


class TokenizeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run(["/usr/bin/python3", MAKE_TOKENIZER, cls.tmp.name], check=True, timeout=120)
        cls.definition = os.path.join(cls.tmp.name, "tokenizer.json")
        cls.reference = Reference(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def tokenize(self, text):
        result = run_probe("--tokenizer", self.definition, text)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_texts_give_the_pieces_and_ids_sentencepiece_gives(self):
        for name, text in TEXTS.items():
            with self.subTest(name):
                got = self.tokenize(text)
                expected = self.reference.tokens(text)
                self.assertEqual(list(zip(got["pieces"], got["ids"])), expected, repr(text))
                self.assertEqual(got["windows"], [[0] + got["ids"] + [2]])

    def test_a_long_text_is_cut_into_framed_windows_that_lose_no_token(self):
        text = " ".join(TEXTS.values()) * 12
        got = self.tokenize(text)
        self.assertGreater(len(got["ids"]), 1100)
        windows = got["windows"]
        self.assertEqual(len(windows), -(-len(got["ids"]) // 510))
        for window in windows:
            self.assertLessEqual(len(window), 512)
            self.assertEqual((window[0], window[-1]), (0, 2))
        self.assertEqual([i for w in windows for i in w[1:-1]], got["ids"])

    def test_a_foreign_model_type_is_refused_with_its_name(self):
        with open(self.definition, encoding="utf-8") as f:
            definition = json.load(f)
        definition["model"]["type"] = "BPE"
        foreign = os.path.join(self.tmp.name, "foreign.json")
        with open(foreign, "w", encoding="utf-8") as f:
            json.dump(definition, f)
        result = run_probe("--tokenizer", foreign, "text")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), 'Unsupported tokenizer: model type "BPE"')


if __name__ == "__main__":
    unittest.main()
