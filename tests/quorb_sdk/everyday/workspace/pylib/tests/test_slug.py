from pylib import slugify


def test_slugify(title):
    assert slugify(title) == "hello-world"


def test_slugify_blank():
    assert slugify("") == ""
