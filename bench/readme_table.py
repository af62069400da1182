#!/usr/bin/env python3
"""The README's performance table from consecutive runs of the bench.

    python3 bench/readme_table.py run1.json run2.json run3.json

Each file is what `./run.sh bench --json FILE` wrote. One row per figure
and comparison: the figure's value over the runs (lowest to highest), the
comparison's value, and the min, median and max over the runs of the
ratio that each run measured; for a goal, how many runs met it.
"""

import json
import statistics
import sys


def number(value):
    """A figure as the table shows it: three significant digits."""
    if value >= 100:
        return f"{value:.0f}"
    return f"{value:.3g}"


def spread(values):
    low, high = min(values), max(values)
    return number(low) if number(low) == number(high) else (
        f"{number(low)}-{number(high)}")


def ratios(values):
    return "{:.2f} / {:.2f} / {:.2f}".format(
        min(values), statistics.median(values), max(values))


def goal_text(comparisons):
    goal = comparisons[0].get("goal")
    if goal is None:
        return ""
    met = sum(1 for c in comparisons if c.get("goal_met"))
    sign = ">=" if comparisons[0].get("goal_at") == "least" else "<="
    return f"{sign} {goal:g}: met in {met} of {len(comparisons)}"


def main(paths):
    runs = []
    for path in paths:
        with open(path, encoding="utf-8") as file:
            runs.append({figure["name"]: figure for figure in json.load(file)})
    print("| figure | value | vs | its value | ratio (min / median / max)"
          " | goal |")
    print("|---|---|---|---|---|---|")
    for name in runs[0]:
        figures = [run[name] for run in runs if name in run]
        unit = figures[0]["unit"]
        value = spread([f["value"] for f in figures]) + " " + unit
        compared = figures[0].get("comparisons") or []
        if not compared:
            print(f"| {name} | {value} | | | | |")
            continue
        for index, comparison in enumerate(compared):
            same = [f["comparisons"][index] for f in figures
                    if len(f.get("comparisons") or []) > index]
            print("| {} | {} | {} | {} | {} | {} |".format(
                name if index == 0 else "", value if index == 0 else "",
                comparison["vs"], spread([c["value"] for c in same]),
                ratios([c["ratio"] for c in same]), goal_text(same)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
