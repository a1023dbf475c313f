"""Files others may reach: the archive writer's temporaries are never open
to another user, and the kernel object cache (cache_dir) resists folders and
entries others control: the setter refuses a folder that is not this user's
alone, such a folder is never read or written when it reaches an equation
another way (a pickle), a FIFO at an entry's name does not hang a
compilation, and an entry claiming a huge object is rebuilt. Compilations
that could hang or abort run in child processes with a time limit."""
import os
import pickle
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _vor
from _vor import Backend, _Options, equation, var

NOBODY = 65534

CHILD = textwrap.dedent("""
    import sys, _vor
    from _vor import equation, var, _Options, Backend
    eq = equation(lambda: var("x") * _vor.sin(var("y")) + _vor.exp(var("x") / var("y")))
    o = _Options(); o.backend = Backend.COMPILE; o.cache_dir = sys.argv[1]
    eq._options = o
    print(repr(eq.jacobian([0.5, 2.0])[1].tolist()), eq.uses_kernel)
""")


def compile_in_child(cache):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", CHILD, str(cache)], env=env, timeout=120,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def _folders(tmp_path):
    made = {}
    for name, mode in (("world writable", 0o777), ("sticky world writable", 0o1777),
                       ("group writable", 0o770)):
        made[name] = tmp_path / name
        made[name].mkdir()
        os.chmod(made[name], mode)
    (tmp_path / "private").mkdir(mode=0o700)
    made["link to a private folder"] = tmp_path / "link"
    made["link to a private folder"].symlink_to(tmp_path / "private")
    made["a file"] = tmp_path / "file"
    made["a file"].write_bytes(b"")
    if os.geteuid() == 0:
        made["another user's folder"] = tmp_path / "theirs"
        made["another user's folder"].mkdir(mode=0o700)
        os.chown(made["another user's folder"], NOBODY, NOBODY)
    return made


def test_the_setter_refuses_a_folder_others_can_change(tmp_path):
    o = _Options()
    for name, path in _folders(tmp_path).items():
        with pytest.raises(ValueError, match="cache_dir .*: is .*; a cache folder must be owned"):
            o.cache_dir = str(path)
        assert o.cache_dir == "", name
    for fine in (tmp_path / "private", tmp_path / "not made yet", ""):
        o.cache_dir = str(fine)
        assert o.cache_dir == str(fine)


jit_only = pytest.mark.skipif(not _vor.has_jit, reason="built without LLVM")


@jit_only
def test_a_folder_made_unsafe_after_it_was_set_is_not_used(tmp_path):
    cache = tmp_path / "kernels"
    assert compile_in_child(cache).endswith("True\n")
    assert sorted(cache.iterdir())
    # An equation pickled with the folder set reaches a process where the
    # folder has become writable by everyone: no entry is written there.
    eq = equation(lambda: var("x") * _vor.sin(var("y")) + _vor.exp(var("x") / var("y")))
    o = _Options()
    o.cache_dir = str(cache)
    eq._options = o
    data = pickle.dumps(eq)
    os.chmod(cache, 0o777)
    for entry in cache.iterdir():
        entry.unlink()
    loaded = pickle.loads(data)
    assert loaded._options.cache_dir == str(cache)
    loaded._options.backend = Backend.COMPILE  # in place: the record keeps its cache_dir
    assert loaded.uses_kernel
    assert sorted(cache.iterdir()) == []


@jit_only
def test_a_fifo_at_an_entry_does_not_hang_and_stays(tmp_path):
    cache = tmp_path / "kernels"
    first = compile_in_child(cache)
    entries = sorted(cache.iterdir())
    for entry in entries:
        entry.unlink()
        os.mkfifo(entry, 0o600)
    assert compile_in_child(cache) == first
    assert all(stat.S_ISFIFO(os.lstat(entry).st_mode) for entry in entries)


@jit_only
def test_an_entry_claiming_a_huge_object_is_rebuilt(tmp_path):
    cache = tmp_path / "kernels"
    first = compile_in_child(cache)
    sizes = {}
    for entry in sorted(cache.iterdir()):
        data = bytearray(entry.read_bytes())
        key_size = struct.unpack_from("<Q", data, 8)[0]
        claim = 1 << 40  # a terabyte: a sparse file of exactly the claimed size
        struct.pack_into("<Q", data, 16, claim)
        entry.write_bytes(bytes(data))
        os.truncate(entry, 32 + key_size + claim)
        sizes[entry] = len(data)
    assert compile_in_child(cache) == first
    assert {entry: entry.stat().st_size for entry in sizes} == sizes


ATTACKER = textwrap.dedent("""
    import os, sys
    folder = sys.argv[1]
    print("ready", flush=True)
    while not os.path.exists(os.path.join(folder, "stop")):
        for entry in os.scandir(folder):
            if entry.name.endswith(".tmp"):
                try:
                    os.close(os.open(entry.path, os.O_RDWR | os.O_NONBLOCK))
                except OSError:
                    continue
                print("opened", entry.name, flush=True)
                sys.exit(0)
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a second user")
def test_another_user_never_opens_a_temporary_being_written():
    # A folder everybody may enter and write, as a shared cache folder is; a
    # second user keeps trying to open every temporary in it for writing
    # while this user, with umask 0, keeps replacing a file there that only
    # its owner may read and write (save keeps those permissions).
    folder = tempfile.mkdtemp(prefix="vor-shared-", dir="/tmp")
    try:
        os.chmod(folder, 0o777)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        attacker = subprocess.Popen([sys.executable, "-c", ATTACKER, folder], env=env,
                                    user=NOBODY, group=NOBODY, stdout=subprocess.PIPE, text=True)
        assert attacker.stdout.readline() == "ready\n"
        eq = equation(lambda: var("x") * _vor.sin(var("y")))
        path = os.path.join(folder, "model.vorgraph")
        eq.save(path)
        os.chmod(path, 0o600)
        previous = os.umask(0)
        try:
            for _ in range(2000):
                eq.save(path)
        finally:
            os.umask(previous)
            open(os.path.join(folder, "stop"), "w").close()
        out, _ = attacker.communicate(timeout=60)
        assert "opened" not in out
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    finally:
        shutil.rmtree(folder)
