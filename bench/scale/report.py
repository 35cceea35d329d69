#!/usr/bin/env python3
"""Turns the figures of bench/scale/run.sh into medians per N, a table
(table.md, summary.tsv, raw.tsv) and a plot drawn by hand (scale.svg).
Usage: report.py RESULTS_DIR"""

import glob
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tsv import read_pairs  # noqa: E402

OUT = sys.argv[1]

# (key, label, format) of the table's rows, in order.
ROWS = [
    ("hosts", "hosts on the segment (N krix + 2 kernel)", "{:.0f}"),
    ("setup_s", "set-up, s", "{:.1f}"),
    ("pairs", "ordered pairs", "{:.0f}"),
    ("allpairs_s", "all pairs ping, s", "{:.1f}"),
    ("broadcast_sent", "datagrams per broadcast, sent", "{:.0f}"),
    ("broadcast_received", "datagrams per broadcast, received (all hosts)", "{:.0f}"),
    ("table_entries", "learning table entries per bridge", "{:.0f}"),
    ("rss_kib_mean", "bridge RSS, KiB, mean", "{:.0f}"),
    ("rss_kib_max", "bridge RSS, KiB, max", "{:.0f}"),
    ("idle_cpu_pct_mean", "bridge CPU idle, %, mean", "{:.3f}"),
    ("idle_cpu_pct_max", "bridge CPU idle, %, max", "{:.3f}"),
    ("storm_requests", "ARP storm: requests (all at once)", "{:.0f}"),
    ("storm_expected", "ARP storm: datagrams to receive (all hosts)", "{:.0f}"),
    ("storm_received", "ARP storm: datagrams received", "{:.0f}"),
    ("storm_dropped", "ARP storm: datagrams dropped (socket buffers full)", "{:.0f}"),
    ("storm_dropping_hosts", "ARP storm: hosts that dropped any", "{:.0f}"),
    ("storm_s", "ARP storm: first request to last datagram seen (polled), s", "{:.2f}"),
    ("storm_cpu_ms_mean", "bridge CPU per storm, ms, mean", "{:.1f}"),
    ("storm_cpu_ms_max", "bridge CPU per storm, ms, max", "{:.1f}"),
    ("storm_cpu_us_per_datagram", "bridge CPU per datagram received in the storm, µs, mean", "{:.1f}"),
    ("survivors_allpairs_s", "all pairs of the survivors ping, s", "{:.1f}"),
    ("load1", "load average (1 min) at the start", "{:.1f}"),
    ("failed", "failed checks", "{:.0f}"),
]


def runs():
    """{n: [figures of one run, ...]}"""
    out = {}
    for path in sorted(glob.glob(os.path.join(OUT, "figures.*.tsv"))):
        fig = read_pairs(path)
        if "storm_cpu_ms_mean" in fig and int(fig.get("storm_received", 0)) > 0:
            per_host = int(fig["storm_received"]) / int(fig["hosts"])
            fig["storm_cpu_us_per_datagram"] = str(float(fig["storm_cpu_ms_mean"]) * 1000 / per_host)
        if "storm_dropped_each" in fig:
            fig["storm_dropping_hosts"] = str(sum(1 for d in fig["storm_dropped_each"].split(",") if d != "0"))
        if "load_start" in fig:
            fig["load1"] = fig["load_start"].split()[0]
        out.setdefault(int(fig["n"]), []).append(fig)
    return out


def medians(by_n):
    med = {}
    for n, figs in by_n.items():
        med[n] = {}
        for key, _, _ in ROWS:
            vals = [float(f[key]) for f in figs if re.fullmatch(r"-?[0-9.]+", f.get(key, ""))]
            med[n][key] = statistics.median(vals) if vals else None
        med[n]["reps"] = len(figs)
        med[n]["loads"] = [f.get("load_start", "?") for f in figs]
    return med


def machine():
    return read_pairs(os.path.join(OUT, "machine.tsv"))


def write_tables(by_n, med):
    ns = sorted(med)
    with open(os.path.join(OUT, "raw.tsv"), "w") as f:
        keys = sorted({k for figs in by_n.values() for fig in figs for k in fig})
        f.write("\t".join(keys) + "\n")
        for n in ns:
            for fig in by_n[n]:
                f.write("\t".join(fig.get(k, "") for k in keys) + "\n")
    with open(os.path.join(OUT, "summary.tsv"), "w") as f:
        f.write("figure\t" + "\t".join("N=%d" % n for n in ns) + "\n")
        for key, _, fmt in ROWS:
            f.write(key + "\t" + "\t".join(cell(med[n][key], fmt) for n in ns) + "\n")
    m = machine()
    with open(os.path.join(OUT, "table.md"), "w") as f:
        f.write("# Many hosts on one segment: medians per N\n\n")
        f.write("Machine: %s, %s CPUs, kernel %s; load average %s before, %s after "
                "(the machine is shared). %s, commit %s. Neighbour table thresholds "
                "gc_thresh1/2/3: %s.\n\n"
                % (m.get("cpu"), m.get("nproc"), m.get("kernel"), m.get("load_before"),
                   m.get("load_after"), m.get("date"), m.get("commit"), m.get("gc_thresh")))
        f.write("Command: `bash bench/scale/run.sh`; %s runs per N, taken in turns, medians. "
                "Load average (1, 5, 15 min) at the start of each run: %s.\n\n"
                % (m.get("reps"), "; ".join("N=%d: %s" % (n, ", ".join(med[n]["loads"])) for n in ns)))
        f.write("| | " + " | ".join("N = %d" % n for n in ns) + " |\n")
        f.write("|---|" + "---:|" * len(ns) + "\n")
        for key, label, fmt in ROWS:
            f.write("| %s | %s |\n" % (label, " | ".join(cell(med[n][key], fmt) for n in ns)))


