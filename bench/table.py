#!/usr/bin/env python3
"""The figures of one `make bench` run side by side.

Reads the JSON files the benchmarks wrote into BUILD/bench (Google Benchmark's
--benchmark_out files and engine_frame_cost.json), prints one table where each
headline figure stands beside its reference measured in the same run (or its
goal) with the ratio, and writes every figure with the machine's description
to BUILD/bench/results.json so runs can be compared.

Usage: bench/table.py BUILD_DIR
Exit status 1 when a headline figure is missing or its benchmark failed (the
table and results.json are written all the same); rows of hexra_usb_bench are
optional and marked "not run" without its JSON.
"""

import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
from pathlib import Path

TO_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
UNIT_SECONDS = {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
# Name parts Google Benchmark appends for run options, not part of the case.
OPTION_PART = re.compile(r"^(real_time|manual_time|process_time|(iterations|repeats|min_time|threads):.*)$")


def case_name(run_name):
    """'BM_X/1000/iterations:3/real_time' -> 'BM_X/1000'."""
    return "/".join(p for p in run_name.split("/") if not OPTION_PART.match(p))


class BenchFile:
    """One executable's --benchmark_out file: the runs of each case."""

    def __init__(self, path):
        self.path = path
        self.context = {}
        self.runs = {}
        if not path.exists():
            return
        data = json.loads(path.read_text())
        self.context = data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            self.runs.setdefault(case_name(b.get("run_name", b["name"])), []).append(b)

    @property
    def present(self):
        return self.path.exists()

    def cases(self, prefix):
        return [name for name in self.runs if name.startswith(prefix)]

    def samples(self, case, field, unit):
        """One value per repetition of `case`: a time ('real_time',
        'cpu_time') converted to `unit`, or a user counter as reported.
        Raises LookupError with the reason when there is none."""
        runs = self.runs.get(case)
        if not runs:
            raise LookupError(f"{case} not in {self.path.name}" if self.present else f"{self.path.name} not written")
        values = []
        for r in runs:
            if r.get("error_occurred"):
                raise LookupError(f"{case}: {r.get('error_message', 'failed')}")
            if field in ("real_time", "cpu_time"):
                seconds = r[field] * TO_SECONDS[r.get("time_unit", "ns")]
                values.append(seconds / UNIT_SECONDS[unit])
            elif field in r:
                values.append(float(r[field]))
            else:
                raise LookupError(f"{case} has no {field}")
        return values


class Figure:
    """min and median of the repetitions of one measured quantity."""

    def __init__(self, name, unit, samples=None, source="", error=None):
        self.name, self.unit, self.source, self.error = name, unit, source, error
        self.samples = samples or []

    @classmethod
    def measure(cls, name, bench, case, field, unit):
        source = f"{bench.path.stem}:{case}:{field}"
        try:
            return cls(name, unit, bench.samples(case, field, unit), source)
        except (LookupError, KeyError) as e:
            return cls(name, unit, source=source, error=str(e))

    @property
    def ok(self):
        return self.error is None and bool(self.samples)

    @property
    def min(self):
        return min(self.samples) if self.ok else None

    @property
    def median(self):
        return statistics.median(self.samples) if self.ok else None

    def as_json(self):
        out = {"name": self.name, "unit": self.unit, "source": self.source}
        if self.ok:
            out.update(value=self.median, min=self.min, median=self.median, samples=self.samples)
        else:
            out.update(value=None, error=self.error)
        return out


class Row:
    """A headline figure, its reference (a figure of the same run, or none)
    and its goal: at most (or exactly) a value, on the figure or on the
    ratio."""

    def __init__(self, figure, reference=None, goal=None, goal_on="value", goal_op="<=", note="", extra=()):
        self.figure, self.reference, self.note, self.extra = figure, reference, note, extra
        self.goal, self.goal_on, self.goal_op = goal, goal_on, goal_op

    @property
    def ratio(self):
        if not self.figure.ok:
            return None
        if self.reference is not None:
            if not self.reference.ok or self.reference.median == 0:
                return None
            return self.figure.median / self.reference.median
        if self.goal is not None and self.goal_on == "value" and self.goal != 0:
            return self.figure.median / self.goal
        return None

    @property
    def goal_met(self):
        if self.goal is None:
            return None
        x = self.figure.median if self.goal_on == "value" else self.ratio
        if x is None:
            return None
        return x == self.goal if self.goal_op == "==" else x <= self.goal

    def goal_text(self):
        if self.goal is None:
            return ""
        what = "" if self.goal_on == "value" else "ratio "
        unit = f" {self.figure.unit}" if self.goal_on == "value" else ""
        verdict = {True: "met", False: "MISSED", None: "?"}[self.goal_met]
        return f"{what}{self.goal_op} {self.goal:g}{unit}: {verdict}"

    def as_json(self):
        out = self.figure.as_json()
        if self.reference is not None:
            out["reference"] = self.reference.as_json()
        elif self.goal is not None and self.goal_on == "value":
            out["reference"] = {"name": "goal", "value": self.goal, "unit": self.figure.unit}
        else:
            out["reference"] = None
        out["ratio"] = self.ratio
        out["goal"] = (None if self.goal is None else
                       {"on": self.goal_on, "op": self.goal_op, "value": self.goal, "met": self.goal_met})
        if self.note:
            out["note"] = self.note
        if self.extra:
            out["extra"] = [f.as_json() for f in self.extra if f.ok]
        return out


def frame_cost_rows(path):
    if not path.exists():
        return [Row(Figure("engine client instructions per frame", "instr", error=f"{path.name} not written"),
                    goal=2000)]
    data = json.loads(path.read_text())
    goal = data.get("goal_per_frame", 2000)
    rows = []
    for op in data.get("operations", []):
        name = f"engine client instr/frame, {op['operation']} 64 KiB"
        source = f"{path.stem}:{op['operation']}:per_frame"
        if op.get("failed"):
            fig = Figure(name, "instr", source=source, error="callgrind run failed")
        else:
            fig = Figure(name, "instr", [float(op["per_frame"])], source)
        rows.append(Row(fig, goal=goal, note="callgrind, outside the exchange; one run (deterministic)"))
    return rows


def usb_rows(bench):
    if not bench.present:
        return [], ["USB model rows (hexra_usb_bench): not run"]
    rows = []
    for case in sorted(bench.cases("BM_UsbModel/")):
        label = case.split("/", 1)[1]
        extra = [Figure.measure(counter, bench, case, counter, unit)
                 for counter, unit in (("reports_per_op", "reports"), ("device_ms", "ms"), ("over_floor_pct", "%"))]
        rows.append(Row(Figure.measure(f"USB model {label}", bench, case, "real_time", "ms"),
                        Figure.measure("floor (USB report pacing)", bench, case, "floor_ms", "ms"), extra=extra))
    if not rows:
        return [], ["USB model rows (hexra_usb_bench): no BM_UsbModel case in its JSON"]
    return rows, []


def build_rows(out_dir):
    link = BenchFile(out_dir / "hexra_bench.json")
    host = BenchFile(out_dir / "hexra_host_bench.json")
    engine = BenchFile(out_dir / "hexra_engine_bench.json")
    p11 = BenchFile(out_dir / "hexra_p11_bench.json")
    sha = BenchFile(out_dir / "hexra_sha256_bench.json")
    usb = BenchFile(out_dir / "hexra_usb_bench.json")

    rows = [
        Row(Figure.measure("host CPU per silent sign", host, "BM_HostSilentSign", "host_cpu_us_per_sign", "µs"),
            Figure.measure("in-process client: get_info + ask_sign_session", host,
                           "BM_InProcessSilentSign", "inproc_cpu_us_per_sign", "µs"),
            goal=80),
        Row(Figure.measure("host start to first probe answered", host, "BM_HostStartToFirstProbe", "real_time",
                           "ms"),
            Figure.measure("spawn and reap /bin/true, between the starts", host, "BM_HostStartToFirstProbe",
                           "true_spawn_ms", "ms"),
            goal=10),
        Row(Figure.measure("host start to ready line", host, "BM_HostStartToReady", "real_time", "ms"),
            Figure.measure("spawn and reap /bin/true, between the starts", host, "BM_HostStartToReady",
                           "true_spawn_ms", "ms")),
        Row(Figure.measure("one-shot execution (open, exchange, close)", link, "BM_OneShotExecution", "real_time",
                           "µs"),
            Figure.measure("same 8-byte exchange, held interface", link, "BM_ShortExchangeHeldInterface",
                           "real_time", "µs")),
    ]
    rows += frame_cost_rows(out_dir / "engine_frame_cost.json")
    rows += [
        Row(Figure.measure("PKCS#11 ECDSA SignInit+Sign, module (CPU)", p11, "BM_ModuleSignEcdsaP256",
                           "process_cpu_us", "µs"),
            Figure.measure("SoftHSM2 called directly (CPU)", p11, "BM_SoftTokenSignEcdsaP256", "process_cpu_us",
                           "µs"),
            goal=4, goal_on="ratio", note="CPU time of the benchmark process; the simulator's is not counted"),
        Row(Figure.measure("PKCS#11 ECDSA SignInit+Sign, module (wall)", p11, "BM_ModuleSignEcdsaP256", "real_time",
                           "µs"),
            Figure.measure("SoftHSM2 called directly (wall)", p11, "BM_SoftTokenSignEcdsaP256", "real_time", "µs")),
        Row(Figure.measure("tolk_sha256 over 1 MiB (CPU)", sha, "BM_TolkSha256_1MiB", "cpu_time", "µs"),
            Figure.measure("OpenSSL EVP SHA-256, same 1 MiB (CPU)", sha, "BM_OpenSslSha256_1MiB", "cpu_time", "µs")),
    ]
    for case in sorted(engine.cases("BM_Sha256Frames/"), key=lambda c: int(c.split("/")[1])):
        size = case.split("/")[1]
        rows.append(Row(Figure.measure(f"engine SHA-256 frames sent, {size} B", engine, case, "frames_per_op",
                                       "frames"),
                        Figure.measure("cost model: init + ceil(L/64) updates + final", engine, case, "model_frames",
                                       "frames"),
                        goal=1, goal_on="ratio", goal_op="==",
                        note="frames from the simulator's stats delta"))
    if not engine.cases("BM_Sha256Frames/"):
        rows.append(Row(Figure.measure("engine SHA-256 frames sent", engine, "BM_Sha256Frames", "frames_per_op",
                                       "frames")))
    extra, not_run = usb_rows(usb)
    return rows + extra, not_run, [link, host, engine, p11, sha, usb]


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1000 or x == int(x):
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def print_table(rows, not_run, machine):
    head = ("figure", "min", "median", "unit", "reference (same run)", "ref median", "ratio", "goal")
    lines = []
    for r in rows:
        f = r.figure
        if r.reference is not None:
            ref_name, ref_val = r.reference.name, fmt(r.reference.median)
            if not r.reference.ok:
                ref_val = "error"
        elif r.goal is not None and r.goal_on == "value":
            ref_name, ref_val = "goal", fmt(r.goal)
        else:
            ref_name, ref_val = "", ""
        if f.ok:
            lines.append((f.name, fmt(f.min), fmt(f.median), f.unit, ref_name, ref_val,
                          "-" if r.ratio is None else f"{r.ratio:.2f}x", r.goal_text()))
        else:
            lines.append((f.name, "error", "", f.unit, ref_name, ref_val, "", f.error))
    widths = [max(len(h), *(len(l[i]) for l in lines)) for i, h in enumerate(head[:-1])]

    def render(cols):
        cells = []
        for i, c in enumerate(cols[:-1]):
            cells.append(c.rjust(widths[i]) if i in (1, 2, 5, 6) else c.ljust(widths[i]))
        return "  ".join(cells) + "  " + cols[-1]

    print()
    print(f"Benchmark figures ({machine['date']}, commit {machine['git_commit'][:12]}, "
          f"{machine['nproc']} CPUs, load {machine.get('load_avg', '?')})")
    print(render(head))
    print("-" * (sum(widths) + 2 * len(widths) + 12))
    for l in lines:
        print(render(l).rstrip())
    for n in not_run:
        print(n)
    print("min and median over the repetitions; ratio = median / reference median (or / goal).")


def machine_info(repo, benches):
    def git(*args):
        try:
            return subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True,
                                  check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return ""

    info = {
        "nproc": len(os.sched_getaffinity(0)),
        "kernel": platform.release(),
        "machine": platform.machine(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "git_commit": git("rev-parse", "HEAD") or "unknown",
        "git_dirty": bool(git("status", "--porcelain", "--untracked-files=no")),
    }
    for b in benches:
        ctx = b.context
        if ctx:
            info.setdefault("mhz_per_cpu", ctx.get("mhz_per_cpu"))
            if "load_avg" in ctx:
                info["load_avg"] = [round(x, 2) for x in ctx["load_avg"]]
    try:
        info.setdefault("load_avg", [round(x, 2) for x in os.getloadavg()])
    except OSError:
        pass
    return info


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    out_dir = Path(argv[1]) / "bench"
    rows, not_run, benches = build_rows(out_dir)
    machine = machine_info(Path(__file__).resolve().parent.parent, benches)
    print_table(rows, not_run, machine)
    results = {"machine": machine, "figures": [r.as_json() for r in rows], "not_run": not_run}
    (out_dir / "results.json").write_text(json.dumps(results, indent=2, ensure_ascii=False) + "\n")
    print(f"all figures: {out_dir / 'results.json'}")
    usb_names = {r.figure.name for r in rows if r.figure.name.startswith("USB model")}
    missing = [r.figure.name for r in rows if not r.figure.ok and r.figure.name not in usb_names]
    if missing:
        print("missing or failed: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
