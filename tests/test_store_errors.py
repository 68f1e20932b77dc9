"""Every failure of a store reaches the caller as one StorageError that says what happened."""

import os
import socket
import sqlite3
import sys
import threading
import time

import pytest

import zarn_engine
from zarn_engine import (ConfigurationError, InvalidKey, MemoryEngine, SQLiteEngine, StorageError, StoreCorrupt, StoreFull,
                         StoreLocked)


def test_sqlite_locked_full_and_damaged(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    engine = SQLiteEngine(path, timeout=0.2)
    engine.save("c", "k", "one", None)

    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")  # another writer keeps the lock past the busy timeout
    with pytest.raises(StoreLocked, match=r"locked by another connection, still after 0.2 s \(busy_timeout\); nothing was written"):
        engine.save("c", "k", "two", 1)
    holder.execute("ROLLBACK")
    holder.close()
    assert engine.save("c", "k", "two", 1) == 2  # and the connection is usable again

    # Full: SQLite rolls the transaction back itself; the error says so, not "cannot rollback".
    conn = engine._conn()
    conn.execute(f"PRAGMA max_page_count = {conn.execute('PRAGMA page_count').fetchone()[0] + 1}")
    with pytest.raises(StoreFull, match=r"is full; nothing was written"):
        engine.save("c", "big", "x" * 100_000, None)
    with pytest.raises(StoreFull):
        engine.save("c", "k", "y" * 100_000, 2)
    assert engine.load("c", "k") == ("two", 2) and engine.keys("c") == ["k"]
    conn.execute("PRAGMA max_page_count = 1000000")
    assert engine.save("c", "big", "x" * 100_000, None) == 1
    engine.close()

    # Damaged pages: everything after the first page (header and schema) overwritten.
    with open(path, "r+b") as f:
        f.seek(4096)
        f.write(b"\xa5" * (os.path.getsize(path) - 4096))
    with pytest.raises(StoreCorrupt, match=r"cannot open database .*malformed; restore it from a backup"):
        SQLiteEngine(path)  # its schema's row is damaged too
    damaged = SQLiteEngine(path, check_schema=False)
    for call in (lambda: damaged.keys("c"), lambda: damaged.load("c", "k"), lambda: damaged.save("c", "n", "x", None)):
        with pytest.raises(StoreCorrupt, match=r"malformed; restore it from a backup"):
            call()
    (tmp_path / "junk").write_bytes(b"not a database at all, just some bytes" * 100)
    with pytest.raises(StoreCorrupt, match=r"cannot open database .*junk: file is not a database"):
        SQLiteEngine(tmp_path / "junk")


@pytest.mark.parametrize("bad", ["a\x00b", "\udc80", 5])
def test_keys_that_no_store_holds(engine, bad):
    for collection, key in ((bad, "k"), ("c", bad)):
        for call in (lambda: engine.save(collection, key, "{}", None), lambda: engine.load(collection, key),
                     lambda: engine.version(collection, key), lambda: engine.delete(collection, key)):
            with pytest.raises(InvalidKey, match=r"a (collection|key) (cannot hold|must be a string)") as caught:
                call()
            assert isinstance(caught.value, ValueError) and isinstance(caught.value, StorageError)
    with pytest.raises(InvalidKey):
        engine.keys(bad)
    assert engine.keys("c") == []
    assert engine.save("c", "k", "{}", None) == 1  # the store goes on as before


def test_memory_reads_while_another_thread_saves():
    engine, stop, errors = MemoryEngine(), threading.Event(), []
    size = 1000
    for n in range(size):
        engine.save("c", f"k{n}", "x", None)

    def writer():
        # Adds a key and drops the oldest, so that the collection changes size at every
        # step while a listing stays the same length however long the writer runs.
        n = size
        while not stop.is_set():
            engine.save("c", f"k{n}", "x", None)
            engine.delete("c", f"k{n - size}")
            n += 1

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(1000):
            try:
                assert len(engine.keys("c")) in (size, size + 1)
            except RuntimeError as exc:  # dictionary changed size during iteration
                errors.append(exc)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(previous)
    assert errors == []
    assert engine.change_token() > size + 100  # the writer ran beside the reads


def test_store_urls(tmp_path):
    db = tmp_path / "q.sqlite3"
    zarn_engine.open_engine(str(db)).save("c", "k", "{}", None)
    reader = zarn_engine.open_engine(f"sqlite:///{db}?mode=ro&timeout=1.5")
    assert reader.load("c", "k") == ("{}", 1) and reader.timeout == 1.5
    assert zarn_engine.open_engine(f"sqlite:///{db}?busy_timeout=0.5").timeout == 0.5
    assert zarn_engine.open_engine(f"sqlite:///{db}").timeout == 10  # the default wait for a lock
    with pytest.raises(zarn_engine.ReadOnlyError):
        reader.save("c", "n", "{}", None)
    assert sorted(os.listdir(tmp_path)) == ["q.sqlite3", "q.sqlite3-shm", "q.sqlite3-wal"]
    for mode in ("ro", "rw"):
        with pytest.raises(StorageError, match=r"missing.sqlite3: it does not exist"):
            zarn_engine.open_engine(f"sqlite:///{tmp_path}/missing.sqlite3?mode={mode}")
    assert not os.path.exists(tmp_path / "missing.sqlite3")
    for url, message in ((f"sqlite:///{db}?mode=ro&cache=shared", r"unknown parameter 'cache' in SQLite URL"),
                         (f"sqlite:///{db}?mode=w", r"mode=w in SQLite URL .*: the modes are ro, rw, rwc"),
                         (f"sqlite:///{db}?timeout=soon", r"timeout=soon in SQLite URL"),
                         (f"sqlite:///{db}?busy_timeout=-1", r"busy_timeout=-1 in SQLite URL"),
                         (f"sqlite:///{db}?busy_timeout=1&timeout=2", r"busy_timeout and timeout .* both given"),
                         (f"sqlite:///{db}?mode=ro&mode=rw", r"'mode' given twice"),
                         ("sqlite://host/db", r"a SQLite URL is sqlite:///path"),
                         ("mysql://admin:hunter2@db.example/app?password=hunter2",
                          r"unknown store URL scheme 'mysql' in mysql://admin@db.example/app\?password=\*\*\*:")):
        with pytest.raises(ConfigurationError, match=message) as caught:
            zarn_engine.open_engine(url)
        assert "hunter2" not in str(caught.value)
    assert sorted(os.listdir(tmp_path)) == ["q.sqlite3", "q.sqlite3-shm", "q.sqlite3-wal"]


def _postgres():
    url = os.environ.get("ZARN_TEST_POSTGRES_URL")
    if not url:
        pytest.skip("ZARN_TEST_POSTGRES_URL is not set: no PostgreSQL server for this test")
    return url


def test_postgresql_configuration_errors_fail_at_once():
    url = _postgres()
    scheme, rest = url.split("://", 1)
    host = rest.split("@", 1)[-1].split("/", 1)[0]
    cases = [
        (f"{scheme}://postgres@{host}/zarn_no_such_database", r'database "zarn_no_such_database" does not exist'),
        (f"{scheme}://zarn_nobody:hunter2@{host}/postgres?password=hunter2", r'role "zarn_nobody" does not exist'),
        (f"{scheme}://postgres@{host}/postgres?sslmode=sometimes&password=hunter2", r'invalid sslmode value'),
        (f"{scheme}://postgres@{host}/postgres?colour=blue", r'invalid URI query parameter: "colour"'),
        (f"{scheme}://postgres:hun ter2@{host}/postgres", r"unexpected spaces found in"),  # the driver quotes it
    ]
    for bad, message in cases:
        start = time.monotonic()
        with pytest.raises(ConfigurationError, match=message) as caught:
            zarn_engine.open_engine(bad)
        assert time.monotonic() - start < 2  # not retried as a server restart would be
        assert "hunter2" not in str(caught.value) and "hun ter2" not in str(caught.value)
        assert str(caught.value).startswith("cannot connect to PostgreSQL database postgresql://")
    # Nobody listening: retried for the connect timeout, then reported as lost.
    from zarn_engine.postgresql import PostgreSQLEngine

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start = time.monotonic()
    with pytest.raises(zarn_engine.ConnectionLost, match=r"cannot connect .*Connection refused") as caught:
        PostgreSQLEngine(f"postgresql://postgres:hunter2@127.0.0.1:{port}/postgres", connect_timeout=0.6)
    assert time.monotonic() - start >= 0.6 and "hunter2" not in str(caught.value)


@pytest.mark.parametrize("store_url", ["postgresql"], indirect=True)
def test_postgresql_server_errors(store_url):
    assert "options=" in store_url  # the test schema's search path: more options go after it
    engine = zarn_engine.open_engine(store_url)
    engine.save("c", "k", "one", None)
    # A standby, or a role whose transactions are read-only: reads work, writes say so.
    reader = zarn_engine.open_engine(store_url + "%20-cdefault_transaction_read_only%3Don")
    assert reader.load("c", "k") == ("one", 1)
    with pytest.raises(zarn_engine.ReadOnlyError, match=r"is read-only \(cannot execute UPDATE in a read-only"):
        reader.save("c", "k", "two", 1)
    # A row that another transaction holds past the lock timeout.
    waiting = zarn_engine.open_engine(store_url + "%20-clock_timeout%3D200")
    import psycopg

    with psycopg.connect(store_url) as holder:
        holder.execute("SELECT 1 FROM zarn_documents WHERE key = 'k' FOR UPDATE")
        with pytest.raises(StoreLocked, match=r"is locked: a write waited longer than lock_timeout \(200ms\) for a "
                                              r"lock another session holds \(canceling statement due to lock "
                                              r"timeout\); nothing was written"):
            waiting.save("c", "k", "two", 1)
    assert waiting.save("c", "k", "two", 1) == 2
    for e in (engine, reader, waiting):
        e.close()
