"""A small but real vocabulary for the synthetic speech models.

The vocabulary is what a "tokenizer.bin" holds: a list of token byte strings
whose position is the token id. It is laid out like the speech models' own:

    id 0        "<unk>"
    id 1        "<s>"     start token (BOS_ID)
    id 2        "</s>"    end token (EOS_ID)
    id 3        "<pad>"
    id 4        empty placeholder token (PLACEHOLDER_ID); decoding it fails
    id 5..260   byte-fallback block: token 5 + b is the single byte b
    id 261      "\u2581" (the word-space marker alone)
    then        the non-ASCII characters of the training text, one token each
    then        merged tokens, in the order byte-pair training found them

The non-streaming model's start and end tokens are fixed at 1 and 2; the
streaming generators should write the same ids as "bos_id" and "eos_id" into
their "streaming_config.json" (and len(vocab.tokens) as "vocab_size").

Merged tokens come from a few rounds of byte-pair training over TRAINING_TEXT,
each word preceded by the marker, so every word of that text is one token
("\u2581country", "\u2581Hello", ...) and its prefixes are tokens too
("\u2581t", "\u2581th", "\u2581the"). Any other text still encodes, through
the byte-fallback block.

Typical use in a generator:

    import vocab
    v = vocab.build_vocab()
    ids = v.encode("ask not")            # byte-pair ids, as the library gives them
    text = v.decode(ids)                 # "ask not"
    vocab.write_tokenizer_bin(os.path.join(out, "tokenizer.bin"), v.tokens)

encode() reproduces the library's byte-pair encoder exactly (spaces become the
marker, pieces are UTF-8 characters, the adjacent pair whose concatenation has
the lowest id is merged first, the leftmost among equals, unmerged pieces fall
back to bytes); encode_longest_match() reproduces its longest-match encoder
(used by the non-streaming model); decode() its decoder with special tokens
skipped.
"""

MARKER = "\u2581"
MARKER_BYTES = MARKER.encode("utf-8")  # E2 96 81

UNK_ID = 0
BOS_ID = 1
EOS_ID = 2
PAD_ID = 3
PLACEHOLDER_ID = 4
BYTE_FALLBACK_START = 5
MARKER_ID = BYTE_FALLBACK_START + 256  # 261

SPECIALS = [b"<unk>", b"<s>", b"</s>", b"<pad>", b""]

TRAINING_TEXT = (
    "and so my fellow americans ask not what your country can do for you "
    "ask what you can do for your country "
    "And So My Fellow Americans Ask "
    "hello world Hello World "
    "the quick brown fox jumps over the lazy dog The "
    "then there these this that they them "
    "key terms speech model streaming decoder encoder audio text words "
    "Sotto Kubernetes Anthropic Claude "
    "one two three four five six seven eight nine ten "
    "yes no okay please thanks "
    "caf\u00e9 na\u00efve r\u00e9sum\u00e9"
)


class Vocab:
    """Token list plus lookups. `tokens` is a list of bytes, index = id."""

    def __init__(self, tokens):
        self.tokens = list(tokens)
        # Lowest id wins for equal bytes, as in the library.
        self._by_bytes = {}
        for i, t in enumerate(self.tokens):
            if t and t not in self._by_bytes:
                self._by_bytes[t] = i
        # Byte-pair lookups only see tokens after the byte-fallback block.
        self._merge = {}
        for i in range(BYTE_FALLBACK_START + 256, len(self.tokens)):
            t = self.tokens[i]
            if t and t not in self._merge:
                self._merge[t] = i

    def __len__(self):
        return len(self.tokens)

    @property
    def size(self):
        return len(self.tokens)

    def id_of(self, token):
        """Id of a token given as str (spaces written as the marker or as " ")
        or bytes; raises KeyError when it is not in the vocabulary."""
        return self._by_bytes[_as_bytes(token)]

    def has(self, token):
        return _as_bytes(token) in self._by_bytes

    def byte_id(self, b):
        """Id of the byte-fallback token for byte value b."""
        return BYTE_FALLBACK_START + b

    def encode(self, text):
        """Byte-pair ids of `text`, exactly as the library's encoder gives them."""
        data = _as_bytes(text)
        pieces = _utf8_pieces(data)
        while len(pieces) >= 2:
            best, best_at = None, -1
            for k in range(len(pieces) - 1):
                i = self._merge.get(pieces[k] + pieces[k + 1])
                if i is not None and (best is None or i < best):
                    best, best_at = i, k
            if best is None:
                break
            pieces[best_at:best_at + 2] = [pieces[best_at] + pieces[best_at + 1]]
        ids = []
        for p in pieces:
            i = self._merge.get(p)
            if i is not None:
                ids.append(i)
            else:
                ids.extend(BYTE_FALLBACK_START + b for b in p)
        return ids

    def encode_longest_match(self, text):
        """Longest-match ids of `text` (lowest id among equally long matches)."""
        data = _as_bytes(text)
        ids, pos = [], 0
        while pos < len(data):
            best, best_len = None, 0
            for i, t in enumerate(self.tokens):
                if t and len(t) > best_len and data.startswith(t, pos):
                    best, best_len = i, len(t)
            if best is None:
                raise ValueError("no match at byte %d" % pos)
            ids.append(best)
            pos += best_len
        return ids

    def decode(self, ids, skip_special=True):
        """Text of `ids` as the library decodes it (raises on placeholders)."""
        out = b""
        for i in ids:
            if i < 0 or i >= len(self.tokens):
                raise IndexError(i)
            t = self.tokens[i]
            if not t:
                raise ValueError("Invalid token %d" % i)
            if skip_special and is_special(t):
                continue
            out += t
        return out.replace(MARKER_BYTES, b" ").strip(b" \t").decode("utf-8", "replace")

    def piece(self, i):
        """Token i as text (marker kept), for messages and scripts."""
        return self.tokens[i].decode("utf-8", "replace")


