import pytest


def code_names(excinfo):
    """Code names along a traceback, outermost first, this file's frames left out."""
    names = []
    tb = excinfo.tb
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "tarnwick":
            names.append(code.co_name)
        tb = tb.tb_next
    return names


@pytest.fixture
def entries():
    return code_names


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "leaks: many-iteration allocation and reference-count checks")
