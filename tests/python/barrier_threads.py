"""Threads that start their work together at one barrier."""
import threading

THREADS = 8
JOIN_SECONDS = 120


def run_together(work, count=THREADS):
    """Starts `count` threads at one barrier; fails (rather than hangs) if one never ends."""
    barrier = threading.Barrier(count)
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
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a thread never finished"
    if errors:
        raise errors[0]
