#!/usr/bin/env python3
"""A mutation run over src/ (its headers too): each mutant changes one
operator or one constant on one line, is built in a worker tree of its
own, and counts as killed when the unit tests, then the (fast) end-to-end
tests or the fault tests but the whole sweep, fail or time out. A mutant
whose machine code is the unmutated tree's counts as equivalent without a
test. Each test binary runs in shards at once, each in a pid namespace and
(where there is one) a pids cgroup of its own. A mutant that only costs
time or processor time is killed by the tests that bound them.

Usage: scripts/mutation-run.py [--workers N] [--limit N] [--files a.cpp,b.cpp] [--lines a.cpp:N,...] [--portable]
                               [--controls N] [--resume EARLIER.json]
                               [--rerun EARLIER.json [--unjudged]] [--report] OUT.json

Without --limit every mutant the generator makes is run; with --lines,
only those on the lines named (a change's own, after a run over every
mutant). With --portable
the worker trees are configured as the portable preset is (the fallbacks a
Mac takes, and syslog(3)). With --rerun EARLIER.json only the mutants that
survived in that run are run again, against the tree as it is now (after
tests were added, say), and OUT.json is that run with their new outcomes;
with --unjudged, only those scripts/mutation-judged.tsv does not explain.
--resume EARLIER.json goes on from a run that was cut off, with its results
kept. --controls N runs the unmutated tree N times among the mutants: a
control that fails means the kills of the run cannot be trusted (a test
that fails under load), and the run says so. --report only summarises
OUT.json.

Needs root for the end-to-end tests and the namespaces.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (pattern, replacement): each match on a line is one mutant.
OPERATORS = [
    (r"==", "!="), (r"!=", "=="), (r"<=", "<"), (r">=", ">"), (r"(?<![<>-])<(?![<=])", "<="),
    (r"(?<![<>-])>(?![>=])", ">="), (r"&&", "||"), (r"\|\|", "&&"), (r"\btrue\b", "false"),
    (r"\bfalse\b", "true"), (r"(?<![\w.])(\d+)(?![\w.])", None),  # a number, plus one
    (r"return (\w+);", "return 0;"),
]
SKIP_LINE = re.compile(r"^\s*(//|#|\*|/\*)|static_assert|^\s*$")


def mutants(files):
    for path in files:
        lines = open(os.path.join(ROOT, path)).read().split("\n")
        for number, line in enumerate(lines):
            if SKIP_LINE.search(line):
                continue
            code = line.split("//")[0]
            for pattern, replacement in OPERATORS:
                for match in re.finditer(pattern, code):
                    if replacement is None:
                        new = str(int(match.group(1)) + 1)
                    elif "(" in pattern and "\\w" in pattern:
                        if match.group(1) in ("0", "true", "false"):
                            continue
                        new = replacement
                    else:
                        new = replacement
                    mutated = line[: match.start()] + new + line[match.end():]
                    if mutated != line:
                        yield {"file": path, "line": number + 1, "from": line.strip(), "to": mutated.strip(),
                               "text": mutated}


# In stages: each stage's targets, then its binaries with their filters and
# the shards each runs in at once. The unit tests kill most mutants in
# seconds, so the end-to-end binaries are built and run only for the
# mutants they leave.
STAGES = [
    (["console-user-check", "unit_tests"], [("build/tests/unit_tests", "*", 8)]),
    (["end_to_end_tests", "fault_sweep_tests", "cuc_fail_in_turn", "console-user-check-sweep"],
     [("build/tests/end_to_end_tests", "-*Slow*:*ThirtySecond*", 4),
      ("build/tests/fault_sweep_tests", "-*EveryCall*", 1)]),
]
FIRST_BINARIES = ["build/console-user-check", "build/tests/unit_tests"]
BINARIES = FIRST_BINARIES + ["build/tests/end_to_end_tests", "build/tests/fault_sweep_tests",
                              "build/tests/console-user-check-sweep"]
# The shard is not the namespace's init: a shell is, which reaps what a
# test leaves orphaned, as init does outside.
ISOLATED = ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", '"$@"; exit $?', "sh"]
# And a cap on its processes, where the pids controller can be had: a
# mutant whose child forks on where it should exec is a fork bomb, and
# the machine's pids are shared.
PIDS_CGROUP = "/sys/fs/cgroup/pids"
PIDS_PER_SHARD = 1024


def capped(command, name):
    """The command, run inside a pids cgroup of its own named `name`."""
    group = os.path.join(PIDS_CGROUP, "cuc-mutation", name)
    try:
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "pids.max"), "w") as limit:
            limit.write(str(PIDS_PER_SHARD))
    except OSError:
        return command
    return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group] + command
# The build's own optimization, without debug information: links take a
# fraction of the time, and the machine code is what the tests run.
BUILD_TYPE = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG",
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"]


def code_digest(worker_dir, binaries=BINARIES):
    """The machine code of every binary the suites run, debug information and
    build id left out: a mutant that leaves it unchanged (a line the build
    leaves out, a change the compiler folds away) is equivalent by
    construction, and its tests need not run."""
    digest = hashlib.sha256()
    for binary in binaries:
        stripped = os.path.join(worker_dir, "build", "stripped.tmp")
        subprocess.run(["objcopy", "--strip-debug", "--remove-section=.note.gnu.build-id",
                        os.path.join(worker_dir, binary), stripped], check=True)
        digest.update(open(stripped, "rb").read())
        os.unlink(stripped)
    return digest.hexdigest()


def kill_session(session):
    """Kills every process of the session a shard was started in: the
    shard's own processes, found by the session id it was given."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session:  # the session id, after state, ppid and pgrp
            try:
                os.kill(int(entry), 9)
            except OSError:
                pass


