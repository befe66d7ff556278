#!/usr/bin/env python3
"""Checks status answers against the answer schema of docs/openapi.yaml.

usage: validate_answers.py OPENAPI_YAML PATH...

Each PATH is a JSON file or a directory whose *.json files are read. Fails
when any document does not validate, and when a PATH holds no document: a
check that saw nothing has proven nothing.
"""
import json
import pathlib
import sys

import yaml
from jsonschema import Draft202012Validator


def answer_validator(openapi_path):
    with open(openapi_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    # The answer schema refers to its neighbours under components/schemas;
    # keeping them at the same place lets those references resolve as they are.
    schema = {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$ref": "#/components/schemas/StatusAnswer",
        "components": doc["components"],
    }
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def documents(path):
    p = pathlib.Path(path)
    if p.is_dir():
        return sorted(p.glob("*.json"))
    return [p] if p.is_file() else []


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    validator = answer_validator(argv[1])
    checked = 0
    failed = 0
    found = [(arg, documents(arg)) for arg in argv[2:]]
    for arg, docs in found:
        if not docs:
            failed += 1
            print(f"{arg}: no answers found", file=sys.stderr)
    for path in (doc for _, docs in found for doc in docs):
        checked += 1
        try:
            answer = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            failed += 1
            print(f"{path}: not JSON: {e}", file=sys.stderr)
            continue
        for err in sorted(validator.iter_errors(answer), key=lambda e: list(e.absolute_path)):
            failed += 1
            where = "/".join(str(x) for x in err.absolute_path) or "(root)"
            print(f"{path}: {where}: {err.message}", file=sys.stderr)
    print(f"{checked} answers checked, {failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
