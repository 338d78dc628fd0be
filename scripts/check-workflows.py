#!/usr/bin/env python3
"""Checks the GitHub workflows beyond their schema: every runner label is
one that the README names as supported, and actions/checkout runs at v5 or
later (earlier versions need a Node that the runners no longer have).

Usage: scripts/check-workflows.py README WORKFLOW..."""
import re
import sys

import yaml


def supported_labels(readme):
    text = open(readme, encoding="utf-8").read()
    match = re.search(r"^Supported runner labels: (.+)$", text, re.MULTILINE)
    if not match:
        sys.exit(f"{readme}: no line 'Supported runner labels: ...'")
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


def main():
    readme, workflows = sys.argv[1], sys.argv[2:]
    supported = supported_labels(readme)
    problems = []
    for path in workflows:
        workflow = yaml.safe_load(open(path, encoding="utf-8"))
        for job_name, job in workflow.get("jobs", {}).items():
            for label in labels_of(job):
                if label not in supported:
                    problems.append(f"{path}: job {job_name} runs on '{label}', not a supported label "
                                    f"({', '.join(sorted(supported))})")
            for step in job.get("steps", []):
                uses = step.get("uses", "")
                version = re.fullmatch(r"actions/checkout@v(\d+)", uses)
                if uses.startswith("actions/checkout@") and (not version or int(version.group(1)) < 5):
                    problems.append(f"{path}: job {job_name} uses {uses}; v5 or later is needed")
        print(f"{path}: runner labels and checkout version checked")
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    main()
