import pytest


@pytest.fixture
def title():
    return "Hello World"
