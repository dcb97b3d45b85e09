#!/usr/bin/env python3
"""Runs the examples of README.md, docs/*.md and docs/man/*.scd against the
bundled sample registry.

- A C block (```c) that holds `int main` is compiled and run as it is; one
  that uses an argument list (`&args`) is compiled inside a main function
  that prints `text` afterwards. Declaration blocks are not programs and
  are left alone. When the next block is ```text, the program must print
  exactly that.
- In a shell block with a "$ " line that runs msgreg (first or after
  another command, as in "$ mkdir empty && msgreg ..."), every line
  "$ COMMAND" runs in a fresh directory in
  which `build/plain/samples/registry` (where `scripts/test.sh` builds it)
  is the sample registry, `samples/` the
  source tree's samples, and `msgreg` is the
  program under test; the lines up to the next "$ " are what it prints
  (standard output and standard error together). Manual page examples have
  no prompt: each line runs and must succeed, all of a page's examples in
  one directory, in order.

Build and test commands (cmake, scripts/...) are not examples of the system
and are not run here; nor are the cache service's (msgregcached), which
its own tests run with a name space of their own.

Usage: doc_examples.py SOURCE_DIR MSGREG REGISTRY SOURCES CC INCLUDE LIBRARY [CFLAG...]
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

src, msgreg, registry, sources, cc, include, library = sys.argv[1:8]
cflags = sys.argv[8:]
failures = []
ran = 0


def blocks(path):
    """(line, language, text) of every fenced block of a file."""
    found = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, lang, body = i + 1, m.group(1), []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        found.append((start, lang, "\n".join(body) + "\n"))
        i += 1
    return found


def environment(work):
    env = dict(os.environ)
    env.pop("MSGREGFILEPATH", None)
    env["PATH"] = os.path.dirname(msgreg) + os.pathsep + env["PATH"]
    return env


def sandbox():
    work = tempfile.mkdtemp(prefix="kxdoc-")
    os.makedirs(os.path.join(work, "build", "plain", "samples"))
    os.symlink(registry, os.path.join(work, "build", "plain", "samples", "registry"))
    os.symlink(os.path.join(src, "samples"), os.path.join(work, "samples"))
    return work


def run_c(where, code, expected):
    global ran
    if "int main" not in code:
        head = [l for l in code.split("\n") if l.startswith("#")]
        body = [l for l in code.split("\n") if not l.startswith("#")]
        decl = "" if re.search(r"\bchar text\[", code) else "char text[512] = \"\";\n"
        show = "" if re.search(r"\b(puts|printf)\(", code) else "printf(\"%s\\n\", text);\n"
        code = ("#include <stdio.h>\n#include <stdlib.h>\n#include <kxmsgreg.h>\n" + "\n".join(head) +
                "\nint main(void) {\n" + decl + "\n".join(body) + "\n" + show + "return 0;\n}\n")
    work = sandbox()
    try:
        c_file = os.path.join(work, "example.c")
        open(c_file, "w", encoding="utf-8").write(code)
        exe = os.path.join(work, "example")
        libdir = os.path.dirname(library)
        build = subprocess.run([cc, "-std=c11", "-Wall", "-Werror", "-I", include, *cflags, c_file, "-o", exe,
                                library, "-Wl,-rpath," + libdir], capture_output=True, text=True)
        if build.returncode != 0:
            failures.append(f"{where}: does not compile:\n{build.stderr}")
            return
        env = environment(work)
        env["MSGREGFILEPATH"] = registry
        r = subprocess.run([exe], cwd=work, env=env, capture_output=True, text=True)
        ran += 1
        if r.returncode != 0:
            failures.append(f"{where}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
        elif expected is not None and r.stdout != expected:
            failures.append(f"{where}: prints\n{r.stdout}instead of\n{expected}")
        elif expected is None and not r.stdout.strip():
            failures.append(f"{where}: prints nothing")
    finally:
        shutil.rmtree(work)


def run_shell(where, text, prompted):
    global ran
    work = sandbox()
    try:
        env = environment(work)
        if prompted:
            steps = []
            for line in text.split("\n"):
                if line.startswith("$ "):
                    steps.append([line[2:], []])
                elif steps:
                    steps[-1][1].append(line)
            for command, out in steps:
                expected = "\n".join(out).rstrip("\n")
                expected = expected + "\n" if expected else ""
                r = subprocess.run(["bash", "-c", "{ " + command + "\n} 2>&1"], cwd=work, env=env, capture_output=True,
                                   text=True)
                ran += 1
                if r.stdout != expected:
                    failures.append(f"{where}: $ {command}\nprints\n{r.stdout}instead of\n{expected}")
        else:
            for command in [l.strip() for l in text.split("\n") if l.strip()]:
                command = command.replace("/usr/share/kxmsgreg/sources", sources)
                r = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True, text=True)
                ran += 1
                if r.returncode != 0:
                    failures.append(f"{where}: {command}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
    finally:
        shutil.rmtree(work)


def po_tools():
    """Whether the translators' examples can run: msgreg built with its po
    command (libgettextpo is optional) and GNU gettext's tools installed."""
    if not all(shutil.which(t) for t in ("msgmerge", "msgfmt", "msgattrib")):
        return False
    return subprocess.run([msgreg, "po", "--help"], capture_output=True).returncode == 0


