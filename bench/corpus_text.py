"""Pieces shared by the corpus generators beside this file: the per-file source limit, the
SIZE argument (suffixes K, M, G) and the English-with-some-Chinese filler text of the Codex and
AntiGravity generators. Standard library only; every helper draws from the caller's rng, so a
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
    text = " ".join(rng.choice(WORDS) for _ in range(words))
    if rng.random() < 0.1:
        text += " " + "".join(rng.choice(CJK) for _ in range(rng.randint(2, 12)))
    return text[0].upper() + text[1:] + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng, rng.randint(6, 18)) for _ in range(sentences))
