"""Result blocks in the READMEs.

Each benchmark owns one block of the project's README (and of
bench/README.md where it has one), between ``<!-- NAME:start -->`` and
``<!-- NAME:end -->``, and rewrites only that block when it writes its
results, so the README always shows the figures of the last full run.
"""

from __future__ import annotations

from pathlib import Path

HERE = Path(__file__).resolve().parent
PROJECT_README = HERE.parent / "README.md"
BENCH_README = HERE / "README.md"
RESULTS = HERE / "results"


def replace_block(readme: Path, name: str, body: str) -> bool:
    """Puts ``body`` between the block's markers; False when the file has no
    such block (then nothing is written)."""
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    text = readme.read_text()
    if start not in text or end not in text:
        return False
    head, rest = text.split(start, 1)
    _, tail = rest.split(end, 1)
    readme.write_text(head + start + "\n" + body.rstrip("\n") + "\n" + end + tail)
    return True


def is_results_dir(path: Path) -> bool:
    """Whether results written to ``path`` are the full run the READMEs show
    (a quick or scratch run writes elsewhere and leaves them alone)."""
    return path.resolve() == RESULTS.resolve()


def update_readmes(name: str, body: str) -> None:
    for readme in (PROJECT_README, BENCH_README):
        replace_block(readme, name, body)