docs = [os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs", "*.md")))
docs += sorted(glob.glob(os.path.join(src, "docs", "man", "*.scd")))
for path in docs:
    name = os.path.relpath(path, src)
    found = blocks(path)
    page = [text for _, lang, text in found if lang == "" and re.search(r"^msgreg\s", text, re.M)]
    if path.endswith(".scd") and page:
        run_shell(f"{name}", "".join(page), False)
        continue
    for k, (line, lang, text) in enumerate(found):
        where = f"{name}:{line}"
        if lang == "c" and ("int main" in text or "&args" in text):
            following = found[k + 1] if k + 1 < len(found) else None
            expected = following[2] if following and following[1] == "text" else None
            run_c(where, text, expected)
        elif lang in ("", "console", "sh") and re.search(r"^\$ (.*\W)?msgreg\s", text, re.M):
            if re.search(r"^\$ msgreg po ", text, re.M) and not po_tools():
                print(f"skipped {where}: msgreg has no po command or GNU gettext's tools are missing")
                continue
            run_shell(where, text, True)

# Paths and names the texts promise: every MSGREGFILEPATH=DIR inside the
# tree is a directory that the build makes (as the sandbox lays it out), and
# every `msgregcached --group NAME` names the service's group, the one the
# packages make and the unit uses.
service_user = re.search(r'set\(KXSUPT_SERVICE_USER "([^"]*)"',
                         open(os.path.join(src, "platform", "CMakeLists.txt"), encoding="utf-8").read()).group(1)
for path in docs:
    name = os.path.relpath(path, src)
    text = open(path, encoding="utf-8").read()
    for m in re.finditer(r"MSGREGFILEPATH=([\w./-]+)", text):
        where = m.group(1)
        if "/" not in where or where.startswith("/"):
            continue  # a placeholder (DIR) or a place outside the tree
        work = sandbox()
        try:
            ran += 1
            if not os.path.isdir(os.path.join(work, where)):
                failures.append(f"{name}: MSGREGFILEPATH={where}: no such directory after the build")
        finally:
            shutil.rmtree(work)
    for m in re.finditer(r"msgregcached\s+--group\s+(\S+)", text):
        ran += 1
        if m.group(1) != service_user:
            failures.append(f"{name}: msgregcached --group {m.group(1)}: the service's group is {service_user}")

for f in failures:
    print("FAIL " + f + "\n")
print(f"{ran} example(s) run, {len(failures)} failed")
sys.exit(1 if failures or ran == 0 else 0)
