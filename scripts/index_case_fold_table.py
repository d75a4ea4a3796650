#!/usr/bin/env python3
"""Prints the runs of src/application/search/index_case_fold.cpp, read from the trigram tokenizer
of the SQLite that Python links: every character (surrogates and NUL aside) goes through the
tokenizer once, and the first character of the trigram it starts is what the index folds it to."""
import sqlite3

db = sqlite3.connect(":memory:")
db.execute("CREATE VIRTUAL TABLE t USING fts5(b, tokenize='trigram')")
db.execute("CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance')")
characters = [c for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF]
CHUNK = 60000
documents = []
for k in range(0, len(characters), CHUNK):
    documents.append(characters[k:k + CHUNK])
    # Two more characters, so that the chunk's last one starts a trigram too.
    db.execute("INSERT INTO t (rowid, b) VALUES (?, ?)",
               (len(documents), "".join(map(chr, documents[-1])) + "\x01\x01"))
folds = {}
for term, doc, _column, offset in db.execute("SELECT term, doc, col, offset FROM v"):
    character = documents[doc - 1][offset]
    if ord(term[0]) != character:
        folds[character] = ord(term[0])

runs = []  # [first, count, stride, delta]
for character, folded in sorted(folds.items()):
    delta = folded - character
    if runs:
        first, count, stride, run_delta = runs[-1]
        step = character - (first + (count - 1) * stride)
        if run_delta == delta and (step == stride or (count == 1 and step in (1, 2))):
            runs[-1] = [first, count + 1, step, delta]
            continue
    runs.append([character, 1, 1, delta])

line = "   "
for first, count, stride, delta in runs:
    entry = " {0x%04X, %d, %d, %d}," % (first, count, stride, delta)
    if len(line) + len(entry) > 100:
        print(line)
        line = "   "
    line += entry
print(line)
