#!/usr/bin/env python3
"""Times two commands in interleaved pairs, for the benchmarks.

    pairs.py RUNS RESET_FROM RESET_TO NAME_A CMD_A NAME_B CMD_B

Each pair runs A and B back to back (the order alternating from pair to pair) after copying
RESET_FROM over RESET_TO, so that drift in the machine's load reaches both alike. Three
warm-up pairs are not counted. Each command is a shell-quoted string, run without a shell
(leading NAME=VALUE words are set in its environment, as env(1) would); it must exit 0. For each command it prints the median wall time, the median CPU time (user
plus system of the child, from wait4) and the median minor page faults; then B against A
as ratios of those medians, and the median of the pairs' own wall and CPU ratios.
"""
import os
import shlex
import shutil
import statistics
import sys
import time


def split_command(text):
    words = shlex.split(text)
    env = dict(os.environ)
    while words and "=" in words[0] and not words[0].startswith("/"):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    return words, env


def run(command):
    argv, env = command
    start = time.perf_counter()
    # posix_spawn (a vfork underneath): the child's page faults are the program's own.
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_DUP2, 1, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"pairs: {argv[0]} exited with {os.waitstatus_to_exitcode(status)}")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    reset_from, reset_to = sys.argv[2], sys.argv[3]
    names = [sys.argv[4], sys.argv[6]]
    cmds = [split_command(sys.argv[5]), split_command(sys.argv[7])]
    samples = [[], []]
    for i in range(runs + 3):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        pair = [None, None]
        for k in order:
            shutil.copyfile(reset_from, reset_to)
            pair[k] = run(cmds[k])
        if i >= 3:
            for k in (0, 1):
                samples[k].append(pair[k])
    med = [[statistics.median(s[j] for s in samples[k]) for j in range(3)] for k in (0, 1)]
    for k in (0, 1):
        print(f"  {names[k]:<16} median wall {med[k][0]:7.2f} ms  CPU (user+sys) {med[k][1]:6.2f} ms"
              f"  minor faults {med[k][2]:.0f}")
    pair_wall = statistics.median(b[0] / a[0] for a, b in zip(samples[0], samples[1]))
    pair_cpu = statistics.median(b[1] / max(a[1], 1e-3) for a, b in zip(samples[0], samples[1]))
    print(f"  {names[1]} / {names[0]}: wall {med[1][0] / med[0][0]:.3f}, CPU {med[1][1] / med[0][1]:.3f}"
          f" (medians of the {runs} pairs' own ratios: wall {pair_wall:.3f}, CPU {pair_cpu:.3f})")


if __name__ == "__main__":
    main()
