#!/usr/bin/env python3
"""The agent's layering, as the README's layout section states it.

Usage: check_layers.py ROOT          judge the tree under ROOT (exit 1 on a breach)
       check_layers.py --self-test    judge small trees made for the purpose

The agent's folders are floors; a unit includes its own folder and lower
floors, never a higher one and never another folder of its own floor:

    runtime < transport < model < session < rpc, transfer, connreq < main

agent/main wires every floor together and may include anything; the two
other programs (notify, bench) sit beside it. Nothing includes main. A
platform/ file (the device library, the store) includes no agent header:
it sees the agent only through platform/include. Tests (tests/ folders) and
generated files (gen/) are not judged.

An include is resolved as the compiler does: beside the including file,
then from agent/ and agent/runtime (the core's include folders).
"""
import os
import re
import shutil
import sys
import tempfile

FLOOR = {"runtime": 0, "transport": 1, "model": 2, "session": 3,
         "rpc": 4, "transfer": 4, "connreq": 4, "main": 5, "notify": 5, "bench": 5}
TOP = 5
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIP_DIRS = ("tests", "test", "gen", "fuzz")
SOURCE = (".cpp", ".h", ".hpp", ".cc", ".c")


def sources(top):
    for d, dirs, files in os.walk(top):
        dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS)
        for f in sorted(files):
            if f.endswith(SOURCE):
                yield os.path.join(d, f)


def resolve(agent, src, inc):
    """The agent file an include names (path relative to agent/), or None."""
    for base in (os.path.dirname(src), agent, os.path.join(agent, "runtime")):
        p = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(p):
            rel = os.path.relpath(p, agent)
            return None if rel.startswith("..") else rel
    return None


def folder(rel):
    return rel.split(os.sep)[0] if os.sep in rel else None


def breaches(root):
    agent = os.path.join(root, "agent")
    out = []
    if not os.path.isdir(agent):
        return [f"no agent/ under {root}"]
    for src in sources(agent):
        rel = os.path.relpath(src, agent)
        own = folder(rel)
        if own not in FLOOR:
            out.append(f"agent/{rel}: folder '{own}' has no floor in the layering")
            continue
        with open(src, encoding="utf-8", errors="replace") as f:
            for no, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(agent, src, m.group(1))
                if target is None:
                    continue
                there = folder(target)
                if there == own or there not in FLOOR:
                    continue
                if there == "main":
                    out.append(f"agent/{rel}:{no}: includes {target}: nothing includes start-up")
                elif FLOOR[own] == TOP:
                    continue
                elif FLOOR[there] > FLOOR[own]:
                    out.append(f"agent/{rel}:{no}: includes {target}: upward "
                               f"({own} is below {there})")
                elif FLOOR[there] == FLOOR[own]:
                    out.append(f"agent/{rel}:{no}: includes {target}: across one floor "
                               f"({own} and {there})")
    platform = os.path.join(root, "platform")
    if os.path.isdir(platform):
        for src in sources(platform):
            with open(src, encoding="utf-8", errors="replace") as f:
                for no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and resolve(agent, os.path.join(agent, "x"), m.group(1)) and \
                            not os.path.isfile(os.path.join(os.path.dirname(src), m.group(1))):
                        out.append(f"{os.path.relpath(src, root)}:{no}: includes the agent's "
                                   f"{m.group(1)}")
    return out


def self_test():
    """Each case is a small tree and the breaches it must (or must not) show."""
    cases = [
        ("clean", {"agent/runtime/a.h": "", "agent/transport/b.cpp": '#include "runtime/a.h"\n',
                   "agent/main/m.cpp": '#include "transport/b.h"\n#include "rpc/r.h"\n',
                   "agent/rpc/r.h": "", "agent/transport/b.h": ""}, []),
        ("upward", {"agent/runtime/a.cpp": '#include "session/s.h"\n',
                    "agent/session/s.h": ""}, ["upward"]),
        ("upward by the runtime include folder", {"agent/transport/t.cpp": '#include "x.h"\n',
                                                  "agent/runtime/x.h": "",
                                                  "agent/model/m.cpp": '#include "x.h"\n'}, []),
        ("across", {"agent/rpc/r.cpp": '#include "transfer/t.h"\n',
                    "agent/transfer/t.h": ""}, ["across"]),
        ("start-up included", {"agent/session/s.cpp": '#include "main/init.h"\n',
                               "agent/main/init.h": ""}, ["nothing includes start-up"]),
        ("unknown folder", {"agent/extra/e.cpp": ""}, ["no floor"]),
        ("platform", {"platform/libdev/d.cpp": '#include "model/TRF_param.h"\n',
                      "agent/model/TRF_param.h": ""}, ["includes the agent's"]),
        ("tests not judged", {"agent/runtime/tests/t.cpp": '#include "session/s.h"\n',
                              "agent/session/s.h": ""}, []),
    ]
    failed = 0
    for name, files, want in cases:
        top = tempfile.mkdtemp(prefix="layers.")
        try:
            for path, text in files.items():
                p = os.path.join(top, path)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as f:
                    f.write(text)
            got = breaches(top)
            ok = len(got) == len(want) and all(w in g for w, g in zip(want, got))
            if not ok:
                failed += 1
                print(f"self-test '{name}': wanted {want}, got {got}")
        finally:
            shutil.rmtree(top)
    print(f"{len(cases) - failed} of {len(cases)} layering cases as expected")
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = breaches(os.path.abspath(sys.argv[1]))
    for line in found:
        print(line)
    print(f"{len(found)} include(s) against the layering")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
