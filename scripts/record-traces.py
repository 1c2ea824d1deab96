#!/usr/bin/env python3
"""Records the replay fixtures in tests/fixtures/traces/ from the simulator.

    scripts/record-traces.py [BUILD_DIR]     (default: build)

Each fixture is one run of korvana-cli against the simulated device with
--record: NAME.jsonl.gz holds its traffic, NAME.json how the run ended (the
command line, exit code, standard output and standard error). The package
the update runs write is built from small-package.json there, and is named
{package} in both. tests/integration/test_cli_trace.cpp replays every
fixture and expects the same ending.

When a change to the protocol code is meant to change the traffic, the
replays fail at the first report that differs; run this then and commit what
it writes. Exit status: 0 written, 1 a run did not end as its fixture
expects (nothing is kept then), 2 usage.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "traces")

# name, the simulator's options, the command, the exit code it must end with.
FIXTURES = [
    ("update-small", [], ["update", "--yes", "--json", "{package}"], 0),
    ("settings-write", [], ["settings", "set", "timezone=-3", "band:K=off"], 0),
    # The third write command's reply is lost: the voice write times out.
    ("lost-reply", ["--sim-fault", "no-reply:0xF3:2"],
     ["update", "--yes", "--json", "{package}"], 1),
    # The device goes away in the middle of the gps data.
    ("unplug-mid-write", ["--sim-fault", "disconnect:100"],
     ["update", "--yes", "--json", "{package}"], 1),
]


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = argv[1] if len(argv) == 2 else os.path.join(ROOT, "build")
    cli = os.path.join(build, "korvana-cli")
    if not os.access(cli, os.X_OK):
        print(f"{cli}: not built", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="korvana-traces-")
    try:
        package = os.path.join(work, "small.dzk")
        subprocess.run([cli, "package", "build", os.path.join(OUT, "small-package.json"), package],
                       check=True, stdout=subprocess.DEVNULL)
        made = []
        for name, simulate, args, expected in FIXTURES:
            trace = os.path.join(work, name + ".jsonl.gz")
            command = [a.replace("{package}", package) for a in args]
            run = subprocess.run([cli, "--simulate", *simulate, "--record", trace, *command],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if run.returncode != expected:
                print(f"{name}: exit {run.returncode}, expected {expected}\n{run.stderr}",
                      file=sys.stderr)
                return 1
            meta = {
                "simulate": simulate,
                "args": args,
                "exitCode": run.returncode,
                "stdout": run.stdout.replace(package, "{package}"),
                "stderr": run.stderr.replace(package, "{package}"),
            }
            with open(os.path.join(work, name + ".json"), "w", encoding="utf-8") as f:
                json.dump(meta, f, indent=2, ensure_ascii=False)
                f.write("\n")
            made += [name + ".jsonl.gz", name + ".json"]
        for file in made:
            shutil.copyfile(os.path.join(work, file), os.path.join(OUT, file))
            print(os.path.join("tests", "fixtures", "traces", file))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
