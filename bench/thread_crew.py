"""A crew of threads that run one job after another, every run started on a barrier.

Each thread builds its own work once, in the thread: the objects in it (keys, values) are
then owned by that thread, so the free-threaded interpreter counts their references
without atomic operations, as it would for a program's own thread-local data. The same
work then serves every subject timed, so the subjects differ in nothing but the container.

The main thread waits for the crew a bounded time: a thread that never gets through its job
(a container that hangs) stops the benchmark with an error instead of hanging it.
"""
import threading
import time
from typing import Callable

# The longest the main thread waits for the crew to build its work or end one job; the
# longest job of a full run takes a few seconds.
WAIT_SECONDS = 600.0


class Crew:
    """`count` threads, each holding the work `build(index)` made; `time(job)` runs
    `job(work)` on all of them at once and returns the wall time of the whole."""

    def __init__(self, count: int, build: Callable[[int], object]) -> None:
        self.size = count
        self._start = threading.Barrier(count + 1)
        self._done = threading.Barrier(count + 1)
        self._given_up = False
        self._job: Callable[[object], object] | None = None
        self._spans: list[tuple[float, float]] = [(0.0, 0.0)] * count
        self._errors: list[BaseException] = []
        self._threads = [threading.Thread(target=self._work, args=(i, build), daemon=True)
                         for i in range(count)]
        for thread in self._threads:
            thread.start()
        self._wait(self._done, "build its work")
        self._raise_any()

    def _work(self, index: int, build: Callable[[int], object]) -> None:
        work = None
        try:
            work = build(index)
        except BaseException as error:
            self._errors.append(error)
        try:
            self._done.wait()
            while True:
                self._start.wait()
                job = self._job
                if job is None:
                    return
                began = time.perf_counter()
                try:
                    job(work)
                except BaseException as error:  # handed to the main thread, which re-raises it
                    self._errors.append(error)
                self._spans[index] = (began, time.perf_counter())
                self._done.wait()
        except threading.BrokenBarrierError:
            return  # the main thread gave up on the crew

    def _wait(self, barrier: threading.Barrier, what: str) -> None:
        """The main thread's side of a barrier; past WAIT_SECONDS the crew is given up."""
        try:
            barrier.wait(WAIT_SECONDS)
        except threading.BrokenBarrierError:
            self._given_up = True
            self._start.abort()
            self._done.abort()
            raise RuntimeError(f"a thread of the crew did not {what} within {WAIT_SECONDS:.0f} s") from None

    def time(self, job: Callable[[object], object]) -> float:
        self._job = job
        self._wait(self._start, "come back for a job")
        self._wait(self._done, "end its job")
        self._raise_any()
        # From the first thread's start to the last one's end: stragglers count.
        return max(end for _, end in self._spans) - min(begin for begin, _ in self._spans)

    def _raise_any(self) -> None:
        if self._errors:
            self.close()
            raise self._errors[0]

    def close(self) -> None:
        """Lets the threads go; a crew given up is left to its daemon threads."""
        if self._given_up or not any(thread.is_alive() for thread in self._threads):
            return
        self._job = None
        self._wait(self._start, "come back for its leave")
        join_all(self._threads, "a thread of the crew")

    def __enter__(self) -> "Crew":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def join_all(threads: list[threading.Thread], what: str, seconds: float = WAIT_SECONDS) -> None:
    """Joins `threads` within `seconds` in all, or raises naming `what` did not end."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(thread.is_alive() for thread in threads):
        raise RuntimeError(f"{what} did not end within {seconds:.0f} s")
