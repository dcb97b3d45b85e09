#!/usr/bin/python3
"""Validates MessageRegistry documents against the Redfish schema offline.

Usage: validate.py SCHEMA_DIR DOCUMENT...

Every schema URL http://redfish.dmtf.org/schemas/v1/<file> is read from
SCHEMA_DIR/<file>; nothing is fetched. Exit status 0 when every document is
valid, 1 when one is not (each fault printed), 77 when the jsonschema module
is missing.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)

PREFIX = "http://redfish.dmtf.org/schemas/v1/"
ROOT = "MessageRegistry.v1_7_0.json"


def main():
    schema_dir, documents = sys.argv[1], sys.argv[2:]

    def load(uri):
        if not uri.startswith(PREFIX):
            raise ValueError("refusing to fetch " + uri)
        name = uri[len(PREFIX):].split("#")[0]
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            return json.load(f)

    root = load(PREFIX + ROOT)
    try:
        # jsonschema 4.18 and later resolve through a registry.
        from referencing import Registry, Resource
        from referencing.jsonschema import DRAFT7

        def retrieve(uri):
            return Resource.from_contents(load(uri), default_specification=DRAFT7)

        validator = jsonschema.Draft7Validator(root, registry=Registry(retrieve=retrieve))
    except ImportError:
        resolver = jsonschema.RefResolver(PREFIX + ROOT, root, handlers={"http": load, "https": load})
        validator = jsonschema.Draft7Validator(root, resolver=resolver)

    faults = 0
    for path in documents:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for error in sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path)
            print("%s: %s: %s" % (path, where or "(document)", error.message))
            faults += 1
        if faults == 0:
            print("%s: valid" % path)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
