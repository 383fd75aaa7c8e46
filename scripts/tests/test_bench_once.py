"""scripts/bench-once over a stand-in benchmark binary: a program that lists its cases as Google
Benchmark does, writes the arguments it was run with beside itself, and breaks in the way its
environment asks."""

import os
import stat
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_ONCE = os.path.join(HERE, "..", "bench-once")

STAND_IN = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, re, sys
    here = os.path.dirname(os.path.abspath(__file__))
    cases = ["BM_Open/1000", "BM_Open/128", "BM_Open/64", "BM_Seal/bucket:4096", "BM_Seal/bucket:1024",
             "BM_Pair/10/2", "BM_Pair/10/1", "BM_Pair/2/50", "BM_Plain", "BM_Rep/repeats:5"]
    fault = os.environ.get("FAULT", "")
    args = sys.argv[1:]
    if "--benchmark_list_tests" in args:
        if fault == "list":
            sys.exit(3)
        print("\\n".join(cases))
        if fault == "figures":
            print("the figures: median 4 ms")
        sys.exit(0)
    with open(os.path.join(here, "ran"), "a") as f:
        f.write(" ".join(args) + "\\n")
    with open(os.path.join(here, "cwd"), "w") as f:
        f.write(os.getcwd())
    with open(os.path.join(here, "once"), "w") as f:
        f.write(os.environ.get("ZOLT_BENCH_ONCE", "unset"))
    pattern = next(a.split("=", 1)[1] for a in args if a.startswith("--benchmark_filter="))
    for c in cases:
        if re.search(pattern, c):
            if fault == "short" and c == "BM_Seal/bucket:1024":
                sys.exit(0)
            if c.endswith("repeats:5"):  # a case run several times shows as its aggregates
                for a in ["mean", "median", "stddev"]:
                    print(f"{c + '_' + a:<30} 12 ns 12 ns 5")
            else:
                print(f"{c:<30} 12 ns 12 ns 1")
    if fault == "error":
        print("BM_Plain ERROR OCCURRED: 'no server'")
    if fault == "told":
        print("bench: bob's sign-in: not within 20 s")
    sys.exit(1 if fault == "exit" else 0)
""")


class BenchOnceTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.bin = os.path.join(self.dir, "stand_in_bench")
        with open(self.bin, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.bin, os.stat(self.bin).st_mode | stat.S_IXUSR)

    def run_once(self, fault="", *args):
        env = dict(os.environ, FAULT=fault)
        return subprocess.run(["/usr/bin/python3", BENCH_ONCE, self.bin, *args], capture_output=True, text=True,
                              env=env)

    def ran(self):
        with open(os.path.join(self.dir, "ran")) as f:
            return f.read().splitlines()

    def test_runs_the_smallest_case_of_each_benchmark_once(self):
        result = self.run_once("", "--sizes=0")
        self.assertEqual(result.returncode, 0, result.stderr)
        [line] = self.ran()
        args = line.split(" ")
        self.assertEqual(args[0], "--sizes=0")
        self.assertIn("--benchmark_min_time=0", args)
        pattern = next(a.split("=", 1)[1] for a in args if a.startswith("--benchmark_filter="))
        self.assertEqual(pattern, "^(BM_Open/64|BM_Pair/2/50|BM_Plain|BM_Rep/repeats:5|BM_Seal/bucket:1024)$")
        for case in ["BM_Open/64 ", "BM_Pair/2/50 ", "BM_Plain ", "BM_Seal/bucket:1024 "]:
            self.assertIn(case, result.stdout)
        # told that it runs once, so a case of a fixed size takes its small one
        with open(os.path.join(self.dir, "once")) as f:
            self.assertEqual(f.read(), "1")

    def test_runs_in_a_folder_of_its_own_that_is_gone_afterwards(self):
        self.assertEqual(self.run_once().returncode, 0)
        with open(os.path.join(self.dir, "cwd")) as f:
            folder = f.read()
        self.assertNotEqual(os.path.realpath(folder), os.path.realpath(os.getcwd()))
        self.assertFalse(os.path.exists(folder))

    def test_figures_after_the_list_are_not_taken_for_cases(self):
        result = self.run_once("figures")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_broken_benchmark_fails(self):
        for fault, told in [("exit", "exit 1"), ("error", "an error in its output"),
                            ("told", "an error in its output"), ("short", "no line for BM_Seal/bucket:1024"),
                            ("list", "did not list its benchmarks")]:
            with self.subTest(fault=fault):
                result = self.run_once(fault)
                self.assertEqual(result.returncode, 1)
                self.assertIn(told, result.stderr)


if __name__ == "__main__":
    unittest.main()
