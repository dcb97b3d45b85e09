#!/usr/bin/python3
"""Ratio table of a kxmr_bench run: every source's cost divided by the file
floor's at the same registry size, the thread rates, and the goals.

    bench/ratios.py results.json [--markdown] [--threads=more.json,...]

--threads names the JSON of further runs of the thread benchmarks (run.sh
makes two): the English cache's thread goal is judged in each run.

Each goal is printed with its measured ratio and PASS or MISS; the exit status
is 0 either way (a benchmark measures, it does not gate). Costs are medians of
the real time of one lookup, ratios are taken between medians of the same
run; thread speedups are the median rate at 8 threads over the median rate at
1 thread.

Reads the JSON of --benchmark_out (repetitions and interleaving welcome) and
takes, for every benchmark, the median over its repetitions: of the real time
of one lookup, and of the lookups per second for the thread runs. Only the
standard library is used.
"""
import json
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Sources in table order, with what they are.
SOURCES = [
    ("msg/floor", "file floor (stdio: open, header, index, search, seek, record, close)"),
    ("msg/floor_design", "floor + failed open in the fixed directory + 2 position queries + log-file test"),
    ("msg/floor_copy", "copy-only floor: the floor's steps on a file image in memory, no system call"),
    ("msg/floor_cache", "cache floor: the copy-only floor + the log-file test of the source's line"),
    ("msg/floor_loaded", "loaded cache floor: a shared flock pair + the copy + the log-file test"),
    ("msg/floor_file_index", "FILE index floor: lock, demand count and event, index copy, the file's open, seek, record, 3 log-file tests"),
    ("msg/lib_file", "library, files only (no cache objects)"),
    ("msg/en_cache", "library, English full cache"),
    ("msg/loaded_cache", "library, loaded non-English cache (fr)"),
    ("msg/file_index", "library, FILE index (de): index from the cache, record from the file"),
    ("content_wn/lib_file", "content record with numbers, files"),
    ("content_wn/en_cache", "content record with numbers, English cache"),
    ("listing50/lib_file", "50-value listing, files"),
    ("listing50/en_cache", "50-value listing, English cache"),
    ("peer/catgets", "catgets (gencat catalog, kept open)"),
    ("peer/gettext", "gettext (msgfmt catalog, LANGUAGE=fr)"),
]
# Pieces of a lookup timed alone: what a cached lookup adds to the floor.
PIECES = [
    ("piece/failed_first_place", "fopen in the first search place, which fails"),
    ("piece/stat_by_path", "stat of the registry file by path (its size)"),
    ("piece/flock_pair", "shared flock taken and released"),
    ("piece/fstat", "one fstat (a kept object checked by its descriptor)"),
    ("piece/watch_look", "one look at an empty inotify queue (FIONREAD)"),
    ("piece/position_query", "one position query of a stream (ftello)"),
    ("piece/log_file_test", "the log-file test of a line that passes the level (access)"),
    ("piece/filtered_log_line", "a log line filtered out by its level"),
    ("piece/category_name", "a category name by number (files)"),
]
THREAD_SOURCES = ["floor", "floor_copy", "flock_pair", "lib_file", "en_cache", "loaded_cache",
                  "file_index"]

# (source, N, limit, against): source cost / against cost at N must be <= limit;
# N None: at every N.
GOALS = [
    ("msg/en_cache", None, 1.25, "msg/floor_cache"),
    ("msg/loaded_cache", None, 1.25, "msg/floor_loaded"),
    ("msg/file_index", None, 1.25, "msg/floor_file_index"),
    ("msg/lib_file", None, 1.15, "msg/floor_design"),
]
# (source, factor, floor, every run): the source's speedup from 1 to 8 threads
# must be at least factor x the floor's speedup measured in the same run; with
# every run, in each of the runs given (the main one and those of --threads).
THREAD_GOALS = [
    ("en_cache", 0.8, "floor_copy", True),
    ("loaded_cache", 1.0, "flock_pair", False),
]


