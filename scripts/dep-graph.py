#!/usr/bin/env python3
"""Prints the dependency graph between the project's libraries, as a configured and built build
folder has it, and says whether it has cycles.

    scripts/dep-graph.py [BUILD_DIR] [--dot FILE]

Two graphs:
- links: what each library declares in CMake (cmake --graphviz), public or private;
- includes: which libraries' headers the compiled files of each library included, directly or
  through other headers (ninja -t deps; complete only for what has been built).
A header belongs to the library built from its folder. --dot writes the link graph for Graphviz.
Exits 1 when either graph has a cycle.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+) \];')
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"(?: \[ style = (\w+) \])?')
OBJECT = re.compile(r'^(?:(.*)/)?CMakeFiles/([^/]+)\.dir/.*: #deps')
LIBRARY_SHAPES = {"octagon", "pentagon"}  # static and interface libraries


def link_graph(build):
    """{library: {dependency: 'public'|'private'}} over the project's own libraries."""
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "deps.dot")
        subprocess.run(["cmake", "--graphviz=" + dot, "."], cwd=build, check=True, stdout=subprocess.DEVNULL)
        with open(dot) as f:
            lines = f.read().splitlines()
    names, libs, graph = {}, set(), {}
    for line in lines:
        m = NODE.match(line)
        if m:
            names[m[1]] = m[2]
            if m[2].startswith("qv_") and not m[2].endswith("_tests") and m[3] in LIBRARY_SHAPES:
                libs.add(m[2])
    for lib in libs:
        graph[lib] = {}
    for line in lines:
        m = EDGE.match(line)
        if not m:
            continue
        a, b = names.get(m[1]), names.get(m[2])
        if a in libs and b in libs and a != b:
            graph[a][b] = "private" if m[3] == "dotted" else "public"
    return graph


def include_graph(build, libs):
    """{library: {library whose header it includes}} from the compiler's dependency records."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    # The folder of each library: where its objects are built, relative to the build folder.
    folders = {}
    for line in out.splitlines():
        m = OBJECT.match(line)
        if m and m[2] in libs:
            folders[m[1] or ""] = m[2]
    cache = os.path.join(build, "CMakeCache.txt")
    with open(cache) as f:
        source = next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_HOME_DIRECTORY:"))
    source = os.path.realpath(source)
    build_real = os.path.realpath(build)

    def owner(header):
        path = os.path.normpath(os.path.join(build_real, header))
        m = re.search(r"/include/(qv_[a-z0-9_]+)/", path)
        if m and path.startswith(build_real + os.sep):
            return m[1]
        path = os.path.realpath(path)
        if not path.startswith(source + os.sep) or path.startswith(build_real + os.sep):
            return None
        rel = os.path.relpath(path, source)
        best = None
        for folder, lib in folders.items():
            if folder and (rel.startswith(folder + "/")) and (best is None or len(folder) > len(best[0])):
                best = (folder, lib)
        return best[1] if best else None

    graph = {lib: set() for lib in libs}
    current = None
    for line in out.splitlines():
        m = OBJECT.match(line)
        if m:
            current = m[2] if m[2] in libs else None
            continue
        header = line.strip()
        if current and header.endswith(".h"):
            lib = owner(header)
            if lib and lib != current:
                graph[current].add(lib)
    return graph


def cycles(graph):
    """Strongly connected components with more than one library (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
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
                found.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--dot", help="write the link graph to this Graphviz file")
    args = parser.parse_args()

    links = link_graph(args.build)
    includes = include_graph(args.build, set(links))
    status = 0

    edges = sum(len(d) for d in links.values())
    public = sum(1 for d in links.values() for k in d.values() if k == "public")
    print(f"links: {len(links)} libraries, {edges} edges ({public} public, {edges - public} private)")
    for lib in sorted(links):
        deps = ", ".join(d + ("" if k == "public" else " (private)") for d, k in sorted(links[lib].items()))
        print(f"  {lib} -> {deps or '-'}")
    found = cycles(links)
    print("  cycles: " + ("; ".join(" <-> ".join(c) for c in found) if found else "none"))
    status |= bool(found)

    edges = sum(len(d) for d in includes.values())
    print(f"includes: {edges} edges")
    for lib in sorted(includes):
        print(f"  {lib} -> {', '.join(sorted(includes[lib])) or '-'}")
    found = cycles(includes)
    print("  cycles: " + ("; ".join(" <-> ".join(c) for c in found) if found else "none"))
    status |= bool(found)

    if args.dot:
        with open(args.dot, "w") as f:
            f.write("digraph libraries {\n  rankdir=BT;\n")
            for lib in sorted(links):
                for dep, kind in sorted(links[lib].items()):
                    style = "" if kind == "public" else " [style=dashed]"
                    f.write(f'  "{lib}" -> "{dep}"{style};\n')
            f.write("}\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
