"""The tables that other code reads instead of repeating facts: the methods,
the file formats, the commands, and the one place error lines are made."""

from __future__ import annotations

import errno
import re
import sys
import typing
from pathlib import Path

import numpy as np
import pytest

import _quillmere
import quillmere
from quillmere import _native, cli
from quillmere.errors import UserError, one_line, require
from quillmere.files.formats import FORMATS, SeriesToWrite, all_suffixes, file_kind, read_table, write_series
from quillmere.streams.methods import METHOD_TABLE, METHODS, Drive, method_by_mode, method_named, or_list

N = 300


def _series() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(21)
    ts = 1_650_000_000_000_000_000 + np.cumsum(rng.integers(1_000, 9_000, N)).astype(np.int64)
    vs = np.cumsum(rng.normal(0.0, 1.0, N))
    return ts, vs


def _help_text(argv: list[str], capsys: pytest.CaptureFixture[str]) -> str:
    with pytest.raises(SystemExit):
        cli.main(argv)
    return " ".join(capsys.readouterr().out.split())


# ------------------------------------------------------------ methods


def test_the_method_names_are_indexed_by_mode_byte_and_match_the_method_type():
    assert [spec.mode for spec in METHOD_TABLE] == sorted({spec.mode for spec in METHOD_TABLE})
    assert tuple(spec.name for spec in sorted(METHOD_TABLE, key=lambda s: s.mode)) == METHODS
    assert set(typing.get_args(quillmere.Method)) == set(METHODS)
    for spec in METHOD_TABLE:
        assert METHODS[spec.mode] == spec.name
        assert method_by_mode(spec.mode) is spec is method_named(spec.name)
        assert spec.searched in {s.name for s in spec.settings}
        assert spec.required and all(s.required for s in spec.settings[: len(spec.required)])
    assert method_by_mode(len(METHOD_TABLE) + 7) is None