def run_stage(worker_dir, suites, timeout):
    started = []
    for binary, gtest_filter, shards in suites:
        for index in range(shards):
            env = dict(os.environ, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(index))
            # A pid namespace of its own: a mutant that names the wrong group
            # (kill(-1), say) kills what the shard started, never the machine's.
            name = f"{os.path.basename(worker_dir)}-{os.path.basename(binary)}-{index}"
            started.append(subprocess.Popen(capped(ISOLATED + [binary, "--gtest_filter=" + gtest_filter], name),
                                            cwd=worker_dir, env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                            start_new_session=True))
    outcome = "survived"
    # One bound for the stage, not one for each shard in turn.
    deadline = time.monotonic() + timeout
    for process in started:
        try:
            out, _ = process.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            kill_session(process.pid)
            process.communicate()
            outcome = "killed (timeout)"
            continue
        # A mutant's tool may outlive its test (a spin the test gave up on):
        # whatever is left in the shard's session goes with it.
        kill_session(process.pid)
        if process.returncode != 0 and outcome == "survived":
            failed = re.findall(r"\[  FAILED  \] (\w+\.\w+)", out)
            outcome = "killed: " + ", ".join(sorted(set(failed))[:3])
    return outcome


def build(worker_dir, targets):
    return subprocess.run(["cmake", "--build", os.path.join(worker_dir, "build"), "-j", "2", "--target"] + targets,
                          capture_output=True, text=True).returncode == 0


def run(worker_dir, mutant, timeout, baseline):
    path = os.path.join(worker_dir, mutant["file"])
    original = open(path).read()
    lines = original.split("\n")
    lines[mutant["line"] - 1] = mutant["text"]
    open(path, "w").write("\n".join(lines))
    try:
        (first_targets, first_suites), (rest_targets, rest_suites) = STAGES
        if not build(worker_dir, first_targets):
            return "no build"
        # Equal so far: the rest decides whether the machine code changed at all.
        if not mutant.get("control") and code_digest(worker_dir, FIRST_BINARIES) == baseline[0]:
            if not build(worker_dir, rest_targets):
                return "no build"
            if code_digest(worker_dir) == baseline[1]:
                return "equivalent: same machine code"
        outcome = run_stage(worker_dir, first_suites, timeout)
        if outcome != "survived":
            return outcome
        if not build(worker_dir, rest_targets):
            return "no build"
        return run_stage(worker_dir, rest_suites, timeout)
    finally:
        open(path, "w").write(original)


