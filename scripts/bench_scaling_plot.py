#!/usr/bin/env python3
"""Draws the scaling table of the bench program (qvl_bench --scaling --json FILE) as an SVG.

One panel per operation: operations per second against the number of records, the size on a
logarithmic axis, one line for our side and one for SQLite's, and above each size the median
ratio ours / SQLite of the rounds. Only the standard library is used.

usage: scripts/bench_scaling_plot.py [INPUT.json [OUTPUT.svg]] [--markdown]
       (defaults: build/bench-scaling.json and build/bench-scaling.svg; --markdown also prints
       the table as Markdown)
"""
import argparse
import json
import math
import os
import sys
from xml.sax.saxutils import escape

OPERATIONS = [
    ("finds", "random exact finds"),
    ("gets", "random gets by record pointer, one transaction"),
    ("adds", "adds in one transaction, commit included"),
    ("commits", "adds committed by themselves, durable"),
]
SIDES = [("ours", "ours", "#1f5fa8", ""), ("sqlite", "SQLite", "#d2691e", "6,4")]
PANEL_W, PANEL_H = 420, 260
MARGIN_L, MARGIN_R, MARGIN_T, MARGIN_B = 70, 20, 48, 44
COLUMNS = 2


def nice_ceiling(v):
    """The smallest round figure (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten) of at least v."""
    if v <= 0:
        return 1.0
    p = 10 ** math.floor(math.log10(v))
    for m in (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if m * p >= v:
            return m * p
    return 10 * p


def rate_label(v):
    if v >= 1e6:
        return f"{v / 1e6:g}M"
    if v >= 1e3:
        return f"{v / 1e3:g}k"
    return f"{v:g}"


def size_label(n):
    e = round(math.log10(n)) if n > 0 else 0
    if n == 10**e:
        return f"10<tspan dy='-6' font-size='9'>{e}</tspan>"
    return escape(f"{n:,}")


def panel(out, x0, y0, title, rows):
    """One operation's panel with its top-left corner at (x0, y0)."""
    w = PANEL_W - MARGIN_L - MARGIN_R
    h = PANEL_H - MARGIN_T - MARGIN_B
    px, py = x0 + MARGIN_L, y0 + MARGIN_T
    out.append(f"<text x='{x0 + PANEL_W / 2}' y='{y0 + 20}' text-anchor='middle' "
               f"font-size='13' font-weight='bold'>{escape(title)}</text>")
    sizes = sorted({r["records"] for r in rows})
    top = nice_ceiling(max([r["ours"] for r in rows] + [r["sqlite"] for r in rows] + [1]) * 1.1)
    lo, hi = math.log10(sizes[0]), math.log10(sizes[-1])
    if hi - lo < 1e-9:
        lo, hi = lo - 0.5, hi + 0.5
    pad = 0.08 * (hi - lo)

    def x_of(n):
        return px + w * (math.log10(n) - lo + pad) / (hi - lo + 2 * pad)

    def y_of(v):
        return py + h - h * v / top

    # Axes, a grid of five steps up the rate axis, and a tick at every size.
    for i in range(6):
        v = top * i / 5
        y = y_of(v)
        out.append(f"<line x1='{px}' y1='{y:.1f}' x2='{px + w}' y2='{y:.1f}' "
                   f"stroke='#ddd' stroke-width='1'/>")
        out.append(f"<text x='{px - 6}' y='{y + 4:.1f}' text-anchor='end' "
                   f"font-size='10'>{rate_label(v)}</text>")
    out.append(f"<rect x='{px}' y='{py}' width='{w}' height='{h}' fill='none' stroke='#888'/>")
    for n in sizes:
        x = x_of(n)
        out.append(f"<line x1='{x:.1f}' y1='{py + h}' x2='{x:.1f}' y2='{py + h + 4}' "
                   f"stroke='#888'/>")
        out.append(f"<text x='{x:.1f}' y='{py + h + 18}' text-anchor='middle' "
                   f"font-size='11'>{size_label(n)}</text>")
    out.append(f"<text x='{px + w / 2}' y='{y0 + PANEL_H - 6}' text-anchor='middle' "
               f"font-size='11'>records in the file (log scale)</text>")
    unit = rows[0]["unit"] if rows else ""
    out.append(f"<text x='{x0 + 14}' y='{py + h / 2}' text-anchor='middle' font-size='11' "
               f"transform='rotate(-90 {x0 + 14} {py + h / 2})'>{escape(unit)}</text>")

    for key, _, colour, dash in SIDES:
        points = [(x_of(r["records"]), y_of(r[key])) for r in sorted(rows, key=lambda r: r["records"])
                  if r[key] > 0]
        if not points:
            continue
        path = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
        dashing = f" stroke-dasharray='{dash}'" if dash else ""
        out.append(f"<polyline points='{path}' fill='none' stroke='{colour}' "
                   f"stroke-width='2'{dashing}/>")
        for x, y in points:
            out.append(f"<circle cx='{x:.1f}' cy='{y:.1f}' r='3.5' fill='{colour}'/>")
    # The median ratio of the rounds above each size.
    for r in rows:
        if r["ratio"] <= 0:
            continue
        y = min(y_of(r["ours"]), y_of(r["sqlite"])) - 8
        out.append(f"<text x='{x_of(r['records']):.1f}' y='{max(y, py + 11):.1f}' "
                   f"text-anchor='middle' font-size='10' fill='#333' stroke='white' "
                   f"stroke-width='3' paint-order='stroke'>"
                   f"\u00d7{r['ratio']:.2f}</text>")


def render(data):
    ops = [(k, t) for k, t in OPERATIONS if any(r["operation"] == k for r in data["rows"])]
    rows_of = {k: [r for r in data["rows"] if r["operation"] == k] for k, _ in ops}
    panels_high = (len(ops) + COLUMNS - 1) // COLUMNS
    width = PANEL_W * COLUMNS
    height = 40 + PANEL_H * panels_high + 46
    out = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
           f"viewBox='0 0 {width} {height}' font-family='sans-serif'>",
           f"<rect width='{width}' height='{height}' fill='white'/>",
           f"<text x='{width / 2}' y='24' text-anchor='middle' font-size='15' "
           f"font-weight='bold'>Operations per second by file size, ours and SQLite</text>"]
    for i, (key, title) in enumerate(ops):
        panel(out, PANEL_W * (i % COLUMNS), 40 + PANEL_H * (i // COLUMNS), title, rows_of[key])
    # The legend and what the figures are.
    y = 40 + PANEL_H * panels_high + 14
    x = 20
    for _, name, colour, dash in SIDES:
        dashing = f" stroke-dasharray='{dash}'" if dash else ""
        out.append(f"<line x1='{x}' y1='{y}' x2='{x + 30}' y2='{y}' stroke='{colour}' "
                   f"stroke-width='2'{dashing}/>")
        out.append(f"<text x='{x + 36}' y='{y + 4}' font-size='11'>{name}</text>")
        x += 100
    out.append(f"<text x='{x}' y='{y + 4}' font-size='11'>\u00d7 ratio ours / SQLite: the median "
               f"of {data.get('rounds', '?')} interleaved rounds</text>")
    load = f"load average at the start {data.get('load_start', '?')}, at the end " \
           f"{data.get('load_end', '?')} on {data.get('cores', '?')} cores"
    out.append(f"<text x='20' y='{y + 24}' font-size='10' fill='#555'>{escape(load)}</text>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def markdown(data):
    """The table as Markdown: one line per operation and size."""
    titles = dict(OPERATIONS)
    lines = ["| operation | records | ours/s | SQLite/s | ratio | range |",
             "|---|---:|---:|---:|---:|---|"]
    for key, _ in OPERATIONS:
        for r in sorted((r for r in data["rows"] if r["operation"] == key),
                        key=lambda r: r["records"]):
            measured = r["ratio"] > 0
            lines.append(f"| {titles[key]} | {r['records']:,} | {r['ours']:,.0f} | "
                         f"{r['sqlite']:,.0f} | {r['ratio']:.2f} | "
                         + (f"{r['low']:.2f}–{r['high']:.2f} |" if measured else "- |"))
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(
        description="Draws the scaling table of qvl_bench --scaling as an SVG plot.")
    parser.add_argument("input", nargs="?", help="the JSON table (build/bench-scaling.json)")
    parser.add_argument("output", nargs="?", help="the SVG to write (build/bench-scaling.svg)")
    parser.add_argument("--markdown", action="store_true",
                        help="print the table as Markdown as well")
    args = parser.parse_args(argv[1:])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = args.input or os.path.join(root, "build", "bench-scaling.json")
    target = args.output or os.path.join(root, "build", "bench-scaling.svg")
    try:
        with open(source, encoding="utf-8") as f:
            data = json.load(f)
        rows = data["rows"]
        for r in rows:
            for field in ("operation", "records", "unit", "ours", "sqlite", "ratio", "low", "high"):
                r[field]  # every row must hold these
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"bench_scaling_plot: cannot read the scaling table {source}: {e}", file=sys.stderr)
        return 1
    if not rows:
        print(f"bench_scaling_plot: {source} holds no rows", file=sys.stderr)
        return 1
    with open(target, "w", encoding="utf-8") as f:
        f.write(render(data))
    print(f"plot written to {target}", file=sys.stderr)
    if args.markdown:
        sys.stdout.write(markdown(data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
