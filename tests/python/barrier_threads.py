"""Threads that start their work together at one barrier."""
import threading
import time

THREADS = 8
JOIN_SECONDS = 120


def run_together(work, count=THREADS):
    """Starts `count` threads at one barrier; fails (rather than hangs) if one never gets there
    or never ends, JOIN_SECONDS in all. A thread's error comes first: the threads left waiting
    for it are what it caused."""
    barrier = threading.Barrier(count, timeout=JOIN_SECONDS)
    errors = []

    def body(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(index,), daemon=True) for index in range(count)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + JOIN_SECONDS
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    stuck = sum(thread.is_alive() for thread in threads)
    if errors:
        if stuck:
            errors[0].add_note(f"{stuck} of {count} threads never finished within {JOIN_SECONDS} s")
        raise errors[0]
    assert not stuck, f"{stuck} of {count} threads never finished within {JOIN_SECONDS} s"