def judged(build):
    """The judged survivors of this build: (file, line number, line, mutated line) -> why."""
    table = {}
    for line in open(os.path.join(ROOT, "scripts", "mutation-judged.tsv")):
        if line.startswith("#") or not line.strip():
            continue
        path, number, original, mutated, builds, why = line.rstrip("\n").split("\t")
        if builds in ("both", build):
            table[(path, int(number), original, mutated)] = why
    return table


def summarise(results, portable, out):
    controls = [r for r in results if r.get("control")]
    results = [r for r in results if not r.get("control")]
    failed_controls = [r for r in controls if r["outcome"] != "survived"]
    if controls:
        print(f"controls: {len(controls) - len(failed_controls)} of {len(controls)} passed"
              + ("" if not failed_controls else "; the kills cannot be trusted: "
                 + "; ".join(r["outcome"] for r in failed_controls)))
    built = [r for r in results if r["outcome"] != "no build"]
    equivalent = [r for r in built if r["outcome"].startswith("equivalent")]
    built = [r for r in built if not r["outcome"].startswith("equivalent")]
    killed = [r for r in built if r["outcome"].startswith("killed")]
    json.dump(results, open(out, "w"), indent=1)
    print(f"{len(killed)} of {len(built)} built mutants killed ({100 * len(killed) / max(1, len(built)):.1f}%); "
          f"{len(results) - len(built) - len(equivalent)} did not build; "
          f"{len(equivalent)} left the machine code as it was")
    # Survivors judged equivalent or unreachable (scripts/mutation-judged.tsv)
    # are listed with why, and left out of the second figure; the rest are
    # what the suite still misses.
    # A judgment that starts "killed by" names the part of the suite the run
    # does not build (the sanitizers) that kills it: it counts as killed.
    reasons = judged("portable" if portable else "default")
    survivors = [r for r in built if r["outcome"] == "survived"]
    def key(r):
        return (r["file"], r["line"], r["from"], r["to"])
    explained = [r for r in survivors if key(r) in reasons]
    elsewhere = [r for r in explained if reasons[key(r)].startswith("killed by")]
    observable = len(built) - len(explained) + len(elsewhere)
    print(f"{len(explained) - len(elsewhere)} survivors judged equivalent or unreachable, {len(elsewhere)} killed "
          f"by a build the run leaves out; of the {observable} others, {len(killed) + len(elsewhere)} killed "
          f"({100 * (len(killed) + len(elsewhere)) / max(1, observable):.1f}%)")
    for r in explained:
        print(f"judged: {r['file']}:{r['line']}: {r['from']}  ->  {r['to']}  ({reasons[key(r)]})")
    for r in survivors:
        if r not in explained:
            print(f"survived: {r['file']}:{r['line']}: {r['from']}  ->  {r['to']}")




