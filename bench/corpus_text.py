"""Pieces shared by the corpus generators beside this file: the per-file source limit, the
SIZE argument (suffixes K, M, G), the English-with-some-Chinese filler text of the Codex and
AntiGravity generators and the small-vocabulary prose that gen_agent_store.py can write instead
(use_small_vocabulary). Standard library only; every helper draws from the caller's rng, so a
generator's output stays fixed for a given seed.
"""

SOURCE_LIMIT = 64 * 1024 * 1024

WORDS = (
    "the build fails when the parser meets a truncated line so we should bound every read "
    "and report a structured error instead of crashing index search export session "
    "transcript rollout adapter catalogue preview limit snapshot hash digest sqlite page "
    "refactor module header test fixture benchmark throughput memory bounded reader visitor"
).split()
CJK = "会话索引搜索导出读取解析错误边界测试"


def parse_size(text):
    text = text.strip().upper()
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text and text[-1] in scale:
        return int(float(text[:-1]) * scale[text[-1]])
    return int(text)


def sentence(rng, words):
    if _small_vocabulary is not None:
        return _small_vocabulary.sentence(rng, words)
    text = " ".join(rng.choice(WORDS) for _ in range(words))
    if rng.random() < 0.1:
        text += " " + "".join(rng.choice(CJK) for _ in range(rng.randint(2, 12)))
    return text[0].upper() + text[1:] + "."


def paragraph(rng, sentences):
    """One message's text (none for 0 sentences)."""
    if _small_vocabulary is not None:
        return _small_vocabulary.message(rng) if sentences > 0 else ""
    return " ".join(sentence(rng, rng.randint(6, 18)) for _ in range(sentences))


# The small vocabulary: each word with the share of messages that hold it. Common words are in
# 15-45% of messages, rare ones in 1-2%, with a middle band between; Chinese words likewise.
# No word is a substring of another, and no two Chinese words written together make a third, so
# a word's share is also the share of messages a search for it finds.
SMALL_COMMON = {
    "transcript": 0.35, "session": 0.42, "search": 0.26, "worker": 0.21, "thread": 0.18,
    "parser": 0.16, "reader": 0.22, "message": 0.38, "scanner": 0.17, "storage": 0.24,
    "error": 0.31, "query": 0.19, "cursor": 0.15, "result": 0.29, "review": 0.20,
    "会话": 0.30, "测试": 0.25, "搜索": 0.20, "数据库": 0.17, "结果": 0.15,
}
SMALL_MIDDLE = {
    "cancel": 0.06, "bounded": 0.04, "checkpoint": 0.05, "tokenizer": 0.03, "trigram": 0.04,
    "latency": 0.07, "catalogue": 0.08, "snapshot": 0.05, "adapter": 0.09, "revision": 0.06,
    "db": 0.05, "fixture": 0.04, "rollout": 0.07, "throughput": 0.03, "savepoint": 0.03,
    "索引": 0.07, "解析": 0.05, "导出": 0.04, "缓存": 0.06, "文件": 0.09,
}
SMALL_RARE = {
    "normalisation": 0.015, "fsync": 0.012, "deadlock": 0.018, "tombstone": 0.011,
    "quarantine": 0.013, "watermark": 0.016, "backpressure": 0.01, "idempotent": 0.014,
    "vacuum": 0.019, "collation": 0.012, "mmap": 0.015, "epoll": 0.011, "ulimit": 0.017,
    "readahead": 0.013, "stacktrace": 0.01, "heuristic": 0.016, "locale": 0.02,
    "持续集成": 0.012, "边界": 0.015, "迁移": 0.01, "死锁": 0.013, "回滚": 0.016,
    "分词器": 0.018, "校验和": 0.011,
}
# Short words with no share of their own: they make messages longer and their lengths differ.
SMALL_FILLER = "we it is to of and the a in that so on be as now".split()


def _is_chinese(word):
    return word[0] >= "\u4e00"


class SmallVocabulary:
    """Messages whose words each come in a fixed share of messages, drawn independently of one
    another and of the message's length; a word drawn comes one to five times."""

    def __init__(self):
        self.words = {**SMALL_COMMON, **SMALL_MIDDLE, **SMALL_RARE}
        self.english = [w for w in self.words if not _is_chinese(w)]

    def message(self, rng):
        english, chinese = [], []
        for word, share in self.words.items():
            if rng.random() < share:
                repeats = 1 if rng.random() < 0.6 else rng.randint(2, 5)
                (chinese if _is_chinese(word) else english).extend([word] * repeats)
        english.extend(rng.choice(SMALL_FILLER) for _ in range(rng.randint(0, 40)))
        rng.shuffle(english)
        rng.shuffle(chinese)
        pieces = []
        while english:
            count = rng.randint(6, 14)
            words, english = english[:count], english[count:]
            text = " ".join(words)
            pieces.append(text[0].upper() + text[1:] + ".")
        while chinese:
            count = rng.randint(1, 4)
            words, chinese = chinese[:count], chinese[count:]
            pieces.insert(rng.randint(0, len(pieces)), "".join(words) + "。")
        return " ".join(pieces) if pieces else "Ok."

    def sentence(self, rng, words):
        text = " ".join(rng.choice(self.english + SMALL_FILLER) for _ in range(words))
        return text[0].upper() + text[1:] + "."


_small_vocabulary = None


def use_small_vocabulary():
    """Makes sentence() and paragraph() draw from the small vocabulary from now on."""
    global _small_vocabulary
    _small_vocabulary = SmallVocabulary()


def small_vocabulary():
    """The small vocabulary when it is in use, else None."""
    return _small_vocabulary
