import argparse

from app import __version__
from app.config import database_url


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="app")
    parser.add_argument("--version", action="version", version=__version__)
    parser.parse_args(argv)
    print(f"connecting to {database_url()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
