#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes docs/performance.md and its two SVG plots from the JSON that
virtual-input-bench wrote (scripts/bench.sh runs both)."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess

FUNCTIONS = ["activate", "deactivate", "number_of_ports"]
HOLDS = ["held", "not-held"]
THREADS = [1, 2, 4, 8, 16]
C_NAMES = {
    "activate": "virtual_input_port_activate",
    "deactivate": "virtual_input_port_deactivate",
    "number_of_ports": "virtual_input_number_of_ports",
}
HOLD_TEXT = {"held": "held by the application", "not-held": "not held"}
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

# The goals, as limits on what is measured here.
MAX_LIBRARY_OVER_INLINE = 1.05
MIN_SHELL_OUT_OVER_LIBRARY = 3.0
MAX_BYTES_PER_CALL = 64.0


def key_of(name):
    """'time/library/activate/held/real_time/threads:4'
    -> (kind, variant, function, hold, threads)"""
    parts = name.split("/")
    threads = 1
    for p in parts[4:]:
        if p.startswith("threads:"):
            threads = int(p.split(":")[1])
    return tuple(parts[:4]) + (threads,)


def iterations(data):
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(key_of(b["run_name"]), []).append(b)
    return runs


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


class Timing:
    def __init__(self, data):
        self.runs = iterations(data)
        self.context = data.get("context", {})

    def times(self, kind, variant, function, hold, threads=1):
        runs = self.runs.get((kind, variant, function, hold, threads), [])
        return [r["real_time"] * TO_US[r["time_unit"]] for r in runs]

    def cpu_median(self, *key):
        runs = self.runs.get(key + (1,), [])
        t = [r["cpu_time"] * TO_US[r["time_unit"]] for r in runs]
        return statistics.median(t) if t else None

    def median(self, *key):
        t = self.times(*key)
        return statistics.median(t) if t else None

    def spread(self, *key):
        """Interquartile range as a share of the median."""
        t = self.times(*key)
        if len(t) < 2:
            return None
        lo, hi = quartiles(t)
        return (hi - lo) / statistics.median(t)

    def counter(self, name, *key):
        values = [r[name] for r in self.runs.get(key + (1,), []) if name in r]
        return statistics.median(values) if values else None

    def rate(self, function, hold, threads):
        runs = self.runs.get(("threads", "library", function, hold, threads), [])
        rates = [r["items_per_second"] for r in runs if "items_per_second" in r]
        return statistics.median(rates) if rates else None

    def started(self):
        date = self.context.get("date")
        try:
            when = datetime.datetime.fromisoformat(date).astimezone(datetime.timezone.utc)
            return when.strftime("%Y-%m-%d %H:%M UTC")
        except (TypeError, ValueError):
            return "unknown"

    def load_average(self):
        load = self.context.get("load_avg")
        return "unknown" if not load else f"{load[0]:.1f}"

    def repetitions(self):
        return max((len(v) for v in self.runs.values()), default=0)


class Counts:
    def __init__(self, data):
        self.runs = {key_of(b["run_name"])[:4]: b for b in data["benchmarks"]
                     if not b.get("error_occurred")}

    def messages(self, variant, function, hold):
        b = self.runs.get(("messages", variant, function, hold))
        if b is None:
            return None, {}
        kinds = {k[4:]: v for k, v in b.items() if k.startswith("msg ")}
        return b["messages_per_call"], kinds

    def warm_up(self):
        values = [int(b["warm_up"]) for k, b in self.runs.items()
                  if k[0] == "memory" and "warm_up" in b]
        return max(values) if values else None

    def bytes_per_call(self, function, hold):
        b = self.runs.get(("memory", "library", function, hold))
        return None if b is None else (b["bytes_per_call"], int(b["calls"]))


def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(("model name", "Model")):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "arch": platform.machine(),
        "glib": run(["pkg-config", "--modversion", "gio-2.0"]),
        "dbus": run(["dbus-daemon", "--version"]).splitlines()[0],
        "benchmark": run(["dpkg-query", "-W", "-f", "${Version}\n", "libbenchmark-dev"])
        .splitlines()[0],
        "os": run(["sh", "-c", ". /etc/os-release && echo \"$PRETTY_NAME\""]),
    }


