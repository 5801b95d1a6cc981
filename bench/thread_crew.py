"""A crew of threads that run one job after another, every run started on a barrier.

Each thread builds its own work once, in the thread: the objects in it (keys, values) are
then owned by that thread, so the free-threaded interpreter counts their references
without atomic operations, as it would for a program's own thread-local data. The same
work then serves every subject timed, so the subjects differ in nothing but the container.
"""
import threading
import time
from typing import Callable


class Crew:
    """`count` threads, each holding the work `build(index)` made; `time(job)` runs
    `job(work)` on all of them at once and returns the wall time of the whole."""

    def __init__(self, count: int, build: Callable[[int], object]) -> None:
        self._start = threading.Barrier(count + 1)
        self._done = threading.Barrier(count + 1)
        self._job: Callable[[object], object] | None = None
        self._spans: list[tuple[float, float]] = [(0.0, 0.0)] * count
        self._errors: list[BaseException] = []
        self._threads = [threading.Thread(target=self._work, args=(i, build), daemon=True)
                         for i in range(count)]
        for thread in self._threads:
            thread.start()
        self._done.wait()  # every thread has built its work
        self._raise_any()

    def _work(self, index: int, build: Callable[[int], object]) -> None:
        work = None
        try:
            work = build(index)
        except BaseException as error:
            self._errors.append(error)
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

    def time(self, job: Callable[[object], object]) -> float:
        self._job = job
        self._start.wait()
        self._done.wait()
        self._raise_any()
        # From the first thread's start to the last one's end: stragglers count.
        return max(end for _, end in self._spans) - min(begin for begin, _ in self._spans)

    def _raise_any(self) -> None:
        if self._errors:
            self.close()
            raise self._errors[0]

    def close(self) -> None:
        if not any(thread.is_alive() for thread in self._threads):
            return
        self._job = None
        self._start.wait()
        for thread in self._threads:
            thread.join()

    def __enter__(self) -> "Crew":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
