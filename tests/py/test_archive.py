"""Archive files from Python: save, verify, load, the cache argument of
equation(), the golden files, and damaged files."""
import hashlib
import importlib.util
import os
import pathlib
import random
import socket
import stat
import struct
import zlib

import numpy as np
import pytest

import _vor
from _vor import Error, Level, _Options, equation, errc, load, var

import random_graph
from random_graph import NAMES, VorAlgebra

TESTS = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("update_golden", TESTS / "update_golden.py")
update_golden = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(update_golden)

# Container layout (services/include/vor/container.hpp): magic, then the header fields, the
# payload length and the payload.
MAGIC = b"vorgraph"
FORMAT, SCALAR_SIZE, DIGEST, PAYLOAD = 8, 16, 22, 42


def repack(data, payload=None, **header):
    """The file `data` with a changed payload and/or header, and a fresh checksum."""
    fields = dict(zip(
        ["format", "schema", "scalar_size", "scalar_kind", "model_nodes", "model_digest"],
        struct.unpack_from("<IIBBIQ", data, 8)))
    fields.update(header)
    payload = data[PAYLOAD:] if payload is None else payload
    return (MAGIC + struct.pack("<IIBBIQ", *fields.values())
            + struct.pack("<IQ", zlib.crc32(payload), len(payload)) + payload)


def random_equation(seed, outputs=1):
    def model():
        results = random_graph.build(seed, VorAlgebra(_vor), NAMES, outputs=max(outputs, 1))
        return results[0] if outputs == 1 else results
    return equation(model)


def results(eq, rng):
    """Every entry point's result at a batch of 11 points and at one point."""
    s = eq.arity
    x, v = rng.uniform(-2, 2, (s, 11)), rng.uniform(-1, 1, (s, 11))
    w = rng.uniform(-1, 1, (eq.outputs, 11))
    out = [eq(x), *eq.jacobian(x), eq.gradient(x), *eq.jvp(v, x), *eq.vjp(w, x)]
    out += [*eq.hessian(x[:, 0])]
    if eq.outputs == 1:
        out += [*eq.hessian(x), *eq.hvp(v, x)]
    return [np.asarray(r, dtype=float) for r in out]


def assert_same_bits(a, b):
    assert len(a) == len(b)
    for left, right in zip(a, b):
        assert left.shape == right.shape and left.tobytes() == right.tobytes()


@pytest.mark.parametrize("seed,outputs", [(0, 1), (1, 1), (2, 3), (3, 3), (4, 1)])
def test_load_evaluates_to_the_same_bits(tmp_path, seed, outputs):
    eq = random_equation(seed, outputs)
    path = tmp_path / "eq.vorgraph"
    eq.save(path)
    loaded = load(path)
    assert loaded.loaded and not eq.loaded
    assert (loaded.symbols, loaded.outputs, loaded.arity) == (eq.symbols, eq.outputs, eq.arity)
    assert loaded.hessian_colors == eq.hessian_colors
    assert_same_bits(results(loaded, np.random.default_rng(seed)),
                     results(eq, np.random.default_rng(seed)))
    assert loaded.nodes(_vor.Want.HESSIAN) == eq.nodes(_vor.Want.HESSIAN)
    loaded.verify(path)


def test_verify_accepts_its_own_file_and_refuses_another_model(tmp_path):
    path = tmp_path / "f.vorgraph"
    eq = equation(lambda: var("x") * 2.0 + var("y"))
    assert eq.save(path) is None
    assert eq.verify(path) is None
    for other in (lambda: var("x") * 3.0 + var("y"),     # one constant differs
                  lambda: var("x") * 2.0 + var("z"),     # one symbol differs
                  lambda: [var("x") * 2.0 + var("y"), var("x")]):  # another output
        with pytest.raises(Error) as caught:
            equation(other).verify(path)
        assert caught.value.code is errc.archive_mismatch


