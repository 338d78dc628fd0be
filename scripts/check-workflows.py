#!/usr/bin/env python3
"""Checks the GitHub workflows beyond their schema:
- every runner label is one that the labels document names as supported;
- every job has timeout-minutes (a job that calls a reusable workflow
  takes the called jobs' limits, and may not have one);
- every action but a local one is pinned by a full commit SHA, with its
  version in a comment (`uses: owner/name@SHA  # v1.2.3`);
- actions/checkout runs at v5 or later (earlier versions need a Node that
  the runners no longer have);
- every multi-line run step starts with `set -euo pipefail`.

Usage: scripts/check-workflows.py LABELS_DOCUMENT WORKFLOW..."""
import re
import sys

import yaml

PINNED = re.compile(r"^[0-9a-f]{40}$")


def supported_labels(document):
    text = open(document, encoding="utf-8").read()
    match = re.search(r"^Supported runner labels: (.+)$", text, re.MULTILINE)
    if not match:
        sys.exit(f"{document}: no line 'Supported runner labels: ...'")
    return set(re.findall(r"`([^`]+)`", match.group(1)))


def labels_of(job):
    runs_on = job.get("runs-on", [])
    names = runs_on if isinstance(runs_on, list) else [runs_on]
    matrix = job.get("strategy", {}).get("matrix", {})
    for name in names:
        reference = re.fullmatch(r"\$\{\{\s*matrix\.(\w+)\s*\}\}", str(name))
        if not reference:
            yield str(name)
            continue
        key = reference.group(1)
        values = list(matrix.get(key, []))
        values += [entry[key] for entry in matrix.get("include", []) if key in entry]
        if not values:
            yield f"(matrix.{key} with no values)"
        yield from (str(value) for value in values)


def version_comments(text):
    """The version comment of each `uses:` line, by what it uses."""
    comments = {}
    for line in text.splitlines():
        match = re.match(r"^\s*(?:-\s*)?uses:\s*(\S+)\s*(?:#\s*(\S+))?", line)
        if match:
            comments[match.group(1)] = match.group(2)
    return comments


def check_action(uses, comment):
    """Problems with one step's `uses`, or none."""
    if uses.startswith("./") or uses.startswith("docker://"):
        return []
    name, _, ref = uses.partition("@")
    problems = []
    if not PINNED.match(ref):
        problems.append(f"uses {uses}: pin it by its full commit SHA, with the version in a comment")
    elif not comment or not re.fullmatch(r"v\d+(\.\d+)*", comment):
        problems.append(f"uses {uses}: no version comment ('# v1.2.3') beside the SHA")
    if name == "actions/checkout":
        version = re.fullmatch(r"v(\d+)(\.\d+)*", ref if not PINNED.match(ref) else (comment or ""))
        if not version or int(version.group(1)) < 5:
            problems.append(f"uses {uses}: actions/checkout v5 or later is needed")
    return problems


def check_workflow(path, supported):
    text = open(path, encoding="utf-8").read()
    workflow = yaml.safe_load(text)
    comments = version_comments(text)
    problems = []
    for job_name, job in workflow.get("jobs", {}).items():
        where = f"{path}: job {job_name}"
        if "uses" in job:
            continue  # a reusable workflow: its own jobs are checked where it is
        for label in labels_of(job):
            if label not in supported:
                problems.append(f"{where} runs on '{label}', not a supported label ({', '.join(sorted(supported))})")
        if "timeout-minutes" not in job:
            problems.append(f"{where} has no timeout-minutes")
        for step in job.get("steps", []):
            uses = step.get("uses")
            if uses:
                problems += [f"{where}: {problem}" for problem in check_action(uses, comments.get(uses))]
            run = str(step.get("run", "")).strip()
            if "\n" in run and not run.startswith("set -euo pipefail"):
                problems.append(f"{where}: step '{step.get('name', run.splitlines()[0])}' has several lines "
                                "and does not start with 'set -euo pipefail'")
    return problems


def main():
    document, workflows = sys.argv[1], sys.argv[2:]
    supported = supported_labels(document)
    problems = []
    for path in workflows:
        found = check_workflow(path, supported)
        problems += found
        if not found:
            print(f"{path}: runner labels, time limits, pinned actions and run steps checked")
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    main()