@pytest.mark.parametrize("spec", METHOD_TABLE, ids=lambda s: s.name)
def test_each_row_runs_its_own_compiled_function_and_writes_its_mode_byte(spec):
    ts, vs = _series()
    # A middling setting of the kind the row searches.
    epsilon, n_out = (0.0, N // 5) if spec.drive is Drive.COUNT else (0.5, 0)
    data, stats = spec.run(ts, vs, epsilon, n_out)
    arguments = {"epsilon": epsilon, "n_out": n_out}
    plain = spec.compress_function(ts, vs, *(arguments[name] for name in spec.arguments))
    assert data == plain
    # Every mode reaches the core through _native, byte for byte; the
    # methods _quillmere has run its functions themselves.
    assert (data, stats) == _native.compress(ts, vs, spec.mode, epsilon, n_out)
    if spec.in_extension:
        assert spec.compress_function is getattr(_quillmere, f"compress_{spec.name}")
        assert spec.stats_function is getattr(_quillmere, f"compress_{spec.name}_stats")
    header = quillmere.read_header(data)
    assert (header.mode, header.method) == (spec.mode, spec.name)
    assert stats["bytes_compressed"] == len(data)
    # compress() accepts exactly the settings the row names.
    result = quillmere.compress(ts, vs, spec.name, **{s.name: arguments[s.name] for s in spec.settings})
    assert result.data == data and result.method == spec.name


def test_an_unknown_method_is_refused_naming_every_row():
    with pytest.raises(ValueError) as refused:
        quillmere.compress([0, 1], [0.0, 1.0], "no-such-method", n_out=2)
    assert str(refused.value) == f"quillmere: unknown method 'no-such-method' (use {or_list(METHODS)})"
    assert all(name in str(refused.value) for name in METHODS)


def test_the_command_line_offers_every_row_with_its_help(capsys):
    text = _help_text(["compress", "--help"], capsys)
    assert "--method {" + ",".join(METHODS) + "}" in text
    for spec in METHOD_TABLE:
        assert f"{spec.name}: {spec.summary}" in text
        for setting in spec.settings:
            assert setting.flag in text and setting.help in text
    plot_help = _help_text(["plot", "--help"], capsys)
    assert all(spec.summary in plot_help for spec in METHOD_TABLE)


# ------------------------------------------------------------ file formats


def test_every_suffix_belongs_to_exactly_one_format_and_the_unknown_message_lists_them_all():
    suffixes = all_suffixes()
    assert len(set(suffixes)) == len(suffixes)
    for fmt in FORMATS:
        for suffix in fmt.suffixes:
            assert file_kind(Path("a" + suffix.upper())) == fmt.name
    with pytest.raises(UserError) as refused:
        file_kind(Path("data.json"))
    message = str(refused.value)
    assert message.startswith("data.json: unknown file type (use ") and message.endswith(")")
    listed = message.removeprefix("data.json: unknown file type (use ").removesuffix(")")
    assert listed.replace(" or ", ", ").split(", ") == list(suffixes)


def test_the_format_choices_are_the_registered_suffixes(capsys):
    text = _help_text(["decompress", "--help"], capsys)
    choices = ",".join(s.removeprefix(".") for s in all_suffixes())
    assert "--format {" + choices + "}" in text


@pytest.mark.parametrize("suffix", all_suffixes())
@pytest.mark.parametrize("iso", [False, True])
def test_every_registered_suffix_writes_a_file_its_reader_reads_back_exactly(tmp_path, suffix, iso):
    ts, vs = _series()
    target = tmp_path / f"out{suffix}"
    write_series(target, SeriesToWrite(ts, vs, "when", "level", iso))
    assert sorted(p.name for p in tmp_path.iterdir()) == [target.name]  # no temporary left
    table = read_table(target)
    assert table.names == ["when", "level"]
    assert table.times("when").tolist() == ts.tolist()
    assert table.values("level").tolist() == vs.tolist()
    if suffix == ".tsv":
        assert target.read_text().splitlines()[0] == "when\tlevel"


@pytest.mark.parametrize("fmt", [f for f in FORMATS if f.extra], ids=lambda f: f.name)
def test_a_format_whose_extra_is_missing_names_the_extra_in_one_line(tmp_path, capsys, monkeypatch, fmt):
    ts, vs = _series()
    stream = tmp_path / "s.qlmr"
    stream.write_bytes(quillmere.compress_vw(ts, vs, 30))
    existing = tmp_path / f"in{fmt.suffixes[0]}"
    existing.write_bytes(b"whatever is here is never read")
    for module in fmt.modules:
        monkeypatch.setitem(sys.modules, module, None)
    expected = f"pip install 'quillmere[{fmt.extra}]'"
    for argv in (
        ["decompress", str(stream), "-o", str(tmp_path / f"out{fmt.suffixes[0]}")],
        ["compress", str(existing), "-o", str(tmp_path / "t.qlmr")],
    ):
        code = cli.main(argv)
        err = capsys.readouterr().err
        assert code == 1 and err.count("\n") == 1, err
        assert err.startswith("quillmere: ") and expected in err and f"{fmt.title} files" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == [existing.name, "s.qlmr"]


# ------------------------------------------------------------ commands and errors


def test_each_registered_command_is_a_subcommand_with_its_own_handler(capsys):
    text = _help_text(["--help"], capsys)
    for command in cli.COMMANDS:
        assert command.NAME in text
        args = cli.build_parser().parse_args([command.NAME, "x"])
        assert args.func is command.run


LINES = [
    (
        "user error without the prefix",
        UserError("a.csv: no such file"),
        None,
        "quillmere: a.csv: no such file",
    ),
    (
        "user error with it",
        UserError("quillmere: a.csv: no such file"),
        None,
        "quillmere: a.csv: no such file",
    ),
    (
        "library message over lines",
        ValueError("quillmere: non-finite\n  value at index 3"),
        "s.csv",
        "quillmere: s.csv: non-finite value at index 3",
    ),
    (
        "system error with a file",
        OSError(errno.ENOSPC, "No space left on device", "out.csv"),
        None,
        "quillmere: out.csv: No space left on device",
    ),
    ("system error without one", OSError("pipe closed"), None, "quillmere: pipe closed"),
]


@pytest.mark.parametrize("error, context, line", [c[1:] for c in LINES], ids=[c[0] for c in LINES])
def test_one_line_puts_the_prefix_exactly_once(error, context, line):
    assert one_line(error, context) == line


def test_require_names_the_extra_and_keeps_the_library_message(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ModuleNotFoundError) as missing:
        require("tqdm", "progress", "a progress bar")
    assert str(missing.value) == (
        "quillmere: a progress bar needs tqdm; install it with: pip install 'quillmere[progress]'"
    )
    assert one_line(missing.value) == str(missing.value)


# ------------------------------------------------------------ one place per method

REPO = Path(__file__).resolve().parents[2]
# Where a method is named on purpose: its row, its step in the core's table,
# and the bindings of _quillmere's fixed functions, one per method.
NAMING_METHODS = {
    REPO / "python" / "quillmere" / "streams" / "methods.py",
    REPO / "core" / "src" / "simplification.cpp",
    REPO / "python" / "register_compress.cpp",
}


def test_no_code_outside_the_tables_names_a_method_or_its_mode():
    names = "|".join(re.escape(name) for name in METHODS)
    quoted = re.compile(rf"""["']({names})["']""")
    # A mode written as a number (mode=3, MODE = 3) or an enumerator picked by name.
    numbered = re.compile(r"\bmode\s*[=:]=?\s*\d|_MODE\s*=\s*\d", re.IGNORECASE)
    enumerator = re.compile(r"SimplifyMode::[A-Z]")
    sources = [
        *(REPO / "python" / "quillmere").rglob("*.py"),
        *(REPO / "core" / "src").glob("*.cpp"),
        *(REPO / "python").glob("*.cpp"),
    ]
    found = []
    for path in sources:
        if path in NAMING_METHODS:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if quoted.search(line) or numbered.search(line) or enumerator.search(line):
                found.append(f"{path.relative_to(REPO)}:{number}: {line.strip()}")
    assert found == []


def test_no_text_lists_the_formats_by_hand():
    """Messages, help and the README name the formats through the registry,
    so that a new one reaches every list of them: a line that names three
    formats (or all of them) is a list written by hand."""
    titles = {fmt.title for fmt in FORMATS}
    enough = min(3, len(titles))
    sources = [REPO / "README.md", REPO / "CONTRIBUTING.md", *(REPO / "python" / "quillmere").rglob("*.py")]
    found = []
    for path in sources:
        if path.name == "formats.py":
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if sum(bool(re.search(rf"\b{re.escape(title)}\b", line)) for title in titles) >= enough:
                found.append(f"{path.relative_to(REPO)}:{number}: {line.strip()[:100]}")
    assert found == []