def test_saving_builds_the_jacobian_and_keeps_the_hessians_that_exist(tmp_path):
    """Saving builds the Jacobian plan only; Hessian plans are written once a
    result built them. Either file loads to the bits of the equation."""
    eq = random_equation(5)
    first, second = tmp_path / "first.vorgraph", tmp_path / "second.vorgraph"
    eq.save(first)
    point = np.linspace(0.1, 0.5, eq.arity)
    eq.hvp(point, point), eq.jvp(point, point), eq.vjp([1.0], point)
    eq.hessian(point)
    eq.save(second)
    assert len(first.read_bytes()) < len(second.read_bytes())
    eq.verify(first)
    load(first).verify(second)
    for path in (first, second):
        assert_same_bits(results(load(path), np.random.default_rng(2)),
                         results(eq, np.random.default_rng(2)))
    third = tmp_path / "third.vorgraph"
    eq.hessian(point, weights=[2.0])  # the weighted plan adds nodes, not plans
    eq.save(third)
    load(third).verify(first)


def test_load_keeps_options_and_remember(tmp_path):
    path = tmp_path / "f.vorgraph"
    eq = equation("x * y")
    options = _Options()
    options.contract, options.lanes, options.opt_level = False, 4, Level.O3
    options.device, options.cache_dir = "gpu", "/somewhere"  # not stored
    eq._options = options
    eq.save(path)
    loaded = load(path, remember=True)
    expected = _Options()
    expected.contract, expected.lanes, expected.opt_level = False, 4, Level.O3
    assert loaded._options == expected
    assert load(path, True).loaded


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_paths_of_every_kind(tmp_path, kind):
    path = kind(os.fsencode(tmp_path / "f.vorgraph") if kind is bytes else tmp_path / "f.vorgraph")
    eq = equation(lambda: var("x") + 1.0)
    eq.save(path)
    eq.verify(path)
    assert load(path).loaded
    assert equation(lambda: var("x") + 1.0, cache=path).loaded


def test_a_path_of_another_type_is_a_type_error(tmp_path):
    eq = equation("x")
    for call in (lambda: eq.save(3), lambda: load(None), lambda: equation("x", cache=3)):
        with pytest.raises(TypeError):
            call()


def _damaged(good):
    return {
        "missing": None,
        "directory": "dir",
        "empty": b"",
        "not an archive": b"just some text, long enough to hold a container header",
        "truncated": good[:-3],
        "flipped payload byte": good[:60] + bytes([good[60] ^ 0x10]) + good[61:],
        "format 2": repack(good, format=2),
        "scalar_size 4": repack(good, scalar_size=4),
        "byte after the record": repack(good, good[PAYLOAD:] + b"\0"),
        "another digest": repack(good, model_digest=1),
    }


LOAD_ERRORS = {
    "missing": errc.archive_io, "directory": errc.archive_io, "empty": errc.archive_corrupt,
    "not an archive": errc.bad_archive, "truncated": errc.archive_corrupt,
    "flipped payload byte": errc.archive_corrupt, "format 2": errc.bad_archive,
    "scalar_size 4": errc.bad_archive, "byte after the record": errc.archive_corrupt,
    "another digest": errc.archive_corrupt,
}


def _write(tmp_path, name, content):
    path = tmp_path / name.replace(" ", "_")
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    return path


@pytest.mark.parametrize("case", list(LOAD_ERRORS))
def test_damaged_files_refuse_with_their_code(tmp_path, case):
    model = lambda: var("x") * var("y")  # noqa: E731
    good_path = tmp_path / "good.vorgraph"
    equation(model).save(good_path)
    path = _write(tmp_path, case, _damaged(good_path.read_bytes())[case])
    eq = equation(model)
    for read in (load, eq.verify):
        with pytest.raises(Error) as caught:
            read(path)
        assert caught.value.code is LOAD_ERRORS[case]
    # The same file given as a cache is a miss: rebuilt, and replaced when it can be.
    cached = equation(model, cache=path)
    assert not cached.loaded
    if case != "directory":
        assert equation(model, cache=path).loaded


def test_a_failed_save_raises_and_leaves_the_old_file(tmp_path):
    with pytest.raises(Error) as caught:
        equation("x").save(tmp_path / "no such folder" / "f.vorgraph")
    assert caught.value.code is errc.archive_io
    folder = tmp_path / "a folder"
    folder.mkdir()
    with pytest.raises(Error):
        equation("x").save(folder)
    assert folder.is_dir()


