#!/usr/bin/env python3
"""bench/table.py over small benchmark outputs: repetitions reduced to min and
median in the row's unit whatever the file's time unit, aggregates and run
options in names ignored, ratios against the reference or the goal, the
optional USB-model rows, and a failed benchmark reported without losing the
other figures. Usage: table_test.py PATH_TO_TABLE_PY"""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TABLE = None


def run(name, times=None, unit="ns", counters=None, suffix="", reps=None, error=None):
    """Google Benchmark entries of one case: one per repetition, plus the
    aggregates a repeated run adds (which the table must ignore)."""
    reps = reps or [dict(counters or {}, real_time=t, cpu_time=t) for t in (times or [1.0])]
    out = []
    for i, r in enumerate(reps):
        e = {"name": name + suffix, "run_name": name + suffix, "run_type": "iteration",
             "repetition_index": i, "time_unit": unit, "iterations": 10}
        e.update(r)
        if error:
            e.update(error_occurred=True, error_message=error)
        out.append(e)
    out.append({"name": name + suffix + "_median", "run_name": name + suffix, "run_type": "aggregate",
                "aggregate_name": "median", "time_unit": unit, "real_time": 1e9, "cpu_time": 1e9})
    return out


def c(**counters):
    return dict(counters, real_time=1.0, cpu_time=1.0)


def write(d, exe, *runs):
    entries = [e for r in runs for e in r]
    (d / f"{exe}.json").write_text(json.dumps({"context": {"load_avg": [1.0, 2.0, 3.0]},
                                               "benchmarks": entries}))


def good_outputs(d):
    it = "/iterations:500/real_time"
    write(d, "hexra_host_bench",
          run("BM_HostSilentSign", suffix=it,
              reps=[c(host_cpu_us_per_sign=v) for v in (90.0, 70.0, 75.0)]),
          run("BM_InProcessSilentSign", suffix=it, reps=[c(inproc_cpu_us_per_sign=v) for v in (50.0, 40.0)]),
          run("BM_HostStartToReady", [4.0], unit="ms", counters={"true_spawn_ms": 2.0},
              suffix="/iterations:50/manual_time"),
          run("BM_HostStartToFirstProbe", unit="ms", suffix="/iterations:30/manual_time",
              reps=[{"real_time": t, "cpu_time": 1.0, "true_spawn_ms": r} for t, r in ((12.0, 2.0), (8.0, 3.0),
                                                                                          (9.0, 4.0))]))
    write(d, "hexra_bench",
          run("BM_OneShotExecution", [150000.0, 120000.0, 130000.0], suffix="/real_time"),
          run("BM_ShortExchangeHeldInterface", [0.05], unit="ms", suffix="/real_time"))
    write(d, "hexra_p11_bench",
          run("BM_ModuleSignEcdsaP256", [2000.0], unit="us", counters={"process_cpu_us": 500.0}),
          run("BM_SoftTokenSignEcdsaP256", [100.0], unit="us", counters={"process_cpu_us": 100.0}))
    write(d, "hexra_sha256_bench", run("BM_TolkSha256_1MiB", [6000.0], unit="us"),
          run("BM_OpenSslSha256_1MiB", [700.0], unit="us"))
    write(d, "hexra_engine_bench",
          run("BM_Sha256Frames/1000", counters={"frames_per_op": 18, "model_frames": 18},
              suffix="/iterations:3/real_time"),
          run("BM_Sha256Frames/64", counters={"frames_per_op": 2, "model_frames": 3},
              suffix="/iterations:3/real_time"))
    (d / "engine_frame_cost.json").write_text(json.dumps({"goal_per_frame": 2000, "operations": [
        {"operation": "sha256", "frames": 1026, "client_instr": 1569221, "per_frame": 1529},
        {"operation": "cbc", "failed": True}]}))


def table(build):
    p = subprocess.run([sys.executable, TABLE, str(build)], capture_output=True, text=True)
    results = json.loads((build / "bench" / "results.json").read_text())
    return p, {f["name"]: f for f in results["figures"]}, results


