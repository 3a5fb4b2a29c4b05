#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes performance.md (the Jinja template bench/performance.md.in) and its
two plots from virtual-input-bench's JSON; scripts/bench.sh runs both. Medians
and spreads are Google Benchmark's own aggregates, library against inline is
the U test of its compare.py (Debian's libbenchmark-tools), and the plots are
matplotlib's."""

import argparse
import datetime
import os
import platform
import subprocess
import sys

import jinja2
import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, "/usr/share/benchmark")
from gbench import report as gbench, util  # noqa: E402

FUNCTIONS = ["activate", "deactivate", "number_of_ports"]
HOLDS = {"held": "held by the application", "not-held": "not held"}
THREADS = [1, 2, 4, 8, 16]
FLOOR, SHELL = "time/floor/activate/held", "time/shell-out/activate/not-held"


def ask(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine(context):
    with open("/proc/cpuinfo") as f:
        cpus = [l.split(":", 1)[1].strip() for l in f if l.startswith(("model name", "Model"))]
    when = datetime.datetime.fromisoformat(context["date"]).astimezone(datetime.timezone.utc)
    return dict(
        cpu=cpus[0] if cpus else "unknown", arch=platform.machine(), kernel=platform.release(),
        nproc=len(os.sched_getaffinity(0)), glib=ask("pkg-config", "--modversion", "gio-2.0"),
        os=ask("sh", "-c", '. /etc/os-release && echo "$PRETTY_NAME"'),
        dbus=ask("dbus-daemon", "--version").splitlines()[0],
        gbench=ask("dpkg-query", "-W", "-f", "${Version}", "libbenchmark-dev"),
        date=when.strftime("%Y-%m-%d %H:%M UTC"), load=context["load_avg"][0])


class Runs:
    """A benchmark JSON by (name, aggregate or "iteration"), the name without
    Google Benchmark's suffixes: "time/library/activate/held", "threads/.../threads:4"."""

    def __init__(self, path):
        self.data = util.load_benchmark_results(path)
        self.runs = {(b["run_name"].replace("/real_time", "").split("/iterations:")[0],
                      b.get("aggregate_name", "iteration")): b for b in self.data["benchmarks"]}

    def __call__(self, name, aggregate="median", field="real_time"):
        return self.runs[(name, aggregate)][field]

    def timed(self, name):
        return {"median": self(name), "cv": self(name, "cv")}

    def u_test(self, f, h):
        """p of the U test of compare.py, the inline sequence against the library."""
        both = [gbench.filter_benchmark(self.data, f"^time/{variant}/{f}/{h}/", "x/")
                for variant in ("inline", "library")]
        return next(e["utest"]["time_pvalue"] for e in gbench.get_difference_report(*both, True)
                    if e["run_type"] == "iteration" and e["utest"])


def messages(c, variant, f, h):
    b = c.runs[(f"messages/{variant}/{f}/{h}", "iteration")]
    kinds = {k[4:]: n for k, n in b.items() if k.startswith("msg ")}
    # "GetAll 1+1 (error), ..., NameLost ×0.86 (signal)"
    text = [f"{k[5:]} {n:.3g}+{kinds.get('reply ' + k[5:], 0) + kinds.get('error ' + k[5:], 0):.3g}"
            + (" (error)" if "error " + k[5:] in kinds else "")
            for k, n in kinds.items() if k.startswith("call ")]
    text += [f"{k[7:]} ×{n:.3g} (signal)" for k, n in kinds.items() if k.startswith("signal ")]
    return {"total": b["messages_per_call"], "fixed": b["fixed_messages_per_call"],
            "calls": b["calls"], "kinds": ", ".join(text)}


def figures(t, c):
    cases = [(f, h, text) for f in FUNCTIONS for h, text in HOLDS.items()]
    time = [dict(function=f, bus=text, inline=t.timed(f"time/inline/{f}/{h}"),
                 library=t.timed(f"time/library/{f}/{h}"), p=t.u_test(f, h),
                 paired=t(f"time/paired/{f}/{h}", field="library_over_inline"))
            for f, h, text in cases]
    lib = {h: t(f"time/library/activate/{h}") for h in HOLDS}
    inl = {h: t(f"time/inline/activate/{h}") for h in HOLDS}
    rate = {h: [t(f"threads/library/activate/{h}/threads:{n}", field="items_per_second")
                for n in THREADS] for h in HOLDS}
    memory = [dict(function=f, bus=text, **c.runs[(f"memory/library/{f}/{h}", "iteration")])
              for f, h, text in cases]
    return dict(
        machine=machine(t.data["context"]), holds=HOLDS, time=time, lib=lib, inl=inl,
        reps=max(b.get("repetitions", 1) for b in t.data["benchmarks"]),
        floor=t.timed(FLOOR), shell=t.timed(SHELL),
        worst=max(time, key=lambda r: r["library"]["median"] / r["inline"]["median"]),
        worst_paired=max(r["paired"] for r in time),
        threads=[(n, {h: (rate[h][k], rate[h][k] / rate[h][0]) for h in HOLDS})
                 for k, n in enumerate(THREADS)],
        best=max(zip(rate["held"], THREADS)), rate=rate,
        messages=[dict(function=f, bus=text, inline=messages(c, "inline", f, h),
                       library=messages(c, "library", f, h)) for f, h, text in cases],
        floor_messages=messages(c, "floor", "activate", "held"),
        shell_messages=messages(c, "shell-out", "activate", "not-held"),
        memory=memory, worst_bytes=max(m["bytes_per_call"] for m in memory))


def plot(t, rate, docs):
    plt.rcParams.update({"svg.hashsalt": "virtual-input", "svg.fonttype": "none", "font.size": 9})
    bars = [("floor", FLOOR, "grey")] + [
        (f"{variant} {f}, {h}", f"time/{variant}/{f}/{h}", colour)
        for f in FUNCTIONS for h in HOLDS
        for variant, colour in (("inline", "tab:blue"), ("library", "tab:orange"))
    ] + [("shell-out (gdbus call)", SHELL, "tab:red")]
    bars.reverse()
    fig, ax = plt.subplots(figsize=(7, 5.5))
    ax.barh([b[0] for b in bars], [t(b[1]) for b in bars], xerr=[t(b[1], "stddev") for b in bars],
            color=[b[2] for b in bars], ecolor="black", capsize=2)
    ax.set(xscale="log", xlabel="median time per call, µs (log scale; whiskers: standard deviation)",
           title="Time per call")
    ax.set_xticks([300, 1000, 3000, 10000], ["300", "1,000", "3,000", "10,000"])
    ax.minorticks_off()
    ax.grid(axis="x", alpha=0.3)
    save(fig, docs, "performance-time.svg")

    fig, ax = plt.subplots(figsize=(6, 3.8))
    for h, text in HOLDS.items():
        ax.plot(THREADS, rate[h], marker="o", label=f"bus {text}")
    ax.set(ylim=(0, None), xlabel="threads", ylabel="calls per second, all threads",
           title="virtual_input_port_activate from N threads at once")
    ax.set_xscale("log", base=2)
    ax.set_xticks(THREADS, [str(n) for n in THREADS])
    ax.grid(alpha=0.3)
    ax.legend()
    save(fig, docs, "performance-threads.svg")


def save(fig, docs, name):
    fig.tight_layout()
    fig.savefig(os.path.join(docs, name), metadata={"Date": None})  # no date: same run, same file


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("time", help="JSON of the timed benchmarks")
    p.add_argument("counts", help="JSON of the message and memory counts")
    p.add_argument("docs", help="where performance.md and the plots go")
    p.add_argument("--note", default="nothing else was measured",
                   help="what else ran on the machine meanwhile")
    args = p.parse_args()
    t = Runs(args.time)
    v = figures(t, Runs(args.counts))
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.dirname(__file__)),
                             undefined=jinja2.StrictUndefined, keep_trailing_newline=True,
                             trim_blocks=True)
    env.filters.update(
        us=lambda x: f"{x['median']:,.0f} µs ±{x['cv'] * 100:.0f} %",  # a median and its cv
        x=lambda r, digits=2: f"{r:.{digits}f}×", n=lambda n: f"{n:.3g}", int=lambda n: f"{n:,.0f}")
    os.makedirs(args.docs, exist_ok=True)
    with open(os.path.join(args.docs, "performance.md"), "w") as f:
        f.write(env.get_template("performance.md.in").render(note=args.note, **v))
    plot(t, v["rate"], args.docs)


if __name__ == "__main__":
    main()
