"""A small application the everyday corpus's commands work on."""

__version__ = "1.4.0"