def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--files", default="")
    parser.add_argument("--lines", default="", help="only these lines: FILE:LINE[,FILE:LINE...], a change's own")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--portable", action="store_true")
    parser.add_argument("--rerun", default="")
    parser.add_argument("--controls", type=int, default=0)
    parser.add_argument("--resume", default="")
    parser.add_argument("--report", action="store_true", help="only summarise OUT.json, as it is")
    parser.add_argument("--unjudged", action="store_true", help="with --rerun, only the survivors not judged")
    args = parser.parse_args()
    if args.report:
        summarise(json.load(open(args.out)), args.portable, args.out)
        return 0
    files = args.files.split(",") if args.files else sorted(
        "src/" + f for f in os.listdir(os.path.join(ROOT, "src")) if f.endswith((".cpp", ".h")))
    todo = list(mutants(files))
    random.Random(args.seed).shuffle(todo)
    if args.lines:
        wanted = {(part.rsplit(":", 1)[0], int(part.rsplit(":", 1)[1])) for part in args.lines.split(",")}
        todo = [m for m in todo if (m["file"], m["line"]) in wanted]
    if args.limit:
        todo = todo[: args.limit]
    if args.rerun:
        reasons = judged("portable" if args.portable else "default") if args.unjudged else {}
        survived = {(r["file"], r["line"], r["to"]) for r in json.load(open(args.rerun))
                    if r["outcome"] == "survived" and (r["file"], r["line"], r["from"], r["to"]) not in reasons}
        todo = [m for m in mutants(files) if (m["file"], m["line"], m["to"]) in survived]
    # Resumed: the mutants an earlier, cut-off run has results for are not run again.
    earlier = json.load(open(args.resume)) if args.resume else []
    done = {(r["file"], r["line"], r["to"]) for r in earlier if not r.get("control")}
    todo = [m for m in todo if (m["file"], m["line"], m["to"]) not in done]
    # A control is the first file's first line, unchanged.
    first = open(os.path.join(ROOT, files[0])).read().split("\n")[0]
    for i in range(args.controls):
        todo.insert((i + 1) * len(todo) // (args.controls + 1),
                    {"file": files[0], "line": 1, "from": first, "to": first, "text": first, "control": True})
    def make_worker(i):
        worker = tempfile.mkdtemp(prefix=f"cuc-mutant-{i}-")
        # Readable by the tests' other user, as a clone elsewhere is: a test
        # run as that user preloads the fault library from the build tree.
        os.chmod(worker, 0o755)
        subprocess.run(["git", "clone", "-q", ROOT, worker], check=True)
        for path in files:  # the working tree as it is, committed or not
            shutil.copy(os.path.join(ROOT, path), os.path.join(worker, path))
        portable = ["-DCUC_PORTABLE_FALLBACKS=ON", "-DCUC_OWN_SYSLOG_CLIENT=OFF"] if args.portable else []
        subprocess.run(["cmake", "-S", worker, "-B", os.path.join(worker, "build"), "-DCUC_TESTS=ON"] + BUILD_TYPE + portable,
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", os.path.join(worker, "build"), "-j", "4"], check=True, capture_output=True)
        return worker, (code_digest(worker, FIRST_BINARIES), code_digest(worker))

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        made = list(pool.map(make_worker, range(args.workers)))
    workers = [worker for worker, _ in made]
    baseline = {worker: digest for worker, digest in made}
    free = list(workers)
    results = list(earlier)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        pending = {}
        queue = list(todo)
        while queue or pending:
            while queue and free:
                mutant = queue.pop()
                worker = free.pop()
                pending[pool.submit(run, worker, mutant, args.timeout, baseline[worker])] = (mutant, worker)
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                mutant, worker = pending.pop(future)
                free.append(worker)
                mutant = dict(mutant, outcome=future.result())
                del mutant["text"]
                results.append(mutant)
                print(f"{len(results)}/{len(todo)} {mutant['file']}:{mutant['line']} {mutant['outcome']}: "
                      f"{mutant['from']}  ->  {mutant['to']}", flush=True)
                json.dump(results, open(args.out, "w"), indent=1)
    for worker in workers:
        shutil.rmtree(worker, ignore_errors=True)
    if args.rerun:
        # The run it repeats, with these outcomes in place of the old ones.
        again = {(r["file"], r["line"], r["to"]) for r in results}
        results = [r for r in json.load(open(args.rerun))
                   if r.get("control") or (r["file"], r["line"], r["to"]) not in again] + results
    summarise(results, args.portable, args.out)


if __name__ == "__main__":
    sys.exit(main())