def _special_files(tmp_path):
    """Things at a path that are not regular files, by name; a device node only as root."""
    made = {}
    os.mkfifo(tmp_path / "fifo")
    made["fifo"] = tmp_path / "fifo"
    (tmp_path / "folder").mkdir()
    made["folder"] = tmp_path / "folder"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "socket"))
    made["socket"] = tmp_path / "socket"
    try:
        os.mknod(tmp_path / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        made["device"] = tmp_path / "null"
    except PermissionError:
        pass
    for name in list(made):
        os.symlink(made[name], tmp_path / f"link to {name}")
        made[f"link to {name}"] = tmp_path / f"link to {name}"
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling link")
    made["dangling link"] = tmp_path / "dangling link"
    return made, listener


def test_only_regular_files_are_replaced(tmp_path):
    made, listener = _special_files(tmp_path)
    before = {name: (os.lstat(path).st_mode, os.lstat(path).st_ino) for name, path in made.items()}
    for name, path in made.items():
        with pytest.raises(Error) as caught:
            equation("x * y").save(path)
        assert caught.value.code is errc.archive_io, name
        eq = equation("x * y", cache=path)  # an unwritable cache is no error
        assert not eq.loaded and eq([2.0, 3.0]) == 6.0
    listener.close()
    after = {name: (os.lstat(path).st_mode, os.lstat(path).st_ino) for name, path in made.items()}
    assert after == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".tmp") == []


