from app.config import database_url


def test_database_url_has_a_default():
    assert database_url()
