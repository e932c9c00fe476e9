"""Threads: bindings called from several Python threads at once, also while one thread runs the loop."""

import sys
import threading

import pytest

import c_sdk

THREADS, CALLS = 8, 300


@pytest.fixture
def busy_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def worker(t, barrier):
    barrier.wait()
    for i in range(CALLS):
        tag = b"%d-%d" % (t, i)
        c_sdk.py_kqi_set_token(b"token-" + tag)
        assert c_sdk.py_kqi_get_cash(bytearray(b"req-" + tag)) == (0, b"")
        c_sdk.py_kqi_user_timer_stop(t * 100_000 + i)
        c_sdk.py_kqi_set_bus_secure(t, "ca-%d" % i, b"cert", b"key-" + tag, i % 2)


def expected_calls(t):
    for i in range(CALLS):
        tag = b"%d-%d" % (t, i)
        yield ("kqi_set_token", (b"token-" + tag,))
        yield ("kqi_get_cash_pb", (b"req-" + tag, len(b"req-" + tag)))
        yield ("kqi_user_timer_stop", (t * 100_000 + i,))
        yield ("kqi_set_bus_secure", (t, b"ca-%d" % i, b"cert", b"key-" + tag, bool(i % 2)))


def run_workers():
    barrier = threading.Barrier(THREADS)
    threads = [threading.Thread(target=worker, args=(t, barrier)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)


def check_journal(sim, ignore=()):
    journal = [(c.fn, c.args) for c in sim.journal() if c.fn not in ignore]
    expected = [call for t in range(THREADS) for call in expected_calls(t)]
    assert sorted(journal) == sorted(expected)  # each call once, with its own arguments
    for t in range(THREADS):  # and in each thread's own order
        own = list(expected_calls(t))
        own_set = set(own)
        assert [call for call in journal if call in own_set] == own


def test_threads_calling_bindings_at_once(sim, busy_switching):
    run_workers()
    check_journal(sim)


def test_threads_calling_bindings_while_another_runs_the_loop(sim, busy_switching, restore_globals):
    delivered = []

    def f(name, payload):
        delivered.append(name)
        sum(range(200))  # Python code: other threads get the interpreter lock here

    def loop(barrier):
        c_sdk.py_kqi_set_data_callback(f)
        c_sdk.py_kqi_set_timer(1)
        sim.set_horizon(10_000_000)
        barrier.wait()
        assert c_sdk.py_kqi_run() == 0

    def stopper(barrier):
        barrier.wait()
        done.wait(timeout=120)  # the workers have finished
        c_sdk.py_kqi_stop()

    done = threading.Event()
    barrier = threading.Barrier(THREADS + 2)
    workers = [threading.Thread(target=worker, args=(t, barrier)) for t in range(THREADS)]
    others = [threading.Thread(target=loop, args=(barrier,)), threading.Thread(target=stopper, args=(barrier,))]
    for thread in workers + others:
        thread.start()
    for thread in workers:
        thread.join(timeout=120)
    done.set()
    for thread in others:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in workers + others)
    assert delivered and set(delivered) == {"timer"}
    check_journal(sim, ignore={"kqi_set_event_callback_pb", "kqi_set_timer", "kqi_run", "kqi_stop"})
