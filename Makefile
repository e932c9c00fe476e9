# make test   build and install c_sdk into .venv (Python 3.13), run the tests
# make demo   run the example strategy on the simulated SDK
# make bench  run the benchmarks
PYTHON ?= $(shell tools/find-python)
VENV   := .venv
VPY    := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-installed

.PHONY: test demo bench install test-asan clean

# $(call venv,DIR): DIR/bin/python, a virtual environment made with Python
# 3.13, and DIR/.deps-installed once the build and test tools are in it.
define venv
$(1)/bin/python:
	@test -n "$(PYTHON)" || { echo "no Python 3.13 found; set PYTHON=..."; exit 1; }
	"$(PYTHON)" -m venv $(1)

$(1)/.deps-installed: $(1)/bin/python requirements-dev.txt
	$(1)/bin/python -m pip install --quiet --upgrade pip
	$(1)/bin/python -m pip install --quiet -r requirements-dev.txt
	touch $(1)/.deps-installed
endef
$(eval $(call venv,$(VENV)))

install: $(STAMP)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

test: install
	KQSIM_LIB="$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/c_sdk.libs/libkqsdk.so" \
	    $(VPY) -m pytest -q tests sim/tests

demo: install
	$(VPY) examples/demo.py

bench: install
	$(VPY) -m pip install --quiet -r bench/requirements.txt
	$(VPY) bench/run.py

clean:
	rm -rf build $(VENV)

# Further targets (sanitizer build, ...), one file each.
-include mk/*.mk
