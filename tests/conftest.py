import importlib.util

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
    # Django's settings can be made once per process: here, for every module that runs Django
    # in process. Its requests go to the views of test_adapters.
    if importlib.util.find_spec("django") is not None:
        import django
        from django.conf import settings
        if not settings.configured:
            settings.configure(ROOT_URLCONF="test_adapters", ALLOWED_HOSTS=["*"], INSTALLED_APPS=[],
                               MIDDLEWARE=["tarnwick_adapters.django.CookieMiddleware"])
            django.setup()