def us(v):
    if v is None:
        return "—"
    return f"{v:,.0f} µs" if v >= 100 else f"{v:.1f} µs"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}×"


def pct(v):
    return "—" if v is None else f"±{v * 50:.0f} %"


def num(v):
    if v is None:
        return "—"
    return f"{v:.0f}" if abs(v - round(v)) < 0.005 else f"{v:.2f}"


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# --- Plots ---------------------------------------------------------------------


def time_plot(rows, path):
    """Horizontal bars: median time per call by variant."""
    width, left, right, bar, gap, top = 860, 300, 90, 16, 6, 50
    height = top + len(rows) * (bar + gap) + 50
    biggest = max(v for _, v, _ in rows)
    scale = (width - left - right) / biggest
    colours = {"floor": "#7f7f7f", "inline": "#4c78a8", "library": "#f58518",
               "shell-out": "#b279a2"}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">'
           'Median time per call (µs, lower is better)</text>']
    step = nice_step(biggest)
    tick = 0.0
    while tick <= biggest * 1.001:
        x = left + tick * scale
        out.append(f'<line x1="{x:.1f}" y1="{top - 6}" x2="{x:.1f}" y2="{height - 40}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{height - 26}" text-anchor="middle">{tick:,.0f}</text>')
        tick += step
    for i, (label, value, colour_key) in enumerate(rows):
        y = top + i * (bar + gap)
        out.append(f'<text x="{left - 8}" y="{y + bar - 4}" text-anchor="end">{esc(label)}</text>')
        out.append(f'<rect x="{left}" y="{y}" width="{value * scale:.1f}" height="{bar}" '
                   f'fill="{colours[colour_key]}"/>')
        out.append(f'<text x="{left + value * scale + 4:.1f}" y="{y + bar - 4}">'
                   f'{value:,.0f}</text>')
    legend_x = left
    for key in ["floor", "inline", "library", "shell-out"]:
        out.append(f'<rect x="{legend_x}" y="{height - 16}" width="10" height="10" '
                   f'fill="{colours[key]}"/>')
        out.append(f'<text x="{legend_x + 14}" y="{height - 7}">{key}</text>')
        legend_x += 110
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def threads_plot(series, path):
    """Lines: calls per second against the number of calling threads."""
    width, height, left, right, top, bottom = 660, 380, 70, 130, 45, 50
    biggest = max(v for values in series.values() for v in values if v is not None)
    step = nice_step(biggest)
    ymax = step * (int(biggest / step) + 1)
    plot_w, plot_h = width - left - right, height - top - bottom
    colours = {"held": "#f58518", "not-held": "#4c78a8"}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">'
           'virtual_input_port_activate: calls per second (higher is better)</text>']
    tick = 0.0
    while tick <= ymax * 1.001:
        y = top + plot_h - tick / ymax * plot_h
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tick:,.0f}</text>')
        tick += step

    def x_of(i):
        return left + plot_w * i / (len(THREADS) - 1)

    for i, n in enumerate(THREADS):
        out.append(f'<text x="{x_of(i):.1f}" y="{top + plot_h + 18}" '
                   f'text-anchor="middle">{n}</text>')
    out.append(f'<text x="{left + plot_w / 2}" y="{height - 10}" text-anchor="middle">'
               'calling threads</text>')
    for j, (hold, values) in enumerate(series.items()):
        points = [(x_of(i), top + plot_h - v / ymax * plot_h)
                  for i, v in enumerate(values) if v is not None]
        out.append('<polyline fill="none" stroke-width="2" stroke="{}" points="{}"/>'.format(
            colours[hold], " ".join(f"{x:.1f},{y:.1f}" for x, y in points)))
        for x, y in points:
            out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colours[hold]}"/>')
        ly = top + 10 + j * 20
        out.append(f'<rect x="{left + plot_w + 12}" y="{ly - 9}" width="10" height="10" '
                   f'fill="{colours[hold]}"/>')
        label = "bus held" if hold == "held" else "bus not held"
        out.append(f'<text x="{left + plot_w + 26}" y="{ly}">{label}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def nice_step(biggest):
    raw = biggest / 6
    magnitude = 10 ** (len(str(int(raw))) - 1) if raw >= 1 else 1
    for m in (1, 2, 5, 10):
        if raw <= m * magnitude:
            return float(m * magnitude)
    return float(10 * magnitude)


# --- The report ----------------------------------------------------------------


# Messages whose number per call depends on when GIO drops an unheld
# connection: its set-up and goodbye, and the RemoveMatch calls that a
# closing connection no longer sends.
RACY_MEMBERS = {"Hello", "NameAcquired", "NameLost", "NameOwnerChanged", "RemoveMatch"}


def fixed_part(total, kinds):
    if total is None:
        return None
    return total - sum(v for k, v in kinds.items() if k.split()[-1] in RACY_MEMBERS)


# The order in which a call's messages go, for reading.
MEMBER_ORDER = ["Hello", "StartServiceByName", "GetNameOwner", "AddMatch", "GetAll", "Introspect",
                "Activate", "Deactivate", "Get", "RemoveMatch", "NameAcquired", "NameOwnerChanged",
                "NameLost"]


def kinds_text(kinds):
    """'AddMatch 3+3' for calls and their answers, 'NameLost ×1' for signals."""
    members = {}
    for kind, n in kinds.items():
        what, _, member = kind.partition(" ")
        entry = members.setdefault(member, {"call": 0, "answer": 0, "signal": 0, "error": False})
        if what == "call":
            entry["call"] += n
        elif what in ("reply", "error"):
            entry["answer"] += n
            entry["error"] |= what == "error"
        else:
            entry["signal"] += n
    parts = []
    for member in sorted(members, key=lambda m: (MEMBER_ORDER.index(m)
                                                 if m in MEMBER_ORDER else 99, m)):
        e = members[member]
        if e["call"] or e["answer"]:
            parts.append(f"{member} {num(e['call'])}+{num(e['answer'])}"
                         + (" (error)" if e["error"] else ""))
        if e["signal"]:
            parts.append(f"{member} ×{num(e['signal'])} (signal)")
    return ", ".join(parts)


def write_report(timing, counts, docs, repetitions, min_time):
    m = machine()
    lines = []
    add = lines.append
    now = timing.started()

    add("# Performance")
    add("")
    add("Written by `scripts/bench.sh` from one run of `virtual-input-bench`; do not edit by hand.")
    add("Every figure comes from the built library calling the stand-in service through a")
    add("real `dbus-daemon` on a private bus, started by the benchmark binary itself.")
    add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    add(f"| CPU | {m['cpu']} ({m['arch']}) |")
    add(f"| Cores | {m['cores']} |")
    add(f"| Kernel | Linux {m['kernel']} |")
    add(f"| System | {m['os']} |")
    add(f"| GLib / GIO | {m['glib']} |")
    add(f"| Bus | {m['dbus']} |")
    add(f"| Google Benchmark | {m['benchmark']} |")
    add(f"| Run | {now}; {repetitions} repetitions of each timed variant, in random order, "
        f"each at least {min_time} s |")
    add("")
    add("All timed variants ran in one process, their repetitions interleaved at random, so")
    add("that noise on the machine fell on every variant alike. Times are wall-clock medians")
    add("of the repetitions; ± is half the interquartile range, as a share of the median.")
    add("The library and the benchmarks are built Release (the `bench` preset); the warning")
    add("Google Benchmark prints, that it was built as DEBUG, is about Debian's build of")
    add("Google Benchmark itself, which only runs the loop around the calls.")
    add("The floor, the inline sequences and the library calls all go to port 1 of the")
    add("same stand-in; `number_of_ports` reads `MaxPorts`.")
    add("")

    # Variants.
    add("## Variants")
    add("")
    add("| Variant | What each call does |")
    add("|---|---|")
    add("| floor | `g_dbus_connection_call_sync` of `Activate` on a connection the application "
        "already holds: one round trip |")
    add("| inline | the design's sequence written out with GIO: push a private main context, "
        "`g_dbus_proxy_new_for_bus_sync` (flags NONE), `g_dbus_proxy_call_sync`, unref, "
        "drain the context, pop it |")
    add("| library | the library function |")
    add("| shell-out | `gdbus call --system --dest com.tolm.VirtualInput --object-path "
        "/com/tolm/VirtualInput/Port/1 --method com.tolm.VirtualInput.Port.Activate`, "
        "one process per call, its output read and checked |")
    add("| held / not held | whether the application holds the system-bus connection "
        "(`g_bus_get_sync`) across the calls; when nobody holds it, GIO connects anew for "
        "each call |")
    add("")

    # Time.
    add("## Time per call")
    add("")
    add("![Median time per call by variant](performance-time.svg)")
    add("")
    add("| Function | System bus | Inline | Library | Library / inline | Library / inline, "
        "paired | Library / floor |")
    add("|---|---|---|---|---|---|---|")
    floor = timing.median("time", "floor", "activate", "held")
    worst = None
    worst_paired = None
    plot_rows = []
    if floor is not None:
        plot_rows.append(("floor: connection call (held)", floor, "floor"))
    for f in FUNCTIONS:
        for h in HOLDS:
            inline = timing.median("time", "inline", f, h)
            library = timing.median("time", "library", f, h)
            r = ratio(library, inline)
            paired = timing.counter("library_over_inline", "time", "paired", f, h)
            if r is not None and (worst is None or r > worst[0]):
                worst = (r, f, h)
            if paired is not None and (worst_paired is None or paired > worst_paired[0]):
                worst_paired = (paired, f, h)
            add(f"| `{f}` | {HOLD_TEXT[h]} | {us(inline)} "
                f"{pct(timing.spread('time', 'inline', f, h))} | {us(library)} "
                f"{pct(timing.spread('time', 'library', f, h))} | {fmt_ratio(r)} | "
                f"{fmt_ratio(paired)} | {fmt_ratio(ratio(library, floor))} |")
            if inline is not None:
                plot_rows.append((f"inline {f} ({h})", inline, "inline"))
            if library is not None:
                plot_rows.append((f"library {f} ({h})", library, "library"))
    shell = timing.median("time", "shell-out", "activate", "not-held")
    if shell is not None:
        plot_rows.append(("shell-out: gdbus call", shell, "shell-out"))
    add("")
    add("*Paired*: the library and the inline sequence called in turn in one loop (their")
    add("order swapped every time), each call timed on its own; the ratio of the two sums,")
    add("median of the repetitions. It compares the two under the very same load.")
    add("")
    add(f"The floor, one `Activate` round trip on a held connection, took {us(floor)} "
        f"{pct(timing.spread('time', 'floor', 'activate', 'held'))}; the `gdbus` shell-out "
        f"took {us(shell)} {pct(timing.spread('time', 'shell-out', 'activate', 'not-held'))}.")
    add("")
    lib_nh = timing.median("time", "library", "activate", "not-held")
    lib_h = timing.median("time", "library", "activate", "held")
    inl_nh = timing.median("time", "inline", "activate", "not-held")
    inl_h = timing.median("time", "inline", "activate", "held")
    add("| Comparison (`activate`) | Ratio |")
    add("|---|---|")
    add(f"| shell-out / library, bus not held | {fmt_ratio(ratio(shell, lib_nh))} |")
    add(f"| shell-out / library, bus held | {fmt_ratio(ratio(shell, lib_h))} |")
    add(f"| library not held / library held (the cost of connecting per call) | "
        f"{fmt_ratio(ratio(lib_nh, lib_h))} |")
    add(f"| inline not held / inline held | {fmt_ratio(ratio(inl_nh, inl_h))} |")
    add(f"| library held / floor (what the fresh proxy costs) | {fmt_ratio(ratio(lib_h, floor))} |")
    add("")
    if plot_rows:
        time_plot(plot_rows, os.path.join(docs, "performance-time.svg"))

    # Threads.
    add("## Calls per second from several threads")
    add("")
    add("![Calls per second by number of threads](performance-threads.svg)")
    add("")
    add("`virtual_input_port_activate` called in a loop from each of N threads at once; "
        "calls per second of all threads together (median of the repetitions).")
    add("")
    add("| Threads | " + " | ".join(f"bus {HOLD_TEXT[h]}" for h in HOLDS) + " |")
    add("|---|" + "---|" * len(HOLDS))
    series = {h: [timing.rate("activate", h, n) for n in THREADS] for h in HOLDS}
    for i, n in enumerate(THREADS):
        cells = []
        for h in HOLDS:
            v = series[h][i]
            base = series[h][0]
            cells.append("—" if v is None else
                         f"{v:,.0f} ({fmt_ratio(ratio(v, base))} of 1 thread)")
        add(f"| {n} | " + " | ".join(cells) + " |")
    add("")
    if any(v is not None for values in series.values() for v in values):
        threads_plot(series, os.path.join(docs, "performance-threads.svg"))

    # Messages.
    add("## Bus messages per call")
    add("")
    add("Counted on the bus by a monitor connection (`org.freedesktop.DBus.Monitoring."
        "BecomeMonitor`) over 200 calls after a warm-up call, between two marker signals, and")
    add("divided by the number of calls: every method call, reply, error and signal the bus")
    add("routed, whoever sent it (the client, the bus itself or the service).")
    add("")
    add("| Function | System bus | Inline | Library | Inline, fixed part | Library, fixed part "
        "| The library's messages per call (call+answer) |")
    add("|---|---|---|---|---|---|---|")
    message_goal = True
    for f in FUNCTIONS:
        for h in HOLDS:
            inline, inline_kinds = counts.messages("inline", f, h)
            library, kinds = counts.messages("library", f, h)
            if inline is None or library is None:
                message_goal = False
                continue
            # Held, every figure is exact; not held, only the part outside GIO's race.
            if h == "held" and library > inline + 1e-9:
                message_goal = False
            if fixed_part(library, kinds) > fixed_part(inline, inline_kinds) + 1e-9:
                message_goal = False
            add(f"| `{f}` | {HOLD_TEXT[h]} | {num(inline)} | {num(library)} | "
                f"{num(fixed_part(inline, inline_kinds))} | {num(fixed_part(library, kinds))} | "
                f"{kinds_text(kinds)} |")
    floor_n, floor_kinds = counts.messages("floor", "activate", "held")
    shell_n, shell_kinds = counts.messages("shell-out", "activate", "not-held")
    add(f"| floor (`activate`) | held | — | {num(floor_n)} | — | — | "
        f"{kinds_text(floor_kinds)} |")
    add(f"| shell-out (`activate`) | — | — | {num(shell_n)} | — | — | "
        f"{kinds_text(shell_kinds)} |")
    add("")
    add("Where these come from: GIO's proxy, created with flags NONE, subscribes to the")
    add("service name's `NameOwnerChanged`, to `PropertiesChanged` and to the interface's")
    add("signals (three `AddMatch`), asks the bus to start the service and for its owner")
    add("(`StartServiceByName`, `GetNameOwner`), loads the properties (`GetAll`; the root")
    add("object answers `Properties.GetAll` for the Properties interface with an error), and")
    add("takes the subscriptions back when it goes (three `RemoveMatch`). Without a held")
    add("connection each call also connects: `Hello` and its reply, `NameAcquired`, and")
    add("`NameOwnerChanged` when the connection appears and again when it goes, plus")
    add("`NameLost`. When the connection closes before GIO has sent the `RemoveMatch` calls")
    add("they are not sent at all (the bus drops the rules with the connection), which is")
    add("why the not-held figures are not always whole numbers: it is a race inside GIO, and")
    add("the inline sequence has it too. GIO also drops an unheld connection a moment after")
    add("the call, in its worker thread, so the next call sometimes still finds it and")
    add("skips `Hello` (a `Hello` count below 1). The fixed part leaves out exactly those")
    add("messages (`Hello`, `NameAcquired`, `NameLost`, `NameOwnerChanged`, `RemoveMatch`);")
    add("it is what the comparison with the inline sequence goes by when the bus is not")
    add("held, and with the bus held the totals are compared as they are.")
    add("")

    # Memory.
    add("## Memory left per call")
    add("")
    add("Heap in use (`mallinfo2`: `uordblks + hblkhd`) before and after a run of calls, with")
    add(f"no main loop running in the process, after a warm-up of {counts.warm_up() or '—'} "
        "calls, with")
    add("`G_SLICE=always-malloc` so that every allocation is malloc's own.")
    add("")
    add("The runs go in the order of the table, all in one process. The first ones can show")
    add("a few bytes per call more than the later ones: the process's heap still grows a")
    add("little over its first tens of thousands of calls, less the longer the warm-up.")
    add("")
    add("| Function | System bus | Calls | Bytes per call |")
    add("|---|---|---|---|")
    memory_goal = True
    for f in FUNCTIONS:
        for h in HOLDS:
            entry = counts.bytes_per_call(f, h)
            if entry is None:
                memory_goal = False
                add(f"| `{f}` | {HOLD_TEXT[h]} | — | — |")
                continue
            b, n = entry
            if b > MAX_BYTES_PER_CALL:
                memory_goal = False
            add(f"| `{f}` | {HOLD_TEXT[h]} | {n:,} | {b:.2f} |")
    add("")

    # Goals.
    add("## Goals")
    add("")
    add("| Goal | Measured | |")
    add("|---|---|---|")
    if worst is not None:
        ok = worst[0] <= MAX_LIBRARY_OVER_INLINE
        paired_ok = worst_paired is not None and worst_paired[0] <= MAX_LIBRARY_OVER_INLINE
        paired_text = "" if worst_paired is None else (
            f"; paired, worst {fmt_ratio(worst_paired[0])} (`{worst_paired[1]}`, "
            f"bus {HOLD_TEXT[worst_paired[2]]})")
        verdict = "met" if ok and paired_ok else (
            "missed on the medians, met paired" if paired_ok else "missed")
        add(f"| median time per call at most {MAX_LIBRARY_OVER_INLINE}× the inline sequence | "
            f"medians, worst {fmt_ratio(worst[0])} (`{worst[1]}`, bus {HOLD_TEXT[worst[2]]})"
            f"{paired_text} | {verdict} |")
    r_nh = ratio(shell, lib_nh)
    if r_nh is not None:
        ok = r_nh >= MIN_SHELL_OUT_OVER_LIBRARY
        add(f"| at least {MIN_SHELL_OUT_OVER_LIBRARY:.0f}× faster than the shell-out | "
            f"{fmt_ratio(r_nh)} with the bus not held, {fmt_ratio(ratio(shell, lib_h))} held | "
            f"{'met' if ok else 'missed'} |")
    add(f"| at most {MAX_BYTES_PER_CALL:.0f} bytes left per call | see above | "
        f"{'met' if memory_goal else 'missed'} |")
    add(f"| no more messages per call than the inline sequence | see above | "
        f"{'met' if message_goal else 'missed'} |")
    add("")
    if r_nh is not None and r_nh < MIN_SHELL_OUT_OVER_LIBRARY:
        cpu = timing.cpu_median("time", "library", "activate", "not-held")
        add("**Why the shell-out goal is missed without a held bus.** A call's time here is")
        add("spent waiting for round trips, not working: the floor, one round trip, took")
        add(f"{us(floor)} on this machine, and of a library call's {us(lib_nh)} the calling")
        add(f"thread was on a CPU for {us(cpu)}. Each round trip wakes GIO's worker thread, the")
        add("bus and the service, on other CPUs, and on a virtual machine such wake-ups are")
        add("slow. The design's sequence waits")
        add("for several round trips one after the other (the proxy's `StartServiceByName`,")
        add("`GetNameOwner` and `GetAll`, then the call, and without a held bus the")
        add("authentication and `Hello` first), so it is the design's cost: the inline sequence")
        add(f"does no better ({fmt_ratio(ratio(shell, inl_nh))}). `gdbus call` waits for fewer")
        add("round trips (`Hello`, `Introspect`, the call) and pays mostly for starting a")
        add("process, a cost that does not grow with the round trip's, so where round trips")
        add("are cheap the gap should be wider. With the bus held the library is")
        add(f"{fmt_ratio(ratio(shell, lib_h))} faster here.")
        add("")
    paired_within = worst_paired is not None and worst_paired[0] <= MAX_LIBRARY_OVER_INLINE
    if worst_paired is not None and not paired_within:
        add("**The time goal is missed call for call as well**: the paired figures, taken under")
        add("the same load, put the library above the inline sequence, so the library's own")
        add("work costs more than the margin; profile the library call against the inline one.")
        add("")
    if worst is not None and worst[0] > MAX_LIBRARY_OVER_INLINE and paired_within:
        spreads = [timing.spread("time", v, f, h) for v in ("inline", "library")
                   for f in FUNCTIONS for h in HOLDS]
        spreads = [x for x in spreads if x is not None]
        load = timing.load_average()
        add("**Why the medians miss the time goal.** The library sends "
            + ("no more than the inline" if message_goal else "more than the inline"))
        add("sequence's messages (see above), and its own work around the GIO calls (the object")
        add("path, the reply's type) is small against a call of milliseconds. The paired")
        add("figures, which time the two call for call under the same load, put the library at")
        add(f"{fmt_ratio(worst_paired[0])} of the inline sequence at worst. The medians of")
        add("separate runs differ by more than 5 % because a call's time varies widely on this")
        add(f"machine, shared with other work (load average {load} when the run started, on")
        add(f"{m['cores']} cores): the runs' interquartile spread was up to "
            f"±{max(spreads) * 50:.0f} %, so two")
        add("sequences that cost the same differ by about that much when measured apart. Run")
        add("`scripts/bench.sh`")
        add("on an idle machine, or with more repetitions, for medians as tight as the goal.")
        add("")

    add("## What this means for an application")
    add("")
    add(f"- A call costs about {fmt_ratio(ratio(lib_h, floor))} a bare round trip even with")
    add("  the bus held: each call makes a fresh proxy (`StartServiceByName`, `GetNameOwner`,")
    add("  `GetAll` and three match rules), the price of keeping nothing between calls. The")
    add("  library's own share on top of those GIO calls is the library / inline ratio.")
    if lib_nh is not None and lib_h is not None:
        add("- Holding the system-bus connection in the application (`g_bus_get_sync` once,")
        add(f"  unref at exit) saved {lib_nh - lib_h:,.0f} µs per `activate` here "
            f"({fmt_ratio(ratio(lib_nh, lib_h))} faster): one connection set-up per call, with")
        add("  its `Hello` round trip, authentication and name signals.")
    rates = [(n, series["held"][i]) for i, n in enumerate(THREADS)
             if series["held"][i] is not None]
    if rates:
        best = max(rates, key=lambda nv: nv[1])
        add("- Calls from several threads overlap, since a call mostly waits: with the bus held,")
        add(f"  {rates[0][1]:,.0f} calls/s from one thread, at most {best[1]:,.0f} calls/s "
            f"(from {best[0]} threads).")
    if shell is not None and lib_nh is not None:
        add(f"- Shelling out to `gdbus call` took {fmt_ratio(ratio(shell, lib_nh))} as long as "
            "a library call without a held bus: a process start and a connection per call.")
    worst_bytes = max((counts.bytes_per_call(f, h)[0] for f in FUNCTIONS for h in HOLDS
                       if counts.bytes_per_call(f, h) is not None), default=None)
    if worst_bytes is not None:
        add(f"- At most {worst_bytes:.1f} bytes per call stayed on the heap over 10,000 calls "
            f"with no main loop running (goal: {MAX_BYTES_PER_CALL:.0f}).")
    add("")
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--time", required=True, help="JSON of the timed benchmarks")
    parser.add_argument("--counts", required=True, help="JSON of the message and memory counts")
    parser.add_argument("--docs", required=True, help="where performance.md and the plots go")
    parser.add_argument("--repetitions", required=True)
    parser.add_argument("--min-time", required=True)
    args = parser.parse_args()
    with open(args.time) as f:
        timing = Timing(json.load(f))
    with open(args.counts) as f:
        counts = Counts(json.load(f))
    os.makedirs(args.docs, exist_ok=True)
    write_report(timing, counts, args.docs, args.repetitions, args.min_time)


if __name__ == "__main__":
    main()