def test_a_link_to_a_regular_file_replaces_the_file_and_keeps_the_link(tmp_path):
    target, link = tmp_path / "real.vorgraph", tmp_path / "link.vorgraph"
    target.write_bytes(b"old")
    link.symlink_to(target)
    equation("x * y").save(link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert load(target)([2.0, 3.0]) == 6.0
    assert equation("x * y", cache=link).loaded


def test_a_file_longer_than_its_header_promises_is_refused_unread(tmp_path):
    path = tmp_path / "f.vorgraph"
    equation("x * y").save(path)
    with open(path, "r+b") as f:
        f.truncate(1 << 40)  # a sparse terabyte after the payload
    with pytest.raises(Error) as caught:
        load(path)
    assert caught.value.code is errc.archive_corrupt


def test_cache_writes_then_reuses_then_replaces(tmp_path):
    path = tmp_path / "cache.vorgraph"

    def model():
        """a documented model"""
        return var("y") * _vor.sin(var("x"))

    first = equation(model, cache=path)
    assert not first.loaded and path.exists()
    written = path.read_bytes()
    second = equation(model, cache=path)
    assert second.loaded and second.__name__ == "model" and second.__doc__ == "a documented model"
    assert path.read_bytes() == written
    point = [0.3, 1.2]
    assert_same_bits([np.asarray(r) for r in second.hessian(point)],
                     [np.asarray(r) for r in first.hessian(point)])

    other = equation(lambda: var("y") * _vor.cos(var("x")), cache=path, remember=True)
    assert not other.loaded and path.read_bytes() != written
    assert equation(lambda: var("y") * _vor.cos(var("x")), cache=path).loaded
    # Texts take the same road.
    assert not equation(["x * y", "x"], cache=path).loaded
    assert equation(["x * y", "x"], cache=path).loaded


def test_a_cache_hit_is_the_record_at_the_stage_the_file_was_written(tmp_path):
    """A file save() wrote before any Hessian (the Jacobian plan alone) and one
    written after the Hessians were built are both the equation's record, so
    both are cache hits; a miss writes every plan."""
    def model():
        x, y, z = var("x"), var("y"), var("z")
        return [x * y * z, _vor.exp(y) + z * z, x / y]

    point = [0.4, 1.3, -0.7]
    path = tmp_path / "cache.vorgraph"
    fresh = equation(model)
    fresh.save(path)
    jacobian_only = path.read_bytes()
    hit = equation(model, cache=path)
    assert hit.loaded and path.read_bytes() == jacobian_only
    assert_same_bits([np.asarray(r) for r in hit.jacobian(point)],
                     [np.asarray(r) for r in fresh.jacobian(point)])
    fresh.hessian(point)
    fresh.save(path)
    with_hessians = path.read_bytes()
    assert len(with_hessians) > len(jacobian_only)
    hit = equation(model, cache=path)
    assert hit.loaded and path.read_bytes() == with_hessians
    assert_same_bits([np.asarray(r) for r in hit.hessian(point)],
                     [np.asarray(r) for r in fresh.hessian(point)])
    path.unlink()
    assert not equation(model, cache=path).loaded
    assert path.read_bytes() == with_hessians  # the miss wrote the Hessian plans too


def test_an_unwritable_cache_is_ignored(tmp_path):
    path = tmp_path / "missing folder" / "cache.vorgraph"
    eq = equation("x * y", cache=path)
    assert not eq.loaded and not path.exists()
    assert eq.hessian([1.0, 2.0])[2].tolist() == [[0.0, 1.0], [1.0, 0.0]]


def _plan_vectors(data):
    """Offsets of the u32 node lists in an archive's plans: the Jacobian's
    `partial` and output 0's Hessian `compressed`, each as (count, first)."""
    at = PAYLOAD

    def u64():
        nonlocal at
        at += 8
        return struct.unpack_from("<Q", data, at - 8)[0]

    def skip(size):
        nonlocal at
        count = u64()
        start = at
        at += count * size
        return count, start

    for _ in range(3):                # operation labels, symbols, parameters
        for _ in range(u64()):
            length = u64()
            at += length
    skip(25)                          # nodes
    skip(4)                           # roots
    skip(4)                           # jacobian.value
    vectors = {"jacobian": skip(4)}   # jacobian.partial
    skip(8), skip(4)                  # pattern.rowptr, pattern.col
    at += 8 + 4                       # pattern.columns, jacobian.zero
    u64()                             # the number of Hessian plans
    at += 4                           # value
    skip(4)                           # support
    skip(4)                           # partial
    vectors["hessian"] = skip(4)      # compressed
    return vectors


@pytest.mark.parametrize("part", ["jacobian", "hessian"])
def test_a_cache_whose_plans_differ_from_the_models_is_rewritten(tmp_path, part):
    def model():
        x, y = var("x"), var("y")
        return [x * x * y + y ** 3, x * y]

    path = tmp_path / "cache.vorgraph"
    eq = equation(model, cache=path)
    good = path.read_bytes()
    # Two different entries of the plan swapped, the checksum repaired: the
    # model part is untouched, so only the plans can tell.
    count, first = _plan_vectors(good)[part]
    entries = list(struct.unpack_from(f"<{count}I", good, first))
    i, j = next((i, j) for i in range(count) for j in range(i + 1, count)
                if entries[i] != entries[j])
    entries[i], entries[j] = entries[j], entries[i]
    forged = bytearray(good)
    struct.pack_into(f"<{count}I", forged, first, *entries)
    forged = repack(bytes(forged), bytes(forged[PAYLOAD:]))
    path.write_bytes(forged)
    point = [0.5, 2.0]
    wrong = load(path)  # a valid file: load() cannot tell, its results are permuted
    assert not all(np.array_equal(a, b) for a, b in zip(
        [*wrong.jacobian(point), *wrong.hessian(point)], [*eq.jacobian(point), *eq.hessian(point)]))

    cached = equation(model, cache=path)
    assert not cached.loaded
    assert_same_bits([np.asarray(r) for r in cached.hessian(point)],
                     [np.asarray(r) for r in eq.hessian(point)])
    assert_same_bits([np.asarray(r) for r in cached.jacobian(point)],
                     [np.asarray(r) for r in eq.jacobian(point)])
    assert path.read_bytes() == good
    assert equation(model, cache=path).loaded


@pytest.mark.parametrize("name", list(update_golden.GOLDEN))
def test_golden_files(tmp_path, name):
    golden = TESTS / "golden" / f"{name}.vorgraph"
    eq = update_golden.build(name)
    path = tmp_path / "fresh.vorgraph"
    eq.save(path)
    assert path.read_bytes() == golden.read_bytes(), (
        "archive bytes changed: if intended, run tests/update_golden.py and review the diff")
    loaded = load(golden)
    assert loaded._options == eq._options
    loaded.save(path)  # the plans read from the file are written back unchanged
    assert path.read_bytes() == golden.read_bytes()
    assert_same_bits(results(loaded, np.random.default_rng(1)),
                     results(eq, np.random.default_rng(1)))


def stored_results(eq):
    """The results a file's own plans give (values, Jacobian, gradient and the
    Hessians), at seeded points: nothing built after loading enters them."""
    x = np.random.default_rng(3).uniform(-2, 2, (eq.arity, 11))
    out = [eq(x), *eq.jacobian(x), eq.gradient(x), *eq.hessian(x[:, 0])]
    if eq.outputs == 1:
        out += [*eq.hessian(x)]
    digest = hashlib.sha256()
    for part in out:
        part = np.asarray(part, dtype=float)
        digest.update(repr(part.shape).encode() + part.tobytes())
    return digest.hexdigest()


# The digests of stored_results of each format 3 file as the build that
# wrote those files evaluated them (this branch's first commit gives the same
# bits for them): recorded once, never regenerated.
FORMAT3_RESULTS = dict(line.split() for line in
                       (TESTS / "golden" / "format3" / "results.sha256").read_text().splitlines())


@pytest.mark.parametrize("name", list(update_golden.GOLDEN))
def test_format3_files_load_to_the_same_bits_and_verify(tmp_path, name):
    """Files of the previous layout (one partial and colouring column per
    symbol in every Hessian plan) load into the support layout, evaluate to
    the bits they gave when written, verify, and are written back in the
    current format with the same plans."""
    old = TESTS / "golden" / "format3" / f"{name}.vorgraph"
    assert struct.unpack_from("<I", old.read_bytes(), 8)[0] == 3
    eq = update_golden.build(name)
    loaded = load(old)
    assert loaded.loaded and loaded._options == eq._options
    eq.verify(old)
    assert stored_results(loaded) == FORMAT3_RESULTS[name]
    # Written back in the current format, with the plans it read.
    new = tmp_path / "new.vorgraph"
    loaded.save(new)
    assert struct.unpack_from("<I", new.read_bytes(), 8)[0] == 4
    eq.verify(new)
    assert stored_results(load(new)) == FORMAT3_RESULTS[name]


# Files of the current format written while every plan after the Jacobian
# was built in one chain over the nodes of the plans before it (so their
# Hessian plans hold product-plan nodes too), with the digests of
# stored_results as the build that wrote them evaluated them.
CHAINED_RESULTS = dict(line.split() for line in
                       (TESTS / "golden" / "chained_plans" / "results.sha256").read_text().splitlines())


@pytest.mark.parametrize("name", list(update_golden.GOLDEN))
def test_files_with_chained_plans_load_to_the_same_bits_and_verify(tmp_path, name):
    old = TESTS / "golden" / "chained_plans" / f"{name}.vorgraph"
    loaded = load(old)
    assert loaded.loaded
    update_golden.build(name).verify(old)
    assert stored_results(loaded) == CHAINED_RESULTS[name]
    again = tmp_path / "again.vorgraph"
    loaded.save(again)  # the plans read from the file are written back unchanged
    assert again.read_bytes() == old.read_bytes()


ARCHIVE_CODES = {errc.bad_archive, errc.archive_corrupt}


def test_mutated_files_refuse_or_evaluate(tmp_path):
    """Seeded damage behind a fresh checksum: each file refuses with an archive
    code, or loads into an equation that evaluates every entry point."""
    seed = 8128
    rng = random.Random(seed)
    eq = random_equation(6)
    good_path = tmp_path / "good.vorgraph"
    eq.save(good_path)
    good = good_path.read_bytes()
    payload = good[PAYLOAD:]
    path = tmp_path / "mutated.vorgraph"
    loaded = 0
    for round_ in range(300):
        damaged = bytearray(payload)
        if round_ % 5 == 4:
            del damaged[rng.randrange(len(damaged)):]
        else:
            for _ in range(rng.randint(1, 4)):
                damaged[rng.randrange(len(damaged))] ^= rng.randint(1, 255)
        path.write_bytes(repack(good, bytes(damaged)))
        try:
            mutated = load(path)
        except Error as error:
            assert error.code in ARCHIVE_CODES, f"seed {seed} round {round_}"
            continue
        loaded += 1
        results(mutated, np.random.default_rng(round_))
    assert loaded > 0


def test_symbol_names_beyond_ascii_round_trip(tmp_path):
    # Archives hold symbol names as UTF-8 and the reader checks that they
    # are well formed (a damaged name is archive_corrupt): every name a
    # model can give comes back.
    names = ["x", "\u00e9t\u00e9", "\u03b1\u2080", "\U0001d465"]
    eq = equation(lambda: sum(var(n) * (k + 1) for k, n in enumerate(names)))
    eq.save(tmp_path / "f.vorgraph")
    back = load(tmp_path / "f.vorgraph")
    assert back.symbols == eq.symbols == sorted(names, key=lambda n: n.encode())
    assert back([1.0, 2.0, 3.0, 4.0]) == eq([1.0, 2.0, 3.0, 4.0])
