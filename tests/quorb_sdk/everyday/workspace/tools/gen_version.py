"""Prints the version the release is built from."""
import subprocess

describe = subprocess.run(["git", "describe", "--tags", "--always"], capture_output=True, text=True)
print(describe.stdout.strip() or "1.4.0")
