#!/usr/bin/env python3
"""Runs the benchmark programs with JSON output and writes the figures of
docs/performance.md from that one run (make bench-report).

The page's prose is written by hand; its figures are not. Each generated
block sits between two markers:

    <!-- bench-report:begin NAME -->
    ... written by this script, never by hand ...
    <!-- bench-report:end NAME -->

NAME is "machine" (the machine, the date and the load), "goals" (every goal
of the page, computed from the run, met or not), "bench_X" (every benchmark
of the program bench_X: its figure and counters) or "other" (the programs
whose block the page lacks, so a new benchmark program shows up without an
edit). A block that the page has but the run did not produce says so.

Usage:
    bench_report.py BUILD_DIR PAGE [--json-dir DIR] [--from-json DIR]
                    [--repetitions N] [--filter REGEX]
--from-json DIR rewrites the page from the JSON files of an earlier run
(DIR/bench_X.json) without running anything. Only the standard library.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time

def spaced(number):
    """10000 as "10 000", as the page writes numbers."""
    return f"{number:,}".replace(",", " ")


# Every goal of the page, as (what, numerator, denominator, op, bound). A
# figure is a benchmark's time ("NAME") or one of its counters
# ("NAME@COUNTER"); NAME is a run name, or its start up to a "/" (so
# "BM_X/64" finds "BM_X/64/repeats:5/real_time"). With a denominator the
# goal is the ratio of the two figures (unit "×"); without, the figure
# itself (a time in ns; a counter in COUNTER_UNITS's unit). A goal whose
# figures did not run is listed as not measured.
def short_txn(kind):
    return f"BM_Short{kind}TxnWithRunning"


GOALS = [
    ("short write transaction, R = 100 000 over R = 1",
     f"{short_txn('Write')}/100000", f"{short_txn('Write')}/1", "<=", 1.5),
    ("short read transaction, R = 100 000 over R = 1",
     f"{short_txn('Read')}/100000", f"{short_txn('Read')}/1", "<=", 1.5),
] + [
    (f"RocksDB over the manager, short {kind.lower()} transaction, R = {spaced(r)}",
     f"BM_RocksDbShort{kind}TxnWithRunning/{r}", f"{short_txn(kind)}/{r}", ">=", 10)
    for kind in ("Write", "Read") for r in (0, 1, 100, 10000, 100000)
] + [
    (f"RocksDB over the read without a copy, R = {spaced(r)}",
     f"BM_RocksDbShortReadTxnWithRunning/{r}", f"BM_ShortReadTxnNoCopyWithRunning/{r}", ">=", 10)
    for r in (0, 1, 100, 10000, 100000)
] + [
    (f"reclamation on over off, short {kind.lower()} transaction, R = {spaced(r)}",
     f"{short_txn(kind)}Reclaiming/{r}", f"{short_txn(kind)}/{r}", "<=", 1.15)
    for kind in ("Write", "Read") for r in (0, 1, 100, 10000, 100000)
] + [
    (f"resident memory after 20 M over after 2 M transactions, `{soak}/{k}`",
     f"{soak}/{k}@rssAt20M", f"{soak}/{k}@rssAt2M", "<=", 1.2)
    for soak in ("BM_SteadyShortTxnSoak", "BM_SteadyShortTxnSoakWithRunning")
    for k in (1000, 1000000)
] + [
    (f"resident memory after 20 M transactions over RocksDB's, `{soak}/{k}`",
     f"{soak}/{k}@rssAt20M", f"{soak.replace('BM_', 'BM_RocksDb')}/{k}@rssAt20M", "<", 1)
    for soak in ("BM_SteadyShortTxnSoak", "BM_SteadyShortTxnSoakWithRunning")
    for k in (1000, 1000000)
] + [
    ("allocations per short write transaction", f"{short_txn('Write')}/1@allocsPerTxn", None,
     "<=", 7),
    ("allocations per short read transaction", f"{short_txn('Read')}/1@allocsPerTxn", None,
     "<=", 7),
    ("heap bytes of a running transaction begun beside R = 100 000 others",
     "BM_MemoryPerRunningTransaction/100000@bytesBesideR", None, "<=", 1024),
    ("`write`, R = 10 000 over R = 1", "BM_WriteWithRunning/10000", "BM_WriteWithRunning/1",
     "<=", 1.5),
    ("refused `write`, R = 10 000 over R = 1", "BM_RefusedWriteWithRunning/10000",
     "BM_RefusedWriteWithRunning/1", "<=", 1.5),
    ("`read`, R = 10 000 over R = 1", "BM_ReadWithRunning/10000", "BM_ReadWithRunning/1",
     "<=", 1.5),
    ("`read`, V = 10 000 over V = 1", "BM_ReadWithVersions/10000", "BM_ReadWithVersions/1",
     "<=", 1.5),
    ("`commit`, R = 10 000 over R = 1", "BM_CommitWithRunning/10000", "BM_CommitWithRunning/1",
     "<=", 1.5),
    ("`beginTxn` + rollback, R = 10 000, over its floor", "BM_BeginWithRunning/10000",
     "BM_CopyIdsIntoHashSet/10000", "<=", 3),
    ("refused write after 100 000 refusals over after 1", "BM_RefusedWriteAfterRefusals/100000",
     "BM_RefusedWriteAfterRefusals/1", "<=", 2),
    ("`removeTxn`, E = 1 000 000 over E = 1 000", "BM_RemoveTxnFromGraph/1000000",
     "BM_RemoveTxnFromGraph/1000", "<=", 2),
    ("wait chain, 1 000 000 over 100 000 transactions", "BM_WaitChain/1000000",
     "BM_WaitChain/100000", "<=", 12),
    ("random acyclic graph, 1 000 000 over 100 000 transactions",
     "BM_RandomAcyclicGraph/1000000", "BM_RandomAcyclicGraph/100000", "<=", 12),
    ("replicate and commit one entry on 3 nodes (log up to 1 024)",
     "BM_RaftReplicateAndCommitOneEntry/nodes:3/log_entries:1024", None, "<=", 1000),
    ("write-ahead log append + sync over `write` + `fdatasync`, 64 B",
     "BM_WalAppendSyncOverRawFloor/64@ratio", None, "<=", 1.15),
    ("the same, 4 KiB", "BM_WalAppendSyncOverRawFloor/4096@ratio", None, "<=", 1.15),
    ("write-ahead log append without sync over `write`, 64 B",
     "BM_WalAppendNoSyncOverRawFloor/64@ratio", None, "<=", 1.3),
    ("group commit, records per second, 16 threads over 1",
     "BM_WalGroupCommit/64/repeats:5/real_time/threads:16@items_per_second",
     "BM_WalGroupCommit/64/repeats:5/real_time/threads:1@items_per_second", ">=", 8),
    ("reopen of a 1 GiB log over reading it, 4 KiB records",
     "BM_WalReopenOverReadFloor1GiB/4096@ratio", None, "<=", 2),
    ("the same, 64-byte records", "BM_WalReopenOverReadFloor1GiB/64@ratio", None, "<=", 2),
    ("resident memory after 20 M over after 2 M entries, `BM_RaftSteadySoak`",
     "BM_RaftSteadySoak@rssAt20M", "BM_RaftSteadySoak@rssAt2M", "<=", 1.2),
    ("round trips to catch up a follower that missed 1 000 000 entries",
     "BM_RaftCatchUpFollower/1000000@roundTrips", None, "<=", 10),
    ("time per missed entry, 1 000 000 over 1 000",
     "BM_RaftCatchUpFollower/1000@items_per_second",
     "BM_RaftCatchUpFollower/1000000@items_per_second", "<=", 2),
    ("install a 1 MB snapshot over copying it once", "BM_RaftInstallSnapshot/1",
     "BM_CopySnapshotFloor/1", "<=", 2),
    ("install a 64 MB snapshot over copying it once", "BM_RaftInstallSnapshot/64",
     "BM_CopySnapshotFloor/64", "<=", 2),
    ("`sendDistTxnRpc` over the raw-socket exchange",
     "BM_SendDistTxnRpcOverRawFloor@rpc_over_raw", None, "<=", 1.15),
    ("coordinator recovery, time per transaction, 100 000 over 1 000 logged",
     "BM_CoordinatorRecovery/100000@nsPerTxn", "BM_CoordinatorRecovery/1000@nsPerTxn", "<=", 1.5),
    ("tla_faithfulness over the empty program",
     "BM_TlaFaithfulnessOverFloors@program_over_empty", None, "<=", 1.5),
]

RATIO_COUNTERS = {"ratio", "rpc_over_raw", "program_over_empty"}
COUNTER_UNITS = {"allocsPerTxn": "", "bytesBesideR": " B", "items_per_second": " per s",
                 "nsPerTxn": " ns"}
NOT_COUNTERS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "aggregate_name", "aggregate_unit", "iterations", "real_time",
    "cpu_time", "time_unit", "label", "error_occurred", "error_message",
}
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fail(message):
    print(f"bench-report: {message}", file=sys.stderr)
    sys.exit(1)


def run_programs(build_dir, json_dir, programs, repetitions, name_filter):
    os.makedirs(json_dir, exist_ok=True)
    for program in programs:
        executable = os.path.join(build_dir, "bin", program)
        out = os.path.join(json_dir, program + ".json")
        command = [executable, f"--benchmark_out={out}", "--benchmark_out_format=json"]
        if repetitions > 1:
            command += [f"--benchmark_repetitions={repetitions}",
                        "--benchmark_report_aggregates_only=true"]
        if name_filter:
            command.append(f"--benchmark_filter={name_filter}")
        started = time.monotonic()
        print(f"bench-report: {program} ...", flush=True)
        with open(os.path.join(json_dir, program + ".log"), "w") as log:
            status = subprocess.call(command, stdout=log, stderr=subprocess.STDOUT)
        if status != 0:
            fail(f"{program} exited with status {status} (its output: "
                 f"{os.path.join(json_dir, program + '.log')})")
        print(f"bench-report: {program} done in {time.monotonic() - started:.0f} s", flush=True)


def load_results(json_dir, programs):
    """{program: (context, {run name: entry})}: the median of repeated runs
    (with the minimum beside it when the program reports one), else the run."""
    results = {}
    for program in programs:
        path = os.path.join(json_dir, program + ".json")
        if not os.path.exists(path):
            continue
        with open(path) as file:
            try:
                data = json.load(file)
            except ValueError:  # a filter that matched none of its benchmarks leaves it empty
                continue
        runs = {}
        minimums = {}
        for entry in data.get("benchmarks", []):
            name = entry.get("run_name", entry["name"])
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    runs[name] = dict(entry)
                elif entry.get("aggregate_name") == "min":
                    minimums[name] = entry
            elif name not in runs:
                runs[name] = dict(entry)
        for name, entry in minimums.items():
            if name in runs:
                runs[name]["min_real_time"] = entry["real_time"]
        results[program] = (data.get("context", {}), runs)
    return results


def significant(value, digits=3):
    if value == 0:
        return "0"
    text = f"{value:.{digits}g}"
    if "e" in text:
        text = f"{value:.0f}"
    if "." not in text and abs(value) >= 1000:
        text = f"{int(round(value)):,}".replace(",", " ")
    return text


def duration(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{significant(ns / scale)} {unit}"
    return f"{significant(ns)} ns"


def time_of(entry, key="real_time"):
    return entry[key] * TO_NS[entry.get("time_unit", "ns")]


def counters_of(entry):
    return {key: value for key, value in entry.items()
            if key not in NOT_COUNTERS and key != "min_real_time" and isinstance(value, (int, float))}


def program_table(runs):
    lines = ["| benchmark | time | CPU | counters |", "|---|---|---|---|"]
    for name, entry in runs.items():
        if entry.get("error_occurred"):
            lines.append(f"| `{name}` | error: {entry.get('error_message', '')} | | |")
            continue
        figure = duration(time_of(entry))
        if entry.get("run_type") == "aggregate":
            figure += f" (median of {entry.get('repetitions')}"
            figure += f", min {duration(entry['min_real_time'] * TO_NS[entry.get('time_unit', 'ns')])})" \
                if "min_real_time" in entry else ")"
        counters = ", ".join(f"{key} {significant(value)}"
                             for key, value in sorted(counters_of(entry).items()))
        lines.append(f"| `{name}` | {figure} | {duration(time_of(entry, 'cpu_time'))} | {counters} |")
    return "\n".join(lines)


def find_run(runs, name):
    if name in runs:
        return runs[name]
    return next((entry for run, entry in runs.items() if run.startswith(name + "/")), None)


def figure(runs, wanted):
    """The figure that wanted names ("benchmark" for its time, "benchmark@counter"
    for a counter), or None when it did not run."""
    name, _, counter = wanted.partition("@")
    entry = find_run(runs, name)
    if entry is None:
        return None
    return counters_of(entry).get(counter) if counter else time_of(entry)


# How each goal's op is shown and tested.
OP_SIGNS = {"<=": "≤", "<": "<", ">=": "≥"}
OP_TESTS = {
    "<=": lambda value, bound: value <= bound,
    "<": lambda value, bound: value < bound,
    ">=": lambda value, bound: value >= bound,
}


def goals_table(results):
    runs = {}
    for _, program_runs in results.values():
        runs.update(program_runs)
    lines = ["| goal | measured | bound | |", "|---|---|---|---|"]
    for what, numerator, denominator, op, bound in GOALS:
        counter = numerator.partition("@")[2]
        unit = "×" if denominator or counter in RATIO_COUNTERS else (
            COUNTER_UNITS.get(counter, "") if counter else " ns")
        shown_bound = f"{OP_SIGNS[op]} {significant(bound)}{unit}"
        value = figure(runs, numerator)
        if value is not None and denominator:
            below = figure(runs, denominator)
            value = value / below if below else None
        if value is None:
            lines.append(f"| {what} | not measured | {shown_bound} | |")
            continue
        met = OP_TESTS[op](value, bound)
        lines.append(f"| {what} | {significant(value)}{unit} | {shown_bound} | "
                     f"{'met' if met else '**not met**'} |")
    return "\n".join(lines)


def run_times(results):
    """When the first and the last program of the run started, in UTC."""
    dates = []
    for context, _ in results.values():
        try:
            dates.append(datetime.datetime.fromisoformat(context["date"]))
        except (KeyError, ValueError):
            pass
    if not dates:
        now = datetime.datetime.now(datetime.timezone.utc)
        return now, now
    utc = datetime.timezone.utc
    return min(dates).astimezone(utc), max(dates).astimezone(utc)


def machine_block(results):
    started, ended = run_times(results)
    contexts = [context for context, _ in results.values()]
    context = contexts[0] if contexts else {}
    model = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    caches = ", ".join(
        f"L{cache['level']} {cache['type'].lower()} "
        + (f"{cache['size'] >> 20} MiB" if cache["size"] >= 1 << 20 else f"{cache['size'] >> 10} KiB")
        + (f" shared by {cache['num_sharing']}" if cache.get("num_sharing", 1) > 1 else "")
        for cache in context.get("caches", []))
    loads = [context["load_avg"][0] for context in contexts if context.get("load_avg")]
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
    compiler = compiler.splitlines()[0] if compiler else "unknown"
    rocksdb = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "librocksdb-dev"],
                             capture_output=True, text=True).stdout or "not installed"
    lines = [
        f"- Taken on {started:%Y-%m-%d} by `make bench-report`, the programs started from "
        f"{started:%H:%M} to {ended:%H:%M} UTC, on `{platform.node()}`.",
        f"- CPU: {model or 'unknown'}, {context.get('num_cpus', '?')} CPUs at "
        f"{context.get('mhz_per_cpu', '?')} MHz; {caches}.",
        f"- Linux {platform.release()}; {compiler}; the `release` preset; Google Benchmark's "
        f"library a {context.get('library_build_type', '?')} build; RocksDB {rocksdb}.",
    ]
    if loads:
        busy = max(loads) > 1.5
        lines.append(
            f"- Load average (1 min) as each program started: {significant(min(loads), 2)} to "
            f"{significant(max(loads), 2)}" + (
                ". The machine was shared with other work while these figures were taken, so "
                "single figures may be off by tens of percent; the ratios of the goals compare "
                "figures of the same run." if busy else "."))
    return "\n".join(lines)


def replace_block(page, name, content):
    pattern = re.compile(
        rf"(<!-- bench-report:begin {re.escape(name)} -->\n).*?(<!-- bench-report:end {re.escape(name)} -->)",
        re.S)
    if not pattern.search(page):
        return page, False
    return pattern.sub(lambda match: match.group(1) + content + "\n" + match.group(2), page), True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("page")
    parser.add_argument("--json-dir")
    parser.add_argument("--from-json")
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--filter", default="")
    args = parser.parse_args()

    listing = os.path.join(args.build_dir, "benchmarks.txt")
    try:
        with open(listing) as file:
            programs = ["bench_" + line.strip() for line in file if line.strip()]
    except OSError as error:
        fail(f"cannot read {listing} ({error.strerror}): build the benchmarks first")
    json_dir = args.from_json or args.json_dir or os.path.join(args.build_dir, "bench-report")
    if not args.from_json:
        run_programs(args.build_dir, json_dir, programs, args.repetitions, args.filter)
    results = load_results(json_dir, programs)
    if not results:
        fail(f"no benchmark results in {json_dir}")

    with open(args.page) as file:
        page = file.read()
    page, found = replace_block(page, "machine", machine_block(results))
    if not found:
        fail(f"{args.page} has no block <!-- bench-report:begin machine -->")
    page, _ = replace_block(page, "goals", goals_table(results))
    left_over = []
    for program in programs:
        if program in results:
            table = program_table(results[program][1])
        else:
            table = f"`{program}` did not run."
        page, found = replace_block(page, program, table)
        if not found and program in results:
            left_over.append(f"`{program}`:\n\n{table}")
    page, _ = replace_block(page, "other", "\n\n".join(left_over) or "None.")
    with open(args.page + ".new", "w") as file:
        file.write(page)
    os.replace(args.page + ".new", args.page)
    print(f"bench-report: {args.page} written from {json_dir}")


if __name__ == "__main__":
    main()
