#!/usr/bin/env python3
"""Writes the stand-in agent icons of public/agent-icons/: a monogram tile per agent tool, SVG or
64 x 64 PNG as the interface's icon table expects. Replace a file with the tool's own logo where
its licence allows; the names must stay. Standard library only."""
import colorsys
import hashlib
import struct
import zlib
from pathlib import Path

SVG_AGENTS = [
    "amp", "augment", "claude_code", "codebuddy", "codex", "command_code", "deepseek_harness", "droid",
    "firebender", "gemini_cli", "grok", "kilo_code", "kimi", "kiro", "mistral_vibe", "oh_my_pi",
    "openclaw", "pi", "qoder", "roo_code", "trae", "warp", "windsurf",
]
PNG_AGENTS = [
    "adal", "antigravity", "bob", "cline", "continue", "cortex", "crush", "cursor", "deepagents",
    "github_copilot", "goose", "hermes", "iflow", "junie", "kode", "mcpjam", "mux", "neovate",
    "opencode", "openhands", "pochi", "qwen_code", "replit", "workbuddy", "zencoder",
]

# 5 x 7 bitmap glyphs for the PNG monograms.
GLYPHS = {
    "A": "01110100011000111111100011000110001", "B": "11110100011000111110100011000111110",
    "C": "01110100011000010000100001000101110", "D": "11110100011000110001100011000111110",
    "G": "01110100011000010111100011000101111", "H": "10001100011000111111100011000110001",
    "I": "01110001000010000100001000010001110", "J": "00111000100001000010000101001001100",
    "K": "10001100101010011000101001001010001", "M": "10001110111010110101100011000110001",
    "N": "10001110011010110011100011000110001", "O": "01110100011000110001100011000101110",
    "P": "11110100011000111110100001000010000", "Q": "01110100011000110001101011001001101",
    "R": "11110100011000111110101001001010001", "W": "10001100011000110101101011101110001",
    "Z": "11111000010001000100010001000011111",
}


def colour(name: str) -> tuple[int, int, int]:
    hue = hashlib.sha256(name.encode()).digest()[0] / 255
    r, g, b = colorsys.hls_to_rgb(hue, 0.38, 0.45)
    return int(r * 255), int(g * 255), int(b * 255)


def svg(name: str) -> str:
    r, g, b = colour(name)
    letter = name[0].upper()
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">'
        f'<rect width="64" height="64" rx="14" fill="#{r:02x}{g:02x}{b:02x}"/>'
        '<text x="32" y="43" text-anchor="middle" font-family="sans-serif" font-size="32" '
        f'font-weight="600" fill="#fff">{letter}</text></svg>\n'
    )


def png(name: str) -> bytes:
    size, scale = 64, 6
    bg = colour(name)
    glyph = GLYPHS[name[0].upper()]
    left, top = (size - 5 * scale) // 2, (size - 7 * scale) // 2
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            corner = min(x, size - 1 - x) < 8 and min(y, size - 1 - y) < 8
            cx, cy = (8 if x < 32 else size - 9), (8 if y < 32 else size - 9)
            if corner and (x - cx) ** 2 + (y - cy) ** 2 > 64:
                row += bytes([0, 0, 0, 0])
                continue
            gx, gy = (x - left) // scale, (y - top) // scale
            ink = 0 <= gx < 5 and 0 <= gy < 7 and x >= left and y >= top and glyph[gy * 5 + gx] == "1"
            row += bytes([255, 255, 255, 255]) if ink else bytes([*bg, 255])
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main() -> None:
    folder = Path(__file__).resolve().parent.parent / "public" / "agent-icons"
    folder.mkdir(parents=True, exist_ok=True)
    for name in SVG_AGENTS:
        (folder / f"{name}.svg").write_text(svg(name), encoding="utf-8")
    # One drawing under two names.
    (folder / "trae_cn.svg").write_text(svg("trae"), encoding="utf-8")
    for name in PNG_AGENTS:
        (folder / f"{name}.png").write_bytes(png(name))


if __name__ == "__main__":
    main()