def cell(value, fmt):
    return "" if value is None else fmt.format(value)


# --- the plot: four panels, drawn as SVG ---------------------------------

W, H = 420, 300
PAD_L, PAD_R, PAD_T, PAD_B = 62, 16, 34, 44
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"]


def nice_max(v):
    if v <= 0:
        return 1
    step = 10 ** len(str(int(v))) / 10
    for m in (1, 2, 2.5, 5, 10):
        if v <= m * step:
            return m * step
    return 10 * step


def panel(x0, y0, title, xs, series, ylabel):
    parts = ['<g transform="translate(%d,%d)">' % (x0, y0)]
    pw, ph = W - PAD_L - PAD_R, H - PAD_T - PAD_B
    ymax = nice_max(max(v for _, ys in series for v in ys if v is not None))
    xmin, xmax = 0, max(xs) * 1.05

    def px(x):
        return PAD_L + (x - xmin) / (xmax - xmin) * pw

    def py(y):
        return PAD_T + ph - y / ymax * ph

    parts.append('<text x="%d" y="18" font-size="13" font-weight="bold">%s</text>' % (PAD_L, title))
    parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
                 % (PAD_L, PAD_T, pw, ph))
    for i in range(5):
        y = ymax * i / 4
        parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (PAD_L, PAD_L + pw, py(y), py(y)))
        parts.append('<text x="%d" y="%.1f" font-size="10" text-anchor="end">%s</text>'
                     % (PAD_L - 4, py(y) + 3, ("%g" % y)))
    for x in xs:
        parts.append('<text x="%.1f" y="%d" font-size="10" text-anchor="middle">%d</text>'
                     % (px(x), PAD_T + ph + 14, x))
    parts.append('<text x="%d" y="%d" font-size="11" text-anchor="middle">N (krix hosts; +2 kernel hosts)</text>'
                 % (PAD_L + pw / 2, H - 8))
    parts.append('<text transform="translate(14,%d) rotate(-90)" font-size="11" text-anchor="middle">%s</text>'
                 % (PAD_T + ph / 2, ylabel))
    for k, (label, ys) in enumerate(series):
        colour = COLOURS[k % len(COLOURS)]
        pts = [(px(x), py(y)) for x, y in zip(xs, ys) if y is not None]
        parts.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>'
                     % (colour, " ".join("%.1f,%.1f" % p for p in pts)))
        for p in pts:
            parts.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (p[0], p[1], colour))
        parts.append('<text x="%d" y="%d" font-size="10" fill="%s">%s</text>'
                     % (PAD_L + 6, PAD_T + 14 + 13 * k, colour, label))
    parts.append("</g>")
    return parts


def write_plot(med):
    xs = sorted(med)

    def col(key):
        return [med[n][key] for n in xs]

    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif">'
           % (2 * W, 2 * H), '<rect width="100%" height="100%" fill="white"/>']
    svg += panel(0, 0, "Time", xs, [("set-up", col("setup_s")), ("all pairs ping", col("allpairs_s"))],
                 "seconds")
    svg += panel(W, 0, "Datagrams per broadcast", xs,
                 [("received, all hosts", col("broadcast_received")), ("sent", col("broadcast_sent"))],
                 "datagrams")
    svg += panel(0, H, "Bridge CPU per ARP storm", xs,
                 [("mean", col("storm_cpu_ms_mean")), ("max", col("storm_cpu_ms_max"))], "ms")
    svg += panel(W, H, "Bridge memory", xs,
                 [("RSS mean", col("rss_kib_mean")), ("RSS max", col("rss_kib_max"))], "KiB")
    svg.append("</svg>")
    with open(os.path.join(OUT, "scale.svg"), "w") as f:
        f.write("\n".join(svg) + "\n")


def main():
    by_n = runs()
    if not by_n:
        sys.exit("report.py: no figures in " + OUT)
    med = medians(by_n)
    write_tables(by_n, med)
    write_plot(med)


if __name__ == "__main__":
    main()
