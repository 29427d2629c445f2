import os


def database_url() -> str:
    return os.environ.get("DATABASE_URL", "sqlite:///app.db")


def api_key() -> str | None:
    return os.environ.get("API_KEY")
