# make help        these lines, and those of mk/*.mk (also plain make)
# make test        build and install c_sdk into .venv (Python 3.13), run the tests
# make install     build and install c_sdk into .venv, when a source changed since the last time
# make demo        run the example strategy on the simulated SDK
# make bench       run the benchmarks
# make clean       remove builds, virtual environments and the results of local runs
#                  (examples/output, .hypothesis, the benchmark's but the run the README cites)
# PYTHON=...       the CPython 3.13 to make the virtual environments with
VENV      := .venv
VPY       := $(VENV)/bin/python
STAMP     := $(VENV)/.deps-installed
INSTALLED := $(VENV)/.c_sdk-installed

.DEFAULT_GOAL := help
.PHONY: help test demo bench install test-asan clean FORCE

# Every "# make TARGET  text" line at the top of this file and of mk/*.mk, one
# line per target (a text that starts on the next line is taken from there).
help:
	@echo "make TARGET, with PYTHON=... to choose the CPython 3.13 (found when not given):"
	@awk '/^# make [a-z]/ { sub(/^# make /, ""); name = $$1; sub(/^[^ ]+ */, ""); \
	          if ($$0 == "") next; printf "  %-20s %s\n", name, $$0; name = ""; next } \
	      name != "" && /^#/ { sub(/^# */, ""); printf "  %-20s %s\n", name, $$0 } \
	      { name = "" }' $(MAKEFILE_LIST)

# Found or given, the interpreter is checked once, here: PY313 is its real
# path, or empty with PY313_ERROR saying why and what to do.
PY313_FOUND := $(shell tools/find-python $(if $(PYTHON),--check '$(PYTHON)') 2>&1)
ifeq ($(.SHELLSTATUS),0)
PY313 := $(PY313_FOUND)
else
PY313_ERROR := $(PY313_FOUND)
endif

# The interpreter that made the virtual environment DIR (from its pyvenv.cfg).
venv_interpreter = $(shell sed -n 's/^executable = //p' $(1)/pyvenv.cfg 2>/dev/null)

# $(call stale,DIR): FORCE when DIR must be made (again) now: PYTHON was given
# and is no CPython 3.13, or DIR was made with another interpreter than PY313.
stale = $(if $(PY313_ERROR),$(if $(PYTHON),FORCE),$(if $(filter-out $(PY313),$(call venv_interpreter,$(1))),FORCE))

# requirements-dev.txt and the files it includes (-r): a change to any reinstalls.
DEV_REQUIREMENTS := requirements-dev.txt $(wildcard $(shell sed -n 's/^-r *//p' requirements-dev.txt 2>/dev/null))

# $(call venv,DIR): DIR/bin/python, a virtual environment made with PY313, and
# DIR/.deps-installed once the build and test tools are in it.
define venv
$(1)/bin/python: $(call stale,$(1))
	@test -n "$(PY313)" || { echo "$(PY313_ERROR)" >&2; exit 1; }
	@if [ -e $(1) ]; then echo "$(1) was made with $(call venv_interpreter,$(1)), not $(PY313): making it again"; fi
	rm -rf $(1)
	@echo "Making the virtual environment $(1) with $(PY313), then installing the build and test tools"
	@echo "(requirements-dev.txt) into it: once, about 90 s; later runs reuse it."
	"$(PY313)" -m venv $(1)

$(1)/.deps-installed: $(1)/bin/python $(DEV_REQUIREMENTS)
	$(1)/bin/python -m pip install --quiet --upgrade pip
	$(1)/bin/python -m pip install --quiet -r requirements-dev.txt
	touch $(1)/.deps-installed
endef
$(eval $(call venv,$(VENV)))

# The development build: always the bundled simulator, which the tests drive
# (a vendor kqsdk installed on the machine is not picked up here).
DEV_BUILD := KQSDK_USE=simulator KQSDK_ROOT=

# What a build of the module reads: the install is made again only when one
# of these (or the tools in .venv) changed since the last one.
BUILD_INPUTS := $(wildcard CMakeLists.txt pyproject.toml tools/kqsdk_choice.py sim/CMakeLists.txt sim/exports.map) \
	$(shell find include src sim/include sim/src c_sdk-stubs research examples/strategies -type f -not -path "*/__pycache__/*" 2>/dev/null)

install: $(INSTALLED)

$(INSTALLED): $(STAMP) $(BUILD_INPUTS)
	$(DEV_BUILD) $(VPY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .
	touch $@

# $(call run_tests,PY[,PYTEST ARGS]): the test suite on the module and simulator
# installed in PY's environment. pytest's exit 5 (no tests collected) is
# reported, not failed.
run_tests = KQSIM_LIB="$$($(1) -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/c_sdk.libs/libkqsdk.so" \
	    $(1) -m pytest -q -p no:cacheprovider $(2) tests sim/tests || \
	    { status=$$?; [ $$status -eq 5 ] && echo "pytest collected no tests"; [ $$status -eq 5 ]; }

test: install
	$(call run_tests,$(VPY))

demo: install
	$(VPY) examples/demo.py

bench: install
	$(VPY) -m pip install --quiet -r bench/requirements.txt
	$(VPY) bench/run.py

# The benchmark's results but the run the README cites (bench/.gitignore).
clean:
	rm -rf build dist $(VENV) examples/output .hypothesis bench/build
	[ ! -d bench/results ] || find bench/results -mindepth 1 -maxdepth 1 ! -name 'README-run.*' -exec rm -rf {} +

# Further targets (sanitizer build, clang, type checks, packaging), one file each.
-include mk/*.mk