class Table(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = Path(self.tmp.name)
        self.dir = self.build / "bench"
        self.dir.mkdir()
        good_outputs(self.dir)

    def tearDown(self):
        self.tmp.cleanup()

    def test_figures_against_references_and_goals(self):
        p, fig, results = table(self.build)
        cases = [
            # name, min, median, reference median, ratio, goal met
            ("host CPU per silent sign", 70.0, 75.0, 45.0, 75.0 / 45.0, True),
            ("host start to first probe answered", 8.0, 9.0, 3.0, 3.0, True),
            ("one-shot execution (open, exchange, close)", 120.0, 130.0, 50.0, 2.6, None),
            ("PKCS#11 ECDSA SignInit+Sign, module (CPU)", 500.0, 500.0, 100.0, 5.0, False),
            ("engine SHA-256 frames sent, 1000 B", 18, 18, 18, 1.0, True),
            ("engine SHA-256 frames sent, 64 B", 2, 2, 3, 2 / 3, False),
        ]
        for name, lo, med, ref, ratio, met in cases:
            with self.subTest(name):
                f = fig[name]
                self.assertAlmostEqual(f["min"], lo)
                self.assertAlmostEqual(f["median"], med)
                self.assertAlmostEqual(f["reference"]["median"], ref)
                self.assertAlmostEqual(f["ratio"], ratio)
                self.assertEqual(None if f["goal"] is None else f["goal"]["met"], met)
        per_frame = fig["engine client instr/frame, sha256 64 KiB"]
        self.assertEqual((per_frame["value"], per_frame["reference"]["value"]), (1529, 2000))
        self.assertAlmostEqual(per_frame["ratio"], 1529 / 2000)
        self.assertEqual(results["machine"]["nproc"] > 0, True)
        self.assertIn("host CPU per silent sign", p.stdout)
        self.assertIn("USB model rows (hexra_usb_bench): not run", p.stdout)
        self.assertEqual(results["not_run"], ["USB model rows (hexra_usb_bench): not run"])
        # the callgrind run that failed is the one missing figure
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("cbc", p.stderr)
        self.assertIn("error", fig["engine client instr/frame, cbc 64 KiB"])

    def test_usb_model_rows_when_written(self):
        write(self.dir, "hexra_usb_bench",
              run("BM_UsbModel/sign", [30.0, 20.0], unit="ms",
                  counters={"floor_ms": 16.0, "reports_per_op": 24, "over_floor_pct": 56.0}, suffix="/real_time"),
              run("BM_UsbModel/sha256_4k", [500000.0], unit="us", counters={"floor_ms": 400.0}))
        _, fig, results = table(self.build)
        self.assertEqual(results["not_run"], [])
        self.assertAlmostEqual(fig["USB model sign"]["median"], 25.0)
        self.assertAlmostEqual(fig["USB model sign"]["ratio"], 25.0 / 16.0)
        self.assertEqual({e["name"]: e["value"] for e in fig["USB model sign"]["extra"]},
                         {"reports_per_op": 24, "over_floor_pct": 56.0})
        self.assertAlmostEqual(fig["USB model sha256_4k"]["median"], 500.0)
        self.assertAlmostEqual(fig["USB model sha256_4k"]["reference"]["median"], 400.0)

    def test_a_failed_or_missing_benchmark_keeps_the_other_figures(self):
        write(self.dir, "hexra_bench", run("BM_OneShotExecution", error="one-shot execution failed"),
              run("BM_ShortExchangeHeldInterface", [50.0]))
        (self.dir / "hexra_sha256_bench.json").unlink()
        p, fig, _ = table(self.build)
        self.assertEqual(p.returncode, 1)
        one_shot = fig["one-shot execution (open, exchange, close)"]
        self.assertEqual((one_shot["value"], one_shot["ratio"]), (None, None))
        self.assertIn("one-shot execution failed", one_shot["error"])
        self.assertIn("not written", fig["tolk_sha256 over 1 MiB (CPU)"]["error"])
        self.assertAlmostEqual(fig["host CPU per silent sign"]["median"], 75.0)


if __name__ == "__main__":
    TABLE = sys.argv.pop(1)
    unittest.main()
