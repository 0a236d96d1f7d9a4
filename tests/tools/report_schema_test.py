#!/usr/bin/env python3
"""qbind --report against docs/report.schema.json: the reports of a clean
bind, a bind with a failed reference step and a dry run validate; a report
with a field taken away or one too many does not.

usage: report_schema_test.py SCHEMA QBIND QBSAMPLE KORV
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    sys.exit("report schema test: python3-jsonschema is missing (scripts/setup.sh installs it)")


def bind(qbind, folder, files, *options):
    report = os.path.join(folder, "report.json")
    if os.path.exists(report):
        os.remove(report)
    env = dict(os.environ, QBIND_KEY="schema-test-key", QB_MIME_GLOBS=os.path.join(folder, "globs2"))
    run = subprocess.run([qbind, *options, "--report", report, *[os.path.join(folder, f) for f in files]],
                         env=env, capture_output=True, text=True)
    with open(report, encoding="utf-8") as text:
        return run.returncode, json.load(text)


def main():
    schema_path, qbind, qbsample, korv = sys.argv[1:5]
    with open(schema_path, encoding="utf-8") as text:
        schema = json.load(text)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    def expect(what, report, valid=True):
        errors = sorted(validator.iter_errors(report), key=str)
        if valid and errors:
            failures.append(f"{what}: " + "; ".join(e.message for e in errors[:5]))
        if not valid and not errors:
            failures.append(f"{what}: validates, but should not")

    sample = ["Sales.qb3", "Items.qb3", "Orders.qb3"]
    with tempfile.TemporaryDirectory() as folder:
        open(os.path.join(folder, "globs2"), "w").close()
        subprocess.run([qbsample, "make", folder], check=True, capture_output=True)
        # A database without a reference table: a note, no failed step.
        subprocess.run([korv, "create", os.path.join(folder, "Notes.qb3")], check=True)
        # Sales.qb3's entry for Items.qb3 without its NAME record: that entry's
        # reference step fails.
        subprocess.run([korv, "del", os.path.join(folder, "Sales.qb3"), "0x20/0x05/0x02/NAME"], check=True)

        code, plan = bind(qbind, folder, sample + ["Notes.qb3"], "--dry-run")
        if code != 0 or plan["result"] != "would bind":
            failures.append(f"dry run: exit {code}, result {plan['result']}")
        expect("dry run", plan)

        code, failed = bind(qbind, folder, sample + ["Notes.qb3"])
        if code != 1 or failed["result"] != "bound with failed reference steps" or \
                failed["failedReferenceStepCount"] < 1:
            failures.append(f"bind with a failed step: exit {code}, result {failed['result']}")
        expect("bind with a failed reference step", failed)

    with tempfile.TemporaryDirectory() as folder:
        open(os.path.join(folder, "globs2"), "w").close()
        subprocess.run([qbsample, "make", folder], check=True, capture_output=True)
        code, clean = bind(qbind, folder, sample)
        if code != 0 or clean["result"] != "bound":
            failures.append(f"clean bind: exit {code}, result {clean['result']}")
        expect("clean bind", clean)

    # The schema is strict: what a reader relies on must be there, and
    # nothing it does not describe.
    for what, change in [
        ("without version", lambda r: r.pop("version")),
        ("with an unknown field", lambda r: r.update(extra=1)),
        ("with an unknown result", lambda r: r.update(result="done")),
        ("a file without newName", lambda r: r["files"][0].pop("newName")),
        ("a runtime file without action", lambda r: r["runtimeFiles"][0].pop("action")),
        ("a bind's file with a dry run's field", lambda r: r["files"][0].update(referencesToRewrite=[])),
    ]:
        changed = copy.deepcopy(clean)
        change(changed)
        expect(f"clean bind {what}", changed, valid=False)

    for failure in failures:
        print("report schema test: FAILED:", failure)
    if failures:
        return 1
    print("report schema test: the reports of a clean bind, a failed reference step and a dry run validate")
    return 0


if __name__ == "__main__":
    sys.exit(main())
