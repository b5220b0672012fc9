#!/usr/bin/env python3
"""Checks that the licence notices shipped with nivra.exe cover every runtime object linked in.

usage: tools/licence-check.py LINK_MAP LICENSES_TXT

LINK_MAP is the linker's map of nivra.exe (the cross build writes nivra.exe.map beside it). It
names every object the link took from outside the build: the start-up objects (LOAD lines) and
each archive member pulled from a runtime library ("Archive member included ..."). Each is held
against RULES, which say whose code it is and which notices its copyright file asks to ship with
a binary copy; each notice is found in LICENSES_TXT by a line of its own text. The check fails
when an object matches no rule (a runtime library nobody has looked at yet) or when a notice it
needs is missing. It prints the objects by library with the notices they need.

The rules follow the copyright files of the cross toolchain's Debian packages
(/usr/share/doc/mingw-w64-common/copyright, /usr/share/doc/gcc-mingw-w64-base/copyright).
"""
import os
import re
import sys

# Each notice and a line of its text that LICENSES.txt must hold.
NOTICES = {
    "gcc-exception": "GCC RUNTIME LIBRARY EXCEPTION",
    "mingw-w64": "2. Redistributions in binary form must reproduce the accompanying",
    "lucent": "Copyright (C) 1997-2001 Lucent Technologies",
    "david-gay": "Copyright (C) 2004, 2005 David M. Gay",
    "keith-marshall": "You may redistribute and/or modify it as you",
    "sun": "Copyright (C) 1993 by Sun Microsystems, Inc.",
    "netbsd-getopt": "The NetBSD Foundation",
    "bsd-berkeley": "The Regents of the University of California",
    "winpthreads": "Copyright (c) 2011-2016 mingw-w64 project",
    "lockless": "Copyright (c) 2010 Lockless Inc.",
}

GDTOA = (r"arithchk|dmisc|dtoa|g_dfmt|gdtoa|gethex|g_ffmt|g__fmt|gmisc|g_xfmt|hd_init|hexnan|"
         r"misc|smisc|strtodg|strtof|strtopx|sum|ulp|strto[A-Za-z]+")
PRINTF = r"mingw_(v?[fs]?n?printf|v?sn?printf|vfprintf|vprintf|vsnprintf|vsprintf)"

# (library or object file name, member, notices, whose code): the first rule that matches
# decides. A library name is matched without its folder; the member is the archive member's
# name without the prefix the runtime's build gives it ("lib64_libmingwex_a-").
RULES = [
    # GCC: libgcc, libgcc_eh, libstdc++, libssp and the start-up objects crtbegin/crtend.
    (r"libgcc|libgcc_eh|libstdc\+\+|libsupc\+\+|libssp|libssp_nonshared|crtbegin\.o|crtend\.o",
     r".*", ["gcc-exception"], "GCC runtime (GPL-3 with the runtime library exception)"),
    # winpthreads, named libpthread.a or libwinpthread.a: expat, with pthread.h by Lockless.
    (r"libpthread|libwinpthread", r".*", ["winpthreads", "lockless"], "winpthreads"),
    # The mingw-w64 runtime: every object carries the project's notice; these carry more.
    (r"libmingwex", r"qnan|strtodnrp", ["mingw-w64", "david-gay", "lucent"], "gdtoa (David M. Gay)"),
    (r"libmingwex", GDTOA, ["mingw-w64", "lucent"], "gdtoa (Lucent)"),
    (r"libmingwex", r"mingw_pformat", ["mingw-w64", "lucent", "keith-marshall"],
     "formatted output (Keith Marshall, gdtoa)"),
    (r"libmingwex", PRINTF + r"|basename|dirname", ["mingw-w64", "keith-marshall"],
     "formatted output (Keith Marshall)"),
    (r"libmingwex", r"s_erf|sf_erf|e_fmodf?|e_powf?|e_remainderf?", ["mingw-w64", "sun"],
     "math (Sun Microsystems)"),
    (r"libmingwex", r"getopt", ["mingw-w64", "netbsd-getopt"], "getopt (NetBSD, ISC)"),
    (r"libmingwex", r"strtok_r|gmon|dll_math", ["mingw-w64", "bsd-berkeley"],
     "BSD (University of California)"),
    # The rest of the runtime: start-up code, libmingwex, the C library's and the system's
    # import libraries (their members are stubs generated from the runtime's .def files).
    (r"crt[0-9a-z_]*\.o|dllcrt[0-9]\.o|lib[a-z0-9_]+", r".*", ["mingw-w64"], "mingw-w64 runtime"),
]

MEMBER = re.compile(r"^(\S.*\.a)\((.+?)\)")
LOAD = re.compile(r"^LOAD (\S.*\.o)$")


def linked_objects(map_text):
    """The (path, member) of every object that came from outside the build, member None for a
    start-up object given by its own path."""
    objects = []
    in_members = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration")):
            in_members = False
        if in_members:
            found = MEMBER.match(line)
            if found:
                objects.append((found.group(1), found.group(2)))
            continue
        found = LOAD.match(line)
        if found:
            objects.append((found.group(1), None))
    # Objects given by a relative path are the build's own (our libraries, main.cpp.obj).
    return [(os.path.normpath(p), m) for p, m in objects if os.path.isabs(p)]


def rule_for(path, member):
    name = os.path.basename(path)
    library = re.sub(r"\.a$", "", name)
    short = re.sub(r"^lib\w+?_a-", "", member or "")
    short = re.sub(r"\.o(bj)?$", "", short)
    for libraries, members, notices, whose in RULES:
        subject = library if member is not None else name
        if re.fullmatch(libraries, subject) and (member is None or re.fullmatch(members, short)):
            return notices, whose
    return None, None


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        objects = linked_objects(f.read())
    with open(sys.argv[2], encoding="utf-8") as f:
        licences = f.read().replace("\r\n", "\n")
    if not objects:
        print("licence-check: the link map names no runtime object", file=sys.stderr)
        return 1
    by_library = {}
    problems = []
    needed = {}
    for path, member in objects:
        notices, whose = rule_for(path, member)
        label = os.path.basename(path) + ("(" + member + ")" if member else "")
        if notices is None:
            problems.append("no rule for {} ({}): whose code is it?".format(label, path))
            continue
        by_library.setdefault((os.path.basename(path), whose, tuple(notices)), []).append(
            member or os.path.basename(path))
        for notice in notices:
            needed.setdefault(notice, []).append(label)
    for (library, whose, notices), members in sorted(by_library.items()):
        print("  {} [{}]: {} object(s), notices: {}".format(library, whose, len(members),
                                                          ", ".join(notices)))
        shown = sorted(set(members))
        print("      " + " ".join(shown[:12]) + (" ..." if len(shown) > 12 else ""))
    for notice, labels in sorted(needed.items()):
        if NOTICES[notice] not in licences:
            problems.append("the notice '{}' (\"{}\") is missing, needed by {}".format(
                notice, NOTICES[notice], ", ".join(sorted(set(labels))[:5]) +
                (" and {} more".format(len(set(labels)) - 5) if len(set(labels)) > 5 else "")))
    for problem in problems:
        print("licence-check: " + problem, file=sys.stderr)
    if problems:
        return 1
    print("licence-check: {} runtime objects, {} notices, all in {}".format(
        len(objects), len(needed), os.path.basename(sys.argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
