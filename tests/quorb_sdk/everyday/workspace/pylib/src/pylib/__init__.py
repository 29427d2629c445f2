"""Small helpers for slugs."""

__version__ = "0.5.0"


def slugify(text: str) -> str:
    # TODO: fold accents
    return "-".join(text.lower().split())
