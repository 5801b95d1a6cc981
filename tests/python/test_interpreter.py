"""The interpreter the project builds and tests against really runs threads in parallel."""
import sys
import sysconfig


def test_interpreter_is_free_threaded_3_14():
    assert sys.version_info[:2] == (3, 14)
    assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
    assert sys._is_gil_enabled() is False
