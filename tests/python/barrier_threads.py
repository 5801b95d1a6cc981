"""Threads that start their work together at one barrier."""
import queue
import threading

THREADS = 8
# How long run_together waits for a thread to reach the barrier or to end, counted afresh at
# each one that does: only a thread that stopped goes that long. The slowest test that runs
# threads together took 63 s in all under the ThreadSanitizer interpreter niced 10 on two cores
# beside four busy processes (16 s not niced): 120 s for the whole work was too near.
JOIN_SECONDS = 600


def run_together(work, count=THREADS):
    """Starts `count` threads at one barrier; fails (rather than hangs) if one never gets there,
    or if none ends for JOIN_SECONDS. A thread's error comes first: the threads left waiting
    for it are what it caused."""
    barrier = threading.Barrier(count, timeout=JOIN_SECONDS)
    errors = []
    ended = queue.SimpleQueue()

    def body(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as error:  # reported on the main thread
            errors.append(error)
        finally:
            ended.put(index)

    threads = [threading.Thread(target=body, args=(index,), daemon=True) for index in range(count)]
    for thread in threads:
        thread.start()
    stuck = count
    try:
        while stuck:
            ended.get(timeout=JOIN_SECONDS)
            stuck -= 1
    except queue.Empty:
        pass
    if errors:
        if stuck:
            errors[0].add_note(f"{stuck} of {count} threads never finished: none did for {JOIN_SECONDS} s")
        raise errors[0]
    assert not stuck, f"{stuck} of {count} threads never finished: none did for {JOIN_SECONDS} s"