def is_special(token):
    """A token of at least three bytes written as "<...>"."""
    return len(token) >= 3 and token[:1] == b"<" and token[-1:] == b">"


def _as_bytes(text):
    if isinstance(text, bytes):
        return text.replace(b" ", MARKER_BYTES)
    return text.replace(" ", MARKER).encode("utf-8")


def _utf8_pieces(data):
    """Cuts bytes into one piece per UTF-8 character, by the lead byte only."""
    pieces, i = [], 0
    while i < len(data):
        b = data[i]
        if b < 0x80:
            n = 1
        elif b & 0xE0 == 0xC0:
            n = 2
        elif b & 0xF0 == 0xE0:
            n = 3
        elif b & 0xF8 == 0xF0:
            n = 4
        else:
            n = 1
        pieces.append(data[i:i + n])
        i += n
    return pieces


def _train_merges(text, limit):
    """Byte-pair training over the words of `text`; returns merged strings in
    the order found (most frequent pair first, ties by the joined string)."""
    freq = {}
    for w in text.split():
        key = MARKER + w
        freq[key] = freq.get(key, 0) + 1
    words = [[list(w), c] for w, c in sorted(freq.items())]
    merges, seen = [], set()
    while len(merges) < limit:
        pairs = {}
        for syms, c in words:
            for a, b in zip(syms, syms[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + c
        if not pairs:
            break
        (a, b), _ = min(pairs.items(), key=lambda kv: (-kv[1], kv[0][0] + kv[0][1], kv[0][0]))
        joined = a + b
        for entry in words:
            syms, out, k = entry[0], [], 0
            while k < len(syms):
                if k + 1 < len(syms) and syms[k] == a and syms[k + 1] == b:
                    out.append(joined)
                    k += 2
                else:
                    out.append(syms[k])
                    k += 1
            entry[0] = out
        if joined not in seen:
            seen.add(joined)
            merges.append(joined)
    return merges


def build_vocab(merge_limit=1000):
    """The shared test vocabulary (see the module text for its layout)."""
    tokens = list(SPECIALS)
    tokens += [bytes([b]) for b in range(256)]
    tokens.append(MARKER_BYTES)
    chars = sorted({ch for ch in TRAINING_TEXT if ord(ch) >= 0x80 and ch != MARKER})
    tokens += [ch.encode("utf-8") for ch in chars]
    present = set(tokens)
    for m in _train_merges(TRAINING_TEXT, merge_limit):
        mb = m.encode("utf-8")
        if mb not in present:
            present.add(mb)
            tokens.append(mb)
    assert tokens[BOS_ID] == b"<s>" and tokens[EOS_ID] == b"</s>"
    assert tokens[MARKER_ID] == MARKER_BYTES
    return Vocab(tokens)


def encode_record(token):
    """One "tokenizer.bin" record: length (one byte below 128, else two) + bytes."""
    n = len(token)
    if n < 128:
        return bytes([n]) + token
    if n > 32767:
        raise ValueError("token of %d bytes is too long" % n)
    return bytes([0x80 + n % 128, n // 128]) + token


def tokenizer_bin_bytes(tokens):
    """The bytes of a "tokenizer.bin" holding `tokens` (a list of bytes/str)."""
    return b"".join(encode_record(t.encode("utf-8") if isinstance(t, str) else t) for t in tokens)


def write_tokenizer_bin(path, tokens):
    """Writes `tokens` (list of bytes or str, index = id) as a "tokenizer.bin"."""
    with open(path, "wb") as f:
        f.write(tokenizer_bin_bytes(tokens))
    return path


if __name__ == "__main__":
    v = build_vocab()
    print("tokens:", len(v))
    for s in ["ask not what your country can do for you", " Hello world", "caf\u00e9 zebra"]:
        ids = v.encode(s)
        print(repr(s), ids, [v.piece(i) for i in ids], repr(v.decode(ids)))
