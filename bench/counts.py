#!/usr/bin/env python3
"""Instructions per pixel of every kernel as qemu executes them, and llvm-mca's cycles for
aarch64's block loops, printed as Markdown tables.

  counts.py arm PLUGIN ROWS_JSON CALLS_ARM        NEON against the scalar kernels
  counts.py x86 PLUGIN ROWS_JSON CALLS OLD NEW    module OLD against NEW on qemu's x86 CPU models

CALLS* is pallemo_calls of that architecture, PLUGIN pallemo_qemu_count.so, ROWS_JSON the shapes
pallemo_calls wrote. A kernel's count is that of CALLS2 calls less that of CALLS1 calls, on the
benchmark's 1920-pixel window, over (CALLS2 - CALLS1) * 1920 pixels: what the program does besides
the calls cancels out.

The cycles: llvm-mca over the instructions of the translated blocks that ran once per block of
16 pixels in a NEON call on random rows, in address order: the path a block of pixels takes
through the kernel's loop when every block needs computing ("niti" on random rows also stores
scattered pixels one by one, in blocks that run more or less often and are left out)."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

from table import kernel_order, markdown

CALLS1, CALLS2 = 16, 32
ROW = 1920
X86_MODELS = [("qemu64", "sse2"), ("Nehalem", "ssse3"), ("Haswell", "avx2")]
MCA_CPUS = ["neoverse-n2", "apple-m1"]
NEON_BLOCK = 16  # pixels a NEON vector takes


def kernels(rows_json):
    """(op, func, layout, rows) of every kernel the benchmark times."""
    with open(rows_json) as f:
        rows = json.load(f)
    return sorted(((op, func, s["name"], kind) for op in ("blend", "merge") for func in ("niti", "gray")
                   for s in rows["shapes"] for kind in rows["rows"]), key=kernel_order)


def blocks(qemu, plugin, calls_program, target, kernel, calls):
    """{(address, instructions): (executions, hex bytes)} of one run of pallemo_calls."""
    with tempfile.NamedTemporaryFile(suffix=".txt") as out:
        # Quiet unless it fails: qemu warns of every CPU feature of a model that it does not emulate.
        run = subprocess.run(qemu + ["-plugin", f"{plugin},out={out.name}", calls_program, "call", target, *kernel,
                                     str(calls)], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{' '.join(run.args)}: exit {run.returncode}\n{run.stderr}")
        found = {}
        for line in out.read().decode().split("\n"):
            if line:
                vaddr, insns, execs, code = line.split()
                found[(int(vaddr, 16), int(insns))] = (int(execs), code)
        return found


def count(qemu, plugin, calls_program, target, kernel):
    """Instructions per pixel of a kernel, and the executions per call of each block it ran."""
    before, after = (blocks(qemu, plugin, calls_program, target, kernel, n) for n in (CALLS1, CALLS2))
    per_call = {key: ((execs - before.get(key, (0,))[0]) / (CALLS2 - CALLS1), code)
                for key, (execs, code) in after.items() if execs != before.get(key, (0,))[0]}
    total = sum(insns * execs for (_, insns), (execs, _) in per_call.items())
    return total / ROW, per_call


def block_loop(per_call, width):
    """The aarch64 instructions, as llvm-mc disassembles them, of the blocks that ran once per
    block of `width` pixels, in address order."""
    words = {}
    for (vaddr, insns), (execs, code) in per_call.items():
        if abs(execs - ROW / width) <= 0.05 * ROW / width:
            for i in range(insns):
                words[vaddr + 4 * i] = code[8 * i:8 * i + 8]
    text = "\n".join(" ".join("0x" + w[j:j + 2] for j in range(0, 8, 2)) for _, w in sorted(words.items()))
    return subprocess.run(["llvm-mc-16", "--disassemble", "-triple=aarch64"], input=text, capture_output=True,
                          text=True, check=True).stdout


def mca_cycles(asm, cpu, width):
    """llvm-mca's cycles per pixel for a loop body of `width` pixels."""
    out = subprocess.run(["llvm-mca-16", "-mtriple=aarch64", f"-mcpu={cpu}", "-iterations=200"], input=asm,
                         capture_output=True, text=True, check=True).stdout
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", out).group(1))
    return cycles / 200 / width


def parallel(jobs):
    """The results of zero-argument callables, run on half this process's cores."""
    workers = max(1, len(os.sched_getaffinity(0)) // 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda job: job(), jobs))


def arm(plugin, rows_json, calls_program):
    qemu = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
    ks = kernels(rows_json)
    results = parallel([lambda k=k, t=t: count(qemu, plugin, calls_program, t, k) for k in ks for t in ("c", "neon")])
    print("qemu-aarch64 7.2 (no Arm CPU here): instructions per pixel executed in one 1920-pixel call; "
          "cycles per pixel from llvm-mca for the block loop on random rows\n")
    rows = []
    for i, k in enumerate(ks):
        (c, _), (neon, neon_blocks) = results[2 * i], results[2 * i + 1]
        cycles = ["-"] * len(MCA_CPUS)
        if k[3] == "random":
            loop = block_loop(neon_blocks, NEON_BLOCK)
            cycles = [f"{mca_cycles(loop, cpu, NEON_BLOCK):.2f}" for cpu in MCA_CPUS]
        rows.append([f"{k[0]} {k[1]}", k[2], k[3], f"{c:.1f}", f"{neon:.2f}", f"{c / neon:.1f}x", *cycles])
    print(markdown(["kernel", "layout", "rows", "c insns/px", "NEON insns/px", "c / NEON",
                    *(f"{cpu} cycles/px" for cpu in MCA_CPUS)], rows))


def x86(plugin, rows_json, calls_program, old, new):
    ks = kernels(rows_json)
    runs = [(k, model, module) for k in ks for model, _ in X86_MODELS for module in (old, new)]
    results = parallel([lambda r=r: count(["qemu-x86_64", "-cpu", r[1]], plugin, calls_program,
                                          os.path.abspath(r[2]), r[0])[0] for r in runs])
    got = {r[:3]: n for r, n in zip(runs, results)}
    print(f"qemu-x86_64 7.2: instructions per pixel of the exports' path, old = {old}, new = {new}\n")
    header, rows, rises = ["kernel", "layout", "rows"], [], []
    for model, isa in X86_MODELS:
        header += [f"{isa} ({model}) old", "new", "change"]
    for k in ks:
        row = [f"{k[0]} {k[1]}", k[2], k[3]]
        for model, isa in X86_MODELS:
            a, b = got[(k, model, old)], got[(k, model, new)]
            row += [f"{a:.2f}", f"{b:.2f}", f"{100 * (b - a) / a:+.0f}%"]
            if b > 1.05 * a:
                rises.append(f"{' '.join(k)} on {isa}: {a:.2f} -> {b:.2f}")
        rows.append(row)
    print(markdown(header, rows))
    print("\nRose by more than 5%: " + ("; ".join(rises) if rises else "none"))


if __name__ == "__main__":
    modes = {"arm": (arm, 3), "x86": (x86, 5)}
    if len(sys.argv) < 2 or sys.argv[1] not in modes or len(sys.argv) != 2 + modes[sys.argv[1]][1]:
        sys.exit(__doc__)
    modes[sys.argv[1]][0](*sys.argv[2:])
