#!/usr/bin/env python3
"""Fails, naming them, when files include each other in a circle.

A file is a header and its source together (x.h and x.cpp of one folder); an
include of "folder/name.h" is an arrow from the including file to that one.
Reads the sources alone, as check-layers.sh does.
"""
import re
import subprocess
import sys

files = subprocess.run(['git', 'ls-files', '*.cpp', '*.h', '*.c'], capture_output=True,
                       text=True, check=True).stdout.split()
files = [f for f in files if not f.startswith(('tests/', 'bench/')) and '/fuzz/' not in f]
unit = lambda path: path.rsplit('.', 1)[0]
units = {unit(f) for f in files}
edges = {u: set() for u in units}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
for f in files:
    for target in include.findall(open(f, encoding='utf-8', errors='replace').read()):
        t = unit(target)
        if t in units and t != unit(f):
            edges[unit(f)].add(t)

# Tarjan's strongly connected components: every one larger than a file is a circle.
index, low, stack, on, cycles, counter = {}, {}, [], set(), [], [0]
sys.setrecursionlimit(10000)
def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in sorted(edges[v]):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop()
            on.discard(w)
            comp.append(w)
            if w == v:
                break
        if len(comp) > 1:
            cycles.append(sorted(comp))
for v in sorted(units):
    if v not in index:
        visit(v)
for c in cycles:
    print('include-cycles: these files include each other in a circle: ' + ', '.join(c),
          file=sys.stderr)
if cycles:
    sys.exit(1)
print(f'include-cycles: {len(units)} files, no circle of includes')
