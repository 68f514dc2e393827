#!/usr/bin/python3
"""Fails when an object of the tray program imports a system function itself.

Every Windows system function that the tray program's own code calls is bound
by name at its first use, from a library in the system directory, by the
binding layer (w32/bindings_internal.h); a static import would load the
library from wherever the loader looks first. The check reads the program's
link map, so it covers every object that went into the program:

  - objects of the tray program (built from zelvo-agent-windows/) import no
    function of the system libraries the layer binds from, but the loader
    functions the layer itself needs (the C runtime's are not theirs);
  - objects of the suite's other libraries import none of the bound functions;
  - objects of the libraries named in EXEMPT are not checked;
  - the system's import libraries are what the imports resolve to;
  - an object of any other library fails the check until it is named here.

    check-imports.py --nm NM --map MAP --bindings HEADER --build DIR --tray DIR
"""

import argparse
import os
import re
import subprocess
import sys

# The libraries linked into the program whose own system calls are theirs.
EXEMPT = {
    "the C runtime": ["crt2.o", "crtbegin.o", "crtend.o", "libmingw32.a", "libmingwex.a", "libmsvcrt.a",
                      "libmoldname.a", "libgcc.a", "libgcc_eh.a", "libstdc++.a", "libwinpthread.a", "libpthread.a",
                      "libssp.a", "libssp_nonshared.a"],
    "OpenSSL": ["libcrypto.a", "libssl.a"],
    "libcurl": ["libcurl.a", "libpsl.a"],
}
# What the binding layer imports to bind everything else.
LOADER = {"LoadLibraryExW", "GetProcAddress", "GetLastError", "SetLastError"}
# The system libraries the layer binds from, by their import libraries.
SYSTEM = ["libadvapi32.a", "libgdi32.a", "libkernel32.a", "libshell32.a", "libuser32.a", "libcrypt32.a",
          "libcryptui.a"]


def bound_functions(header):
    with open(header) as f:
        return set(re.findall(r"^\s*X\(k\w+,\s*(\w+)\)", f.read(), re.M))


def system_exports(nm, map_path, link_dir):
    """Every function that the system libraries export, from the import
    libraries that the link loaded."""
    exports = set()
    with open(map_path) as f:
        loaded = re.findall(r"^LOAD (\S+\.a)$", f.read(), re.M)
    for lib in loaded:
        if os.path.basename(lib) in SYSTEM:
            out = subprocess.run([nm, "--defined-only", os.path.join(link_dir, lib)], capture_output=True,
                                 text=True, check=True).stdout
            exports |= {s[len("__imp_"):] for s in (line.split()[-1] for line in out.splitlines() if line.strip())
                        if s.startswith("__imp_")}
    return exports


def map_inputs(path, link_dir):
    """(archive or None, object) of every input object of the link."""
    inputs = []
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        m = re.match(r"^(\S+\.a)\((\S+)\)$", line)
        if m:
            inputs.append((os.path.normpath(os.path.join(link_dir, m.group(1))), m.group(2)))
            continue
        m = re.match(r"^LOAD (\S+\.(?:o|obj))$", line)
        if m:
            inputs.append((None, os.path.normpath(os.path.join(link_dir, m.group(1)))))
    return inputs


def undefined(nm, path, cache={}):
    """Undefined symbols by member (or the object's own name) of one file."""
    if path not in cache:
        out = subprocess.run([nm, "-u", path], capture_output=True, text=True, check=True).stdout
        members, current = {}, os.path.basename(path)
        for line in out.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                current = line[:-1]
            elif line.strip():
                members.setdefault(current, set()).add(line.split()[-1])
        cache[path] = members
    return cache[path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("nm", "map", "bindings", "build", "tray"):
        parser.add_argument("--" + name, required=True)
    o = parser.parse_args()
    bound = bound_functions(o.bindings)
    if not bound:
        sys.exit("no bound functions found in " + o.bindings)
    system = system_exports(o.nm, o.map, o.build)
    if "LoadLibraryExW" not in system:
        sys.exit("the system libraries' import libraries were not found in " + o.map)
    # A bound library the link does not load (cryptui) still names system functions.
    system |= bound
    exempt = {lib: why for why, libs in EXEMPT.items() for lib in libs}
    build, tray = os.path.realpath(o.build) + os.sep, os.path.realpath(o.tray) + os.sep
    failures, checked = [], 0
    for archive, member in map_inputs(o.map, o.build):
        path = archive or member
        name = os.path.basename(path)
        real = os.path.realpath(path)
        if not real.startswith(build):
            if name not in exempt and not (archive and "mingw32" in real and name.startswith("lib")):
                failures.append("an object of a library the check does not know: %s(%s)" % (path, member))
            continue
        imports = {s[len("__imp_"):] for s in undefined(o.nm, path).get(os.path.basename(member), set())
                   if s.startswith("__imp_")}
        refused = (imports & system) - LOADER if real.startswith(tray) else imports & bound
        checked += 1
        for f in sorted(refused):
            failures.append("imported statically: %s by %s(%s)" % (f, name, os.path.basename(member)))
    for f in failures:
        print(f, file=sys.stderr)
    if checked == 0:
        sys.exit("no object of the program was checked")
    print("%d objects of the program checked" % checked)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
