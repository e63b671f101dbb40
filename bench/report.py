#!/usr/bin/python3
"""Turns the results of one ./scripts/bench.sh run into bench/results/latest.md,
the data file of bench/results/latest.png and the figures' verdicts.

Inputs (all in the work directory given with --work):
  loadgen.json              velto-loadgen's results (the matrix)
  micro.json                Google Benchmark's JSON output, if bench/micro built
  replay-<pairs>.json       velto-batch-replay's line (allocations, CPU ns)
  callgrind-<pairs>.json    {"pairs", "datagrams", "ir"} from the callgrind run
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import sys

TARGETS = {
    "ratio": 0.95,           # relay / baseline throughput at max load
    "p99_ratio": 1.2,        # relay p99 / baseline p99 at half load
    "allocs": 0.0,           # allocations per forwarded datagram
    "idle_rss_mib": 32.0,    # resident memory with 10,000 idle pairs
    "lookup_ns": 20.0,       # ForwardTable Lookup at 50 % load
    "instructions": 150.0,   # user-space instructions per forwarded datagram
}


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def us(ns):
    return f"{ns / 1000:.1f}"


def rate(r):
    if r >= 1e6:
        return f"{r / 1e6:.2f} M"
    return f"{r / 1e3:.0f} k"


def mib(kib):
    return f"{kib / 1024:.1f}"


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**missed**"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--md", required=True)
    ap.add_argument("--dat", required=True, help="gnuplot data file to write")
    ap.add_argument("--png", default="latest.png", help="the plot's file name, for the link")
    ap.add_argument("--elapsed", type=float, default=0)
    args = ap.parse_args()

    lg = load(os.path.join(args.work, "loadgen.json"))
    micro = load(os.path.join(args.work, "micro.json"))
    replays = {}
    for path in glob.glob(os.path.join(args.work, "replay-*.json")):
        d = load(path)
        if d:
            replays[d["pairs"]] = d
    callgrinds = {}
    for path in glob.glob(os.path.join(args.work, "callgrind-*.json")):
        d = load(path)
        if d:
            callgrinds[d["pairs"]] = d

    out = []
    w = out.append
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    w("# velto-relay load benchmark: latest run")
    w("")
    w(f"Made by `./scripts/bench.sh` on {now} ({platform.node()}, kernel {platform.release()}, "
      f"{os.cpu_count()} CPUs). Plot: [{args.png}]({args.png}).")
    w("")

    points = lg["points"] if lg else []
    groups = lg["groups"] if lg else []
    settings = lg["settings"] if lg else {}
    modes = sorted({g.get("mode", "?") for g in groups if "mode" in g})
    if lg:
        w(f"Relay under test: **{', '.join(modes) or 'none'}**"
          + (" (the relay binary with its control connection to tools/dev_backend.py)"
             if modes == ["relay"] else "") + ".")
        for g in groups:
            if "error" in g:
                w(f"- pairs={g['pairs']}: **not measured**: {g['error']}")
            if "fallback_reason" in g:
                w(f"- pairs={g['pairs']}: the relay binary did not bring its control connection "
                  f"up ({g['fallback_reason']}); measured the data-plane harness instead "
                  "(the same packet loop with the pairs' CIDs made ready up front).")
        w(f"Each figure adds up {settings.get('reps')} runs per target of "
          f"{settings.get('measure_ms')} ms (after {settings.get('warmup_ms')} ms unmeasured), "
          "baseline and relay alternating (B R R B). Max load: as fast as an in-flight window "
          f"of {settings.get('window')} datagrams lets; half load: paced at half the baseline's "
          "max rate, the same offered load for both. "
          + ("Forwarders pinned to CPU 1, the generator's threads to CPU 0."
             if settings.get("pin") else "Nothing pinned: the scheduler places the threads."))
        w("")
    else:
        w("**The load matrix did not run** (no loadgen.json).")
        w("")

    def pt(pairs, size, loadname):
        for p in points:
            if p["pairs"] == pairs and p["size"] == size and p["load"] == loadname:
                return p
        return None

    runs = lg["runs"] if lg else []

    def spread(pairs, size, loadname):
        """The lowest and highest relay/baseline ratio of single repetitions."""
        by_rep = {}
        for r in runs:
            if r["pairs"] == pairs and r["size"] == size and r["load"] == loadname:
                by_rep.setdefault(r["rep"], {})[r["target"]] = r["rate"]
        ratios = [d["relay"] / d["baseline"] for d in by_rep.values()
                  if d.get("baseline") and "relay" in d]
        return f"{min(ratios):.2f}–{max(ratios):.2f}" if ratios else "—"

    pair_counts = sorted({p["pairs"] for p in points})
    sizes = sorted({p["size"] for p in points})
    peak = {g["pairs"]: g.get("peak_rss_kib", 0) for g in groups if "pairs" in g}

    if points:
        w("## Maximal load")
        w("")
        w("| pairs | size B | baseline dgram/s | relay dgram/s | **ratio** | ratio per repetition | "
          "baseline Mbit/s | "
          "relay Mbit/s | relay loss | relay p50 / p99 / p99.9 µs | baseline p50 / p99 / p99.9 µs | "
          "relay CPU ns/dgram | baseline CPU ns/dgram | relay peak RSS MiB | "
          "reflector dgram/s | relay/reflector | reflector CPU ns/dgram | others' CPU (cores) |")
        w("|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for n in pair_counts:
            for s in sizes:
                p = pt(n, s, "max")
                if not p:
                    continue
                b, r, x = p["baseline"], p["relay"], p.get("reflector")
                w(f"| {n} | {s} | {rate(b['rate'])} | {rate(r['rate'])} | **{p['ratio']:.3f}** | "
                  f"{spread(n, s, 'max')} | "
                  f"{b['mbps']:.0f} | {r['mbps']:.0f} | {100 * r['loss']:.2f} % | "
                  f"{us(r['p50_ns'])} / {us(r['p99_ns'])} / {us(r['p999_ns'])} | "
                  f"{us(b['p50_ns'])} / {us(b['p99_ns'])} / {us(b['p999_ns'])} | "
                  f"{r['cpu_ns_per_datagram']:.0f} | {b['cpu_ns_per_datagram']:.0f} | "
                  f"{mib(r['peak_rss_kib'])} | "
                  + (f"{rate(x['rate'])} | {p['ratio_reflector']:.3f} | "
                     f"{x['cpu_ns_per_datagram']:.0f} | " if x else "— | — | — | ")
                  + f"{(r['other_cores'] + b['other_cores']) / 2:.2f} |")
        w("")
        w("## Half load (paced at ½ of the baseline's maximal rate)")
        w("")
        w("| pairs | size B | offered dgram/s | baseline dgram/s | relay dgram/s | ratio | "
          "baseline p50 / p99 / p99.9 µs | relay p50 / p99 / p99.9 µs | **p99 relay/baseline** | "
          "relay loss | baseline loss | relay CPU ns/dgram | baseline CPU ns/dgram | relay cores | "
          "baseline cores |")
        w("|---:|---:|---:|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for n in pair_counts:
            for s in sizes:
                p = pt(n, s, "half")
                if not p:
                    continue
                b, r = p["baseline"], p["relay"]
                pr = r["p99_ns"] / b["p99_ns"] if b["p99_ns"] else 0
                w(f"| {n} | {s} | {rate(p['offered_rate'])} | {rate(b['rate'])} | "
                  f"{rate(r['rate'])} | {p['ratio']:.3f} | "
                  f"{us(b['p50_ns'])} / {us(b['p99_ns'])} / {us(b['p999_ns'])} | "
                  f"{us(r['p50_ns'])} / {us(r['p99_ns'])} / {us(r['p999_ns'])} | **{pr:.2f}** | "
                  f"{100 * r['loss']:.2f} % | {100 * b['loss']:.2f} % | "
                  f"{r['cpu_ns_per_datagram']:.0f} | {b['cpu_ns_per_datagram']:.0f} | "
                  f"{r['forwarder_cores']:.2f} | {b['forwarder_cores']:.2f} |")
        w("")
        cpu_ratios = [p["relay"]["cpu_ns_per_datagram"] / p["baseline"]["cpu_ns_per_datagram"]
                      for p in points if p["baseline"]["cpu_ns_per_datagram"]]
        if cpu_ratios:
            w(f"Relay CPU time per datagram over the baseline's, all points: "
              f"{min(cpu_ratios):.2f}× to {max(cpu_ratios):.2f}× (CPU time is far less exposed "
              "to the machine's other work than the delivered rate).")
            w("")
        w("The reflector is the baseline sending each datagram back to its own source: no parsing, "
          "no table, but as many destinations as the relay, so relay/reflector leaves out the "
          "kernel's cost of sending to many addresses, which the fixed-destination baseline "
          "does not pay.")
        w("")
        mis = sum(p[t]["misdelivered"] for p in points for t in ("baseline", "relay", "reflector")
                  if t in p)
        w(f"Misdelivered datagrams (wrong 127.x.y.z destination or foreign payload), all runs: "
          f"{mis}.")
        w("")

    if points:
        w("## Where the relay's CPU goes, per thread (ns per delivered datagram)")
        w("")
        names = sorted({t for p in points for t in p["relay"].get("threads", {})})
        busy = [t for t in names
                if any(p["relay"]["threads"].get(t, {}).get("ns_per_datagram", 0) >= 1
                       for p in points)]
        w("| pairs | size B | load | " + " | ".join(busy) + " | relay total | baseline total |")
        w("|---:|---:|---|" + "---:|" * (len(busy) + 2))
        for n in pair_counts:
            for s in sizes:
                for loadname in ("max", "half"):
                    p = pt(n, s, loadname)
                    if not p:
                        continue
                    th = p["relay"].get("threads", {})
                    cells = " | ".join(f"{th.get(t, {}).get('ns_per_datagram', 0):.0f}"
                                       for t in busy)
                    w(f"| {n} | {s} | {loadname} | {cells} | "
                      f"{p['relay']['cpu_ns_per_datagram']:.0f} | "
                      f"{p['baseline']['cpu_ns_per_datagram']:.0f} |")
        w("")

    # The verdicts.
    w("## Targets")
    w("")
    w("| target | measured | verdict |")
    w("|---|---|---|")
    maxes = [p for p in points if p["load"] == "max"]
    if maxes:
        worst = min(maxes, key=lambda p: p["ratio"])
        ok = all(p["ratio"] >= TARGETS["ratio"] for p in maxes)
        w(f"| throughput ≥ 0.95 × baseline at max load, every size and pair count | "
          f"lowest {worst['ratio']:.3f} (pairs={worst['pairs']}, {worst['size']} B); "
          f"{sum(p['ratio'] >= TARGETS['ratio'] for p in maxes)} of {len(maxes)} points at or "
          f"above | {verdict(ok)} |")
    else:
        w("| throughput ≥ 0.95 × baseline at max load | — | not measured |")
    halves = [p for p in points if p["load"] == "half" and p["baseline"]["p99_ns"]]
    if halves:
        def pr(p):
            return p["relay"]["p99_ns"] / p["baseline"]["p99_ns"]
        worst = max(halves, key=pr)
        ok = all(pr(p) <= TARGETS["p99_ratio"] for p in halves)
        w(f"| p99 at half load ≤ 1.2 × baseline p99 | highest {pr(worst):.2f} "
          f"(pairs={worst['pairs']}, {worst['size']} B: {us(worst['relay']['p99_ns'])} vs "
          f"{us(worst['baseline']['p99_ns'])} µs) | {verdict(ok)} |")
    else:
        w("| p99 at half load ≤ 1.2 × baseline p99 | — | not measured |")
    if replays:
        allocs = max(d["allocations_per_datagram"] for d in replays.values())
        detail = ", ".join(f"{d['allocations']} in {d['datagrams']:.0f} datagrams with "
                           f"{plural(d['pairs'], 'pair')}" for d in sorted(replays.values(),
                                                                  key=lambda d: d["pairs"]))
        w(f"| zero allocations per forwarded datagram | {allocs:g} ({detail}) | "
          f"{verdict(allocs == 0)} |")
    else:
        w("| zero allocations per forwarded datagram | — | not measured |")
    idle = [g for g in groups if g.get("pairs") == 10000 and "idle_rss_kib" in g]
    if idle:
        g = idle[0]
        w(f"| RSS < 32 MiB with 10,000 idle pairs | {mib(g['idle_rss_kib'])} MiB VmRSS after "
          f"registering and verifying 10,000 pairs ({g['mode']}) | "
          f"{verdict(g['idle_rss_kib'] / 1024 < TARGETS['idle_rss_mib'])} |")
    else:
        w("| RSS < 32 MiB with 10,000 idle pairs | — | not measured |")
    lookup = None
    if micro:
        for b in micro.get("benchmarks", []):
            if b.get("name", "").startswith("BM_Lookup/50") and b.get("run_type") != "aggregate":
                unit = {"ns": 1, "us": 1e3, "ms": 1e6}.get(b.get("time_unit", "ns"), 1)
                lookup = b["cpu_time"] * unit
                break
    if lookup is not None:
        w(f"| ForwardTable Lookup at 50 % load < 20 ns | {lookup:.1f} ns (BM_Lookup/50, CPU time) "
          f"| {verdict(lookup < TARGETS['lookup_ns'])} |")
    else:
        w("| ForwardTable Lookup at 50 % load < 20 ns | — (bench/micro did not build or run) | "
          "not measured |")
    if callgrinds:
        worst = max(callgrinds.values(), key=lambda d: d["ir"] / d["datagrams"])
        per = {d["pairs"]: d["ir"] / d["datagrams"] for d in callgrinds.values()}
        detail = ", ".join(f"{v:.0f} with {plural(k, 'pair')}" for k, v in sorted(per.items()))
        w(f"| < 150 user-space instructions per forwarded datagram | {detail} (callgrind, "
          f"PacketLoop::ProcessBatch inclusive) | "
          f"{verdict(worst['ir'] / worst['datagrams'] < TARGETS['instructions'])} |")
    else:
        w("| < 150 user-space instructions per forwarded datagram | — | not measured |")
    w("")

    if micro:
        w("## Micro-benchmarks (bench/micro)")
        w("")
        w("| benchmark | CPU time per iteration | per item | iterations |")
        w("|---|---:|---:|---:|")
        for b in micro.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
                continue
            per_item = (f"{1e9 / b['items_per_second']:.2f} ns" if b.get("items_per_second")
                        else "")
            w(f"| {b['name']} | {b['cpu_time']:.2f} {b.get('time_unit', 'ns')} | {per_item} | "
              f"{b.get('iterations', '')} |")
        w("")
    if replays or callgrinds:
        w("## Per-batch classification, replayed in memory (velto-batch-replay)")
        w("")
        w("| pairs | datagrams | allocations | CPU ns/dgram (no syscalls) | instructions/dgram |")
        w("|---:|---:|---:|---:|---:|")
        for n in sorted(set(replays) | set(callgrinds)):
            r = replays.get(n, {})
            c = callgrinds.get(n)
            ipd = f"{c['ir'] / c['datagrams']:.0f}" if c else "—"
            w(f"| {n} | {r.get('datagrams', 0):.0f} | {r.get('allocations', '—')} | "
              f"{r.get('cpu_ns_per_datagram', 0):.0f} | {ipd} |")
        w("")
    if args.elapsed:
        matrix = f" (the load matrix {lg['elapsed_seconds']:.0f} s)" if lg and "elapsed_seconds" in lg else ""
        w(f"Whole run, build included: {args.elapsed:.0f} s{matrix}.")
        w("")

    with open(args.md, "w") as f:
        f.write("\n".join(out))

    # Plot data: one block per pair count (gnuplot index), columns: size,
    # baseline dgram/s, relay dgram/s, baseline Mbit/s, relay Mbit/s.
    with open(args.dat, "w") as f:
        for n in pair_counts:
            f.write(f"# pairs={n}\n")
            for s in sizes:
                p = pt(n, s, "max")
                if not p:
                    continue
                f.write(f"{s} {p['baseline']['rate']:.0f} {p['relay']['rate']:.0f} "
                        f"{p['baseline']['mbps']:.1f} {p['relay']['mbps']:.1f}\n")
            f.write("\n\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
