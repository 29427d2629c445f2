# The release as its own makefile: the version pyproject.toml gives, asked of
# python3 as make reads this file.
PYTHON ?= python3
VERSION := $(shell $(PYTHON) -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')

.PHONY: dist clean

dist:
	mkdir -p dist
	tar -czf dist/app-$(VERSION).tar.gz src pyproject.toml

clean:
	rm -rf dist build .pytest_cache
	find . -name __pycache__ -prune -exec rm -rf {} +
