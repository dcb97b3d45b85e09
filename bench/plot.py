#!/usr/bin/python3
"""Draws a kxmr_bench run: the cost of one lookup against the registry size
for every source and peer (both axes logarithmic), and the lookups per second
against the number of threads.

    bench/plot.py results.json docs/performance.svg

Needs Debian's python3-matplotlib.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import ratios  # noqa: E402

STYLE = {
    "msg/floor": dict(color="black", linewidth=2.5),
    "msg/floor_design": dict(color="black", linestyle="--"),
    "msg/floor_copy": dict(color="grey", linestyle=":"),
    "msg/flock_pair": dict(color="grey", linestyle="-."),
    "msg/lib_file": dict(color="tab:blue"),
    "msg/en_cache": dict(color="tab:orange"),
    "msg/loaded_cache": dict(color="tab:green"),
    "msg/file_index": dict(color="tab:red"),
    "content_wn/lib_file": dict(color="tab:purple", linestyle="-."),
    "content_wn/en_cache": dict(color="tab:pink", linestyle="-."),
    "listing50/lib_file": dict(color="tab:brown", linestyle="-."),
    "listing50/en_cache": dict(color="tab:gray", linestyle="-."),
    "peer/catgets": dict(color="tab:olive", linestyle=":", marker="s"),
    "peer/gettext": dict(color="tab:cyan", linestyle=":", marker="s"),
}


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    context, runs = ratios.load(argv[1])
    sizes = ratios.sizes_of(runs)
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 8), gridspec_kw={"width_ratios": [3, 2]})

    for source, label in ratios.SOURCES:
        points = [(n, ratios.cost(runs, source, n)) for n in sizes]
        points = [(n, c) for n, c in points if c is not None]
        if not points:
            continue
        xs, ys = zip(*points)
        style = dict(marker="o") | STYLE.get(source, {})
        left.plot(xs, ys, label=f"{source}: {label}", **style)
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("messages in the registry (N)")
    left.set_ylabel("median real time of one lookup (ns)")
    left.set_title("Cost of one lookup")
    left.grid(True, which="both", alpha=0.3)

    threads = [1, 2, 4, 8]
    for source in ratios.THREAD_SOURCES:
        rates = [ratios.thread_rate(runs, source, t) for t in threads]
        points = [(t, r) for t, r in zip(threads, rates) if r is not None]
        if not points:
            continue
        xs, ys = zip(*points)
        right.plot(xs, ys, marker="o", label=source, **STYLE.get("msg/" + source, {}))
    right.set_xscale("log", base=2)
    right.set_yscale("log")
    right.set_xticks(threads, [str(t) for t in threads])
    right.set_xlabel("threads")
    right.set_ylabel("lookups per second, all threads")
    right.set_title("Threads (N=1000)")
    right.grid(True, which="both", alpha=0.3)
    right.legend(fontsize=8)

    fig.suptitle(f"libkxmsgreg lookups, median of interleaved repetitions ({context.get('date', '')[:10]})")
    fig.legend(*left.get_legend_handles_labels(), loc="lower center", ncol=2, fontsize=8)
    fig.tight_layout(rect=(0, 0.2, 1, 1))
    fig.savefig(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