def load(path):
    """{run name: {"ns": median ns per lookup, "rate": median lookups/s,
    "error": message or None, "reps": count}}"""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        r = runs.setdefault(b["run_name"], {"ns": [], "rate": [], "error": None})
        if b.get("error_occurred"):
            r["error"] = b.get("error_message", "error")
            continue
        r["ns"].append(b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
        if "items_per_second" in b:
            r["rate"].append(b["items_per_second"])
    out = {}
    for name, r in runs.items():
        out[name] = {
            "ns": statistics.median(r["ns"]) if r["ns"] else None,
            "rate": statistics.median(r["rate"]) if r["rate"] else None,
            "error": r["error"],
            "reps": len(r["ns"]),
        }
    return data.get("context", {}), out


def sizes_of(runs):
    sizes = set()
    for name in runs:
        parts = name.split("/")
        if parts[0] in ("msg", "peer", "content_wn", "listing50") and len(parts) == 3:
            sizes.add(int(parts[2]))
    return sorted(sizes)


def cost(runs, source, n):
    r = runs.get(f"{source}/{n}")
    return r["ns"] if r else None


def thread_rate(runs, source, threads):
    for name, r in runs.items():
        if name.startswith(f"threads/{source}/") and name.endswith(f"/threads:{threads}"):
            return r["rate"]
    return None


def fmt_ns(ns):
    if ns is None:
        return "-"
    return f"{ns / 1000:.2f} µs" if ns >= 1000 else f"{ns:.1f} ns"


def fmt_ratio(x):
    if x is None:
        return "-"
    return f"{x:.3f}" if x >= 0.1 else f"{x:.2g}"


def fmt_rate(x):
    if x is None:
        return "-"
    return f"{x / 1e6:.2f}M" if x >= 1e6 else f"{x / 1e3:.1f}k"


def ratio(a, b):
    return a / b if a is not None and b else None


def heading(text, markdown):
    print(f"**{text.rstrip(':')}**\n" if markdown else text)


def table(rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * len(rows[0])]
        lines += ["| " + " | ".join(r) + " |" for r in rows[1:]]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    left = {0} | {i for i, h in enumerate(rows[0]) if h == "what"}
    return "\n".join("  ".join(c.ljust(w) if i in left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
                     for r in rows)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    markdown = "--markdown" in argv
    thread_files = []
    for a in argv[2:]:
        if a.startswith("--threads="):
            thread_files += [f for f in a[len("--threads="):].split(",") if f]
    context, runs = load(argv[1])
    thread_runs = [runs] + [load(f)[1] for f in thread_files]
    sizes = sizes_of(runs)
    reps = max((r["reps"] for r in runs.values()), default=0)
    print(f"median of {reps} repetitions; {context.get('date', '')}, "
          f"{context.get('num_cpus', '?')} CPUs, load average {context.get('load_avg', '?')}; "
          f"library log: {context.get('library_log', '?')}")
    print()

    header = ["source"] + [f"N={n}" for n in sizes]
    rows = [header]
    for source, _ in SOURCES:
        row = [source]
        for n in sizes:
            floor = cost(runs, "msg/floor", n)
            c = cost(runs, source, n)
            row.append(fmt_ratio(ratio(c, floor)))
        rows.append(row)
    heading("Cost of one lookup divided by the file floor's at the same N:", markdown)
    print(table(rows, markdown))
    print()

    rows = [header]
    for source, _ in SOURCES:
        rows.append([source] + [fmt_ns(cost(runs, source, n)) for n in sizes])
    heading("Median cost of one lookup:", markdown)
    print(table(rows, markdown))
    print()

    rows = [["source", "1 thread", "2", "4", "8", "8/1"]]
    for s in THREAD_SOURCES:
        rates = [thread_rate(runs, s, t) for t in (1, 2, 4, 8)]
        rows.append([s] + [fmt_rate(x) for x in rates] + [fmt_ratio(ratio(rates[3], rates[0]))])
    heading("Lookups per second (N=1000, all threads together, real time):", markdown)
    print(table(rows, markdown))
    print()

    rows = [["piece", "what", "cost"]]
    for name, what in PIECES:
        hits = [r["ns"] for run, r in runs.items() if run == name or run.startswith(name + "/")]
        if hits:
            rows.append([name, what, fmt_ns(hits[0])])
    if len(rows) > 1:
        heading("Pieces of a lookup, timed alone:", markdown)
        print(table(rows, markdown))
        print()

    rows = [["goal", "measured", "limit", "verdict"]]
    for source, n, limit, against in GOALS:
        for m in ([n] if n else sizes):
            x = ratio(cost(runs, source, m), cost(runs, against, m))
            verdict = "-" if x is None else ("PASS" if x <= limit else "MISS")
            rows.append([f"{source} / {against}, N={m}", fmt_ratio(x), f"<= {limit}", verdict])
    for s, factor, floor, every in THREAD_GOALS:
        for k, tr in enumerate(thread_runs if every else thread_runs[:1]):
            x = ratio(thread_rate(tr, s, 8), thread_rate(tr, s, 1))
            f = ratio(thread_rate(tr, floor, 8), thread_rate(tr, floor, 1))
            limit = factor * f if f is not None else None
            verdict = "-" if x is None or limit is None else ("PASS" if x >= limit else "MISS")
            which = f", run {k + 1}" if every and len(thread_runs) > 1 else ""
            rows.append([f"threads/{s}: speedup 8/1 vs {factor} x {floor}'s ({fmt_ratio(f)}){which}",
                         fmt_ratio(x), f">= {fmt_ratio(limit)}", verdict])
    heading("Goals:", markdown)
    print(table(rows, markdown))

    errors = [(name, r["error"]) for name, r in sorted(runs.items()) if r["error"]]
    if errors:
        print()
        print("Not measured:")
        for name, why in errors:
            print(f"  {name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
