#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes performance.md (from bench/performance.md.in) and its two plots from
virtual-input-bench's JSON; scripts/bench.sh runs both. Medians and spreads are
Google Benchmark's own aggregates, library against inline is the U test of its
compare.py (Debian's libbenchmark-tools), and the plots are matplotlib's."""

import argparse
import os
import platform
import subprocess
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

sys.path.insert(0, "/usr/share/benchmark")
from gbench import report as gbench, util  # noqa: E402

FUNCTIONS = ["activate", "deactivate", "number_of_ports"]
HOLDS = {"held": "held by the application", "not-held": "not held"}
THREADS = [1, 2, 4, 8, 16]


def index(data):
    """{(name, aggregate or "iteration"): benchmark}, with names such as
    "time/library/activate/held" or "threads/library/activate/held/threads:4"."""
    return {(b["run_name"].replace("/real_time", "").split("/iterations:")[0],
             b.get("aggregate_name", "iteration")): b for b in data["benchmarks"]}


def ask(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine(context, note):
    with open("/proc/cpuinfo") as f:
        cpus = [l.split(":", 1)[1].strip() for l in f if l.startswith(("model name", "Model"))]
    return dict(
        cpu=cpus[0] if cpus else "unknown", arch=platform.machine(), kernel=platform.release(),
        nproc=len(os.sched_getaffinity(0)), glib=ask("pkg-config", "--modversion", "gio-2.0"),
        os=ask("sh", "-c", '. /etc/os-release && echo "$PRETTY_NAME"'),
        dbus=ask("dbus-daemon", "--version").splitlines()[0],
        gbench_version=ask("dpkg-query", "-W", "-f", "${Version}", "libbenchmark-dev"),
        date=context["date"][:16].replace("T", " ") + " UTC" + context["date"][19:],
        load=context["load_avg"][0], note=note or "nothing else was measured")


def message_text(kinds):
    """'GetAll 1+1 (error), ..., NameLost ×0.86 (signal)' from {"call GetAll": 1, ...}."""
    parts = []
    for kind, n in kinds.items():
        what, member = kind.split(" ", 1)
        answers = kinds.get("reply " + member, 0) + kinds.get("error " + member, 0)
        if what == "call":
            parts.append(f"{member} {n:.3g}+{answers:.3g}"
                         + (" (error)" if "error " + member in kinds else ""))
        elif what == "signal":
            parts.append(f"{member} ×{n:.3g} (signal)")
    return ", ".join(parts)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--time", required=True, help="JSON of the timed benchmarks")
    p.add_argument("--counts", required=True, help="JSON of the message and memory counts")
    p.add_argument("--docs", required=True, help="where performance.md and the plots go")
    p.add_argument("--note", default="", help="what else ran on the machine meanwhile")
    args = p.parse_args()
    timing = util.load_benchmark_results(args.time)
    t, c = index(timing), index(util.load_benchmark_results(args.counts))
    v = machine(timing["context"], args.note)
    v["reps"] = max(b.get("repetitions", 1) for b in timing["benchmarks"])

    def med(name, field="real_time"):
        return t[(name, "median")][field]

    def cell(name):
        return f"{med(name):,.0f} µs ±{t[(name, 'cv')]['real_time'] * 100:.0f} %"

    def u_test(f, h):
        both = [gbench.filter_benchmark(timing, f"^time/{variant}/{f}/{h}/", "x/")
                for variant in ("inline", "library")]
        return next(e["utest"]["time_pvalue"] for e in gbench.get_difference_report(*both, True)
                    if e["run_type"] == "iteration" and e["utest"])

    floor, shell = med("time/floor/activate/held"), med("time/shell-out/activate/not-held")
    def sd(name):
        return t[(name, "stddev")]["real_time"]

    rows, ratios, paired = [], [], []
    bars = [("floor", floor, sd("time/floor/activate/held"), "grey")]
    for f in FUNCTIONS:
        for h, text in HOLDS.items():
            i, l = med(f"time/inline/{f}/{h}"), med(f"time/library/{f}/{h}")
            ratios.append((l / i, f, text))
            paired.append(med(f"time/paired/{f}/{h}", "library_over_inline"))
            rows.append(f"| `{f}` | {text} | {cell(f'time/inline/{f}/{h}')} | "
                        f"{cell(f'time/library/{f}/{h}')} | {l / i:.2f}× | {paired[-1]:.2f}× | "
                        f"{u_test(f, h):.2f} | {l / floor:.2f}× |")
            bars += [(f"inline {f}, {h}", i, sd(f"time/inline/{f}/{h}"), "tab:blue"),
                     (f"library {f}, {h}", l, sd(f"time/library/{f}/{h}"), "tab:orange")]
    bars.append(("shell-out (gdbus call)", shell, sd("time/shell-out/activate/not-held"), "tab:red"))
    lib = {h: med(f"time/library/activate/{h}") for h in HOLDS}
    inl = {h: med(f"time/inline/activate/{h}") for h in HOLDS}
    v.update(time_rows="\n".join(rows), floor_cell=cell("time/floor/activate/held"),
             shell_cell=cell("time/shell-out/activate/not-held"),
             shell_over_lib_nh=shell / lib["not-held"], shell_over_lib_h=shell / lib["held"],
             lib_nh_over_h=lib["not-held"] / lib["held"], inl_nh_over_h=inl["not-held"] / inl["held"],
             lib_over_floor=lib["held"] / floor, held_saves=lib["not-held"] - lib["held"],
             worst_paired=max(paired))
    v["worst_ratio"], v["worst_function"], v["worst_hold"] = max(ratios)

    rate = {h: [med(f"threads/library/activate/{h}/threads:{n}", "items_per_second")
                for n in THREADS] for h in HOLDS}
    v["thread_rows"] = "\n".join(
        f"| {n} | " + " | ".join(f"{rate[h][k]:,.0f} ({rate[h][k] / rate[h][0]:.2f}× of 1 thread)"
                                 for h in HOLDS) + " |" for k, n in enumerate(THREADS))
    v["one_thread"] = rate["held"][0]
    v["best_rate"], v["best_threads"] = max(zip(rate["held"], THREADS))

    def messages(variant, f, h):
        b = c[(f"messages/{variant}/{f}/{h}", "iteration")]
        kinds = {k[4:]: n for k, n in b.items() if k.startswith("msg ")}
        return b["messages_per_call"], b["fixed_messages_per_call"], message_text(kinds)

    rows = []
    for f in FUNCTIONS:
        for h, text in HOLDS.items():
            (i, fixed_i, _), (l, fixed_l, kinds) = messages("inline", f, h), messages("library", f, h)
            rows.append(f"| `{f}` | {text} | {i:.3g} | {l:.3g} | {fixed_i:.3g} | {fixed_l:.3g} "
                        f"| {kinds} |")
    for label, variant, h in [("floor (`activate`)", "floor", "held"),
                              ("shell-out (`activate`)", "shell-out", "not-held")]:
        n, _, kinds = messages(variant, "activate", h)
        rows.append(f"| {label} | {HOLDS[h]} | — | {n:.3g} | — | — | {kinds} |")
    v["message_rows"] = "\n".join(rows)
    v["message_calls"] = c[("messages/library/activate/held", "iteration")]["calls"]

    memory = {(f, h): c[(f"memory/library/{f}/{h}", "iteration")] for f in FUNCTIONS for h in HOLDS}
    v["memory_rows"] = "\n".join(f"| `{f}` | {HOLDS[h]} | {m['bytes_per_call']:.2f} |"
                                 for (f, h), m in memory.items())
    v["worst_bytes"] = max(m["bytes_per_call"] for m in memory.values())
    v["memory_calls"], v["warm_up"] = memory[("activate", "held")]["calls"], memory[
        ("activate", "held")]["warm_up"]

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "performance.md.in")) as f:
        template = f.read().split("\n", 1)[1]  # without its SPDX line
    os.makedirs(args.docs, exist_ok=True)
    with open(os.path.join(args.docs, "performance.md"), "w") as f:
        f.write(template.format(**v))

    plt.rcParams.update({"svg.hashsalt": "virtual-input", "font.size": 9})
    fig, ax = plt.subplots(figsize=(7, 5.5))
    names, values, errors, colours = zip(*reversed(bars))
    ax.barh(names, values, xerr=errors, color=colours, ecolor="black", capsize=2)
    ax.set(xscale="log", xlabel="median time per call, µs (log scale; whiskers: standard deviation)",
           title="Time per call")
    ax.set_xticks([300, 1000, 3000, 10000], ["300", "1,000", "3,000", "10,000"], minor=False)
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(args.docs, "performance-time.svg"), metadata={"Date": None})

    fig, ax = plt.subplots(figsize=(6, 3.8))
    for h, text in HOLDS.items():
        ax.plot(THREADS, rate[h], marker="o", label=f"bus {text}")
    ax.set(ylim=(0, None), xlabel="threads", ylabel="calls per second, all threads",
           title="virtual_input_port_activate from N threads at once")
    ax.set_xscale("log", base=2)
    ax.set_xticks(THREADS, [str(n) for n in THREADS])
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(args.docs, "performance-threads.svg"), metadata={"Date": None})


if __name__ == "__main__":
    main()
